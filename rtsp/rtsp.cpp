// Placeholders until the RTSP server lands: they record the call only.
#include "rtsp/rtsp.h"

#include "media/oculon/placeholder_calls.h"

int SS_RtspServerStart(void) {
    placeholder_call("SS_RtspServerStart()");
    return 0;
}

int SS_RtspServerStop(void) {
    placeholder_call("SS_RtspServerStop()");
    return 0;
}
