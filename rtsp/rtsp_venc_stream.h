// The encoder stream reader: one encoded frame of the streaming encoder
// (VENC channel of the media record's encoder bind) per call.
#pragma once

#include <cstdint>

// Places the packs of one encoded frame back to back at buf and returns the
// byte count, or 0 when no frame was taken (none within 10 ms, or any SDK
// failure). A frame longer than size is not cut: the bytes that do not fit
// are kept and returned first by the next calls (SS_GetVencDataLeft).
int SS_GetVencData(int stream_index, unsigned char* buf, int size);

// Bytes of the frame last taken that are still to be returned.
int SS_GetVencDataLeft(int stream_index);

// The encoder's time stamp of the frame last taken (microseconds on the
// SDK's time base, ss_mpi_sys_get_cur_pts: the monotonic clock); 0 before
// the first frame or when the encoder gave none.
uint64_t SS_GetVencDataPts(int stream_index);

// Forgets what is left of the frame last taken (its reader has gone).
void SS_DropVencData(int stream_index);

// The streaming encoder's stream-buffer size in bytes, from the size in the
// media record (width x height x 3 / 4, rounded up to 64; no encoded frame
// is larger); 1,555,200 (1920 x 1080) before the encoder's first start.
int SS_GetVencBufSize(int stream_index);
