// The media of the RTSP stream: a media factory whose pipeline is an appsrc
// fed with encoded frames through three plain callbacks (open a named stream,
// read one encoded frame, close it), the H.264 or H.265 parser and the RTP
// payloader.
//
// - One media (and so one source and one reader of the encoder) is shared by
//   every client of the stream, under every spelling of its address that
//   the mount points hand to the factory (a trailing slash, a query); RTP/RTCP
//   port pairs come from UDP 6970 up.
// - All timing runs on the monotonic clock: the pipeline clock is the system
//   clock (monotonic), a frame keeps the time stamp its reader gives it (the
//   encoder's capture time) and is otherwise stamped on arrival, and RTCP
//   sender reports carry the clock's time.
// - RTP packets are at most 1,000 bytes, header included.
// - The source pushes nothing before the first access unit that carries the
//   parameter sets; when none came 5 s after the media was configured, the
//   media fails, so a DESCRIBE is answered 503 instead of waiting.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>
#include <sys/time.h>

#include <cstddef>

// Callback shapes of a stream read through plain functions; `user` is the
// user pointer given with them.
// open: a handle for the named stream, or null.
typedef void* (*rtsp_open_fn)(const char* name, void* user);
// read: places one encoded frame of at most size bytes at buf and returns its
// length; 0 when none is ready; negative when the stream has ended. It may
// set pts to the frame's time on the monotonic clock; a time left zero (or
// one outside the pipeline's play time so far) is replaced by the frame's
// arrival.
typedef int (*rtsp_read_fn)(void* handle, unsigned char* buf, int size, timeval* pts, void* user);
typedef int (*rtsp_close_fn)(void* handle, void* user);
// left: bytes of the frame last read that did not fit and that the next
// reads return first; they belong to the same access unit.
typedef int (*rtsp_left_fn)(void* handle, void* user);
// resume: the media plays again after its clients paused it; the next reads
// begin at the live picture (what was made meanwhile is not given out).
typedef void (*rtsp_resume_fn)(void* handle, void* user);

struct rtsp_stream_callbacks {
    rtsp_open_fn open = nullptr;
    rtsp_read_fn read = nullptr;
    rtsp_close_fn close = nullptr;
    rtsp_left_fn left = nullptr;  // optional
    rtsp_resume_fn resume = nullptr;  // optional
    void* user = nullptr;
};

enum class rtsp_codec { h264, h265 };

namespace rtsp_media {

constexpr unsigned kFirstRtpPort = 6970;
constexpr unsigned kRtpPacketSize = 1000;  // bytes, RTP header included
constexpr unsigned kFirstFrameWaitMs = 5000;
constexpr unsigned kRetryMs = 1;

// A shared media factory for the stream `name`. Sources read on `context`
// (the server's event loop); each reads into a buffer of buffer_size bytes
// to start with (grown when a frame is longer). Null when a callback among
// open, read and close is null. The caller owns the returned reference.
GstRTSPMediaFactory* factory_new(GMainContext* context, const char* name, rtsp_codec codec, double fps,
                                 const rtsp_stream_callbacks& callbacks, size_t buffer_size);

// Fails every media of the factory that still waits for its first access
// unit (the server stops: nobody would end the wait).
void factory_abort_waiting(GstRTSPMediaFactory* factory);

// Called before a client looks up the factory's shared media (a DESCRIBE).
// The library hands out its cached shared media until that media has
// finished unpreparing, and a media that has begun unpreparing can no
// longer be prepared: a client arriving just after the last one left would
// be answered 503. So: while the shared media is being unprepared, waits
// (at most kUnprepareWaitMs) until it is gone, so that the client gets a new
// one; a prepared shared media is held prepared for the client (one extra
// prepare), so it cannot begin unpreparing before the client has it. Returns
// the held media, or null; give it to factory_release.
GstRTSPMedia* factory_hold_shared(GstRTSPMediaFactory* factory);
constexpr unsigned kUnprepareWaitMs = 2000;

// Releases a media held by factory_hold_shared (null: nothing).
void factory_release(GstRTSPMedia* media);

// True when the Annex-B access unit holds every parameter set of the codec
// (H.264: SPS and PPS; H.265: VPS, SPS and PPS).
bool has_parameter_sets(const unsigned char* data, size_t len, rtsp_codec codec);

}  // namespace rtsp_media
