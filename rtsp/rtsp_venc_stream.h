// The encoder stream reader: one encoded frame of the streaming encoder
// (VENC channel of the media record's encoder bind) per call.
#pragma once

#include <cstdint>

// Places the packs of one encoded frame back to back at buf and returns the
// byte count, or 0 when no frame was given (none within 10 ms, any SDK
// failure, or a starting reader still waiting for a live key frame; see
// SS_VencReaderStart). A frame longer than size is not cut: the bytes that
// do not fit are kept and returned first by the next calls
// (SS_GetVencDataLeft).
int SS_GetVencData(int stream_index, unsigned char* buf, int size);

// A reader of the stream starts. The first one while no other reads begins
// at the live picture: what the encoder holds from before is dropped, and
// the reads start at a live key frame with its parameter sets (the newest
// one held when it was captured at most 100 ms ago, else the encoder's next
// one; after 2 s without one, the newest one held and every frame after it).
// Frames are never given out of order, and a reader that joins others
// changes nothing for them.
void SS_VencReaderStart(int stream_index);
// A reader of the stream has gone: the kept tail is dropped, and with the
// last reader whatever was held for a starting one.
void SS_VencReaderStop(int stream_index);
// A reader plays again after a pause: its reads begin at the live picture
// as a starting reader's do (what the encoder holds from before, and the
// kept tail, are dropped).
void SS_VencReaderResume(int stream_index);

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
