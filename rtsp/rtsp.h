// The RTSP server's entry points and the stream callbacks of "video0".
#pragma once

#include <sys/time.h>

#include <cstdint>

// The stream name, and the prefix an opened stream name must carry.
extern char rtsp_src_name[16];

// Starts the RTSP server on TCP port 554, or the next port that can be
// bound, with its event thread. Offers "video0" (H.264 for payload type 96,
// H.265 otherwise) only when the media record's stream is enabled. Ignores
// SIGPIPE from then on, whatever the result. 0 when the server runs (with or
// without a stream), -2 when no port could be bound. Callers stop a running
// server first.
int SS_RtspServerStart(void);
// Stops the server: every client is removed, the listener closed and the
// event thread joined. 0 in every case.
int SS_RtspServerStop(void);

// Stream callbacks: the stream handle for a name that begins with
// rtsp_src_name, or null.
void* SS_OpenStream(const char* name, void* user);
// One encoded frame of the streaming encoder at buf (see SS_GetVencData);
// 0 when none was ready. A new frame sets pts to the encoder's time stamp
// (monotonic clock); a frame's remaining bytes and a frame without a stamp
// leave it alone, and the source stamps the frame on arrival.
int SS_VideoReadStream(void* handle, unsigned char* buf, int size, timeval* pts, void* user);
// Bytes of the frame last read that are still to come.
int SS_VideoStreamLeft(void* handle, void* user);
// The stream plays again after a pause: the next reads begin at the live
// picture (SS_VencReaderResume).
void SS_VideoStreamResume(void* handle, void* user);
// -1 for a null handle, else 0.
int SS_CloseStream(void* handle, void* user);

// The bound port of the running server, 0 while none runs.
uint16_t SS_RtspServerPort(void);
