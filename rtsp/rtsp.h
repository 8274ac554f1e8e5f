// The RTSP server's entry points.
#pragma once

// 0 when the server runs (with or without a stream), -2 when no port could
// be bound.
int SS_RtspServerStart(void);
// 0.
int SS_RtspServerStop(void);
