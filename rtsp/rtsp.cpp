/*
 * Runs one RTSP server, kept in a file-level pointer, and supplies the stream callbacks the media
 * factory uses to pull frames from encoder channel s_rtsp_stream_index. Start binds the first free
 * port from 554 upward, registers the stream when enabled, starts the server and then publishes
 * it. Stop joins and deletes it. Every callback uses the same handle, the address of
 * s_rtsp_stream_index, so every opened reader reads one channel.
 */
#include "rtsp/rtsp.h"

#include <csignal>
#include <cstring>

#include "log/log.h"
#include "media/oculon/ai_media_rtsp.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_venc_stream.h"

// The 16 bytes include the terminator, and SS_OpenStream compares names against its full length.
char rtsp_src_name[16] = "video0";

namespace {

RtspServer* s_rtsp_server = nullptr;
// Its address is the stream handle, and the callbacks read the channel back from it.
int32_t s_rtsp_stream_index = 0;

constexpr uint32_t kFirstPort = 554;
constexpr uint32_t kLastPort = 65535;
constexpr double kFrameRate = 30.0;
constexpr int32_t kPayloadH264 = 96;

}  // namespace

int SS_RtspServerStart(void) {
    // The link senders rely on a send to a vanished peer failing instead of
    // ending the process, whether or not the server comes up.
    signal(SIGPIPE, SIG_IGN);

    auto* server = new RtspServer();
    uint32_t port = kFirstPort;
    while (port <= kLastPort && server->SetRTSPServerPort(static_cast<uint16_t>(port)) != 0) ++port;
    // A port past the bound means every port from 554 to 65535 failed.
    if (port > kLastPort) {
        SYS_LOGE("Failed to create RTSP server: %s", server->getResultMsg());
        delete server;
        return -2;
    }
    const char* prefix = server->rtspURLPrefix(-1);

    const rtsp_venc_param_t& param = ai_media_rtsp_venc_param();
    const int32_t payload_type = param.payload_type;
    if (param.rtsp_stream_enable != 0) {
        SYS_LOGD("================= RTSP [%d]===================", 0);
        // The prefix may be null and is then logged as empty.
        SYS_LOGD("URL: [%s%s] ", prefix != nullptr ? prefix : "", rtsp_src_name);
        SYS_LOGD("Type: [%d] ", payload_type);
        SYS_LOGD("================= RTSP [%d] ===================", 0);
        rtsp_stream_callbacks cb;
        cb.open = SS_OpenStream;
        cb.read = SS_VideoReadStream;
        cb.close = SS_CloseStream;
        cb.left = SS_VideoStreamLeft;
        cb.resume = SS_VideoStreamResume;
        // Payload type 96 selects H.264 and any other value selects H.265, so 97 gives H.265. The
        // read buffer starts at the encoder channel's buffer size.
        GstRTSPMediaFactory* factory = rtsp_media::factory_new(
            server->GetUsageEnvironmentObj(), rtsp_src_name,
            payload_type == kPayloadH264 ? rtsp_codec::h264 : rtsp_codec::h265, kFrameRate, cb,
            static_cast<size_t>(SS_GetVencBufSize(s_rtsp_stream_index)));
        server->addStream(rtsp_src_name, factory);
        // The factory is null when a required callback is missing. Only the reference from
        // factory_new is released here.
        if (factory != nullptr) g_object_unref(factory);
    } else {
        SYS_LOGW("RTSP [%d] not initializable!", 0);
    }

    server->Start();
    // The pointer is set only after Start, so SS_RtspServerPort reports 0 until then.
    s_rtsp_server = server;
    SYS_LOGD("Rtsp server start!");
    return 0;
}

int SS_RtspServerStop(void) {
    if (s_rtsp_server != nullptr) {
        s_rtsp_server->Join();
        delete s_rtsp_server;
        s_rtsp_server = nullptr;
    }
    SYS_LOGD("Rtsp server stop!");
    return 0;
}

uint16_t SS_RtspServerPort(void) { return s_rtsp_server != nullptr ? s_rtsp_server->port() : 0; }

void* SS_OpenStream(const char* name, void* user) {
    (void)user;
    // This is a prefix test, so "video0/x" and "video01" also open the stream. A null name is
    // reported as not found.
    if (name != nullptr && std::strncmp(name, rtsp_src_name, std::strlen(rtsp_src_name)) == 0) {
        SYS_LOGD("SS_OpenStream: %d", 0);
        // A new reader: the first one starts from the live picture.
        SS_VencReaderStart(s_rtsp_stream_index);
        return &s_rtsp_stream_index;
    }
    SYS_LOGE("not found this stream, \"%s\"", name != nullptr ? name : "");
    return nullptr;
}

int SS_VideoReadStream(void* handle, unsigned char* buf, int size, timeval* pts, void* user) {
    (void)user;
    if (handle == nullptr) return 0;
    const int index = *static_cast<int32_t*>(handle);
    // Left is sampled before the read. A nonzero value means this read continues an earlier frame,
    // so pts stays as it was.
    const bool tail = SS_GetVencDataLeft(index) > 0;
    const int n = SS_GetVencData(index, buf, size);
    // A new frame carries the encoder's time stamp (the capture time), so
    // frames read in one burst keep their spacing; the rest of a long frame
    // and a frame without a stamp leave pts alone (the source stamps it).
    if (n > 0 && !tail && pts != nullptr) {
        // A value of 0 means no stamp. For example, 12,345,678 us gives 12 s and 345678 us.
        const uint64_t us = SS_GetVencDataPts(index);
        if (us != 0) {
            pts->tv_sec = static_cast<time_t>(us / 1000000u);
            pts->tv_usec = static_cast<suseconds_t>(us % 1000000u);
        }
    }
    return n;
}

int SS_VideoStreamLeft(void* handle, void* user) {
    (void)user;
    if (handle == nullptr) return 0;
    return SS_GetVencDataLeft(*static_cast<int32_t*>(handle));
}

void SS_VideoStreamResume(void* handle, void* user) {
    (void)user;
    if (handle == nullptr) return;
    SS_VencReaderResume(*static_cast<int32_t*>(handle));
}

int SS_CloseStream(void* handle, void* user) {
    (void)user;
    SYS_LOGD("SS_CloseStream!");
    // A null handle stops no reader.
    if (handle == nullptr) return -1;
    SS_VencReaderStop(*static_cast<int32_t*>(handle));
    return 0;
}
