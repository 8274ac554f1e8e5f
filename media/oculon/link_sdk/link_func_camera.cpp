#include "media/oculon/link_sdk/link_func_camera.h"

#include <type_traits>

#include "ai/ai_port.h"
#include "data_struct/queue_stream.h"
#include "link/long_protocol_tcp_client.h"
#include "log/log.h"
#include "media/oculon/ai_media_video.h"
#include "mpp/mpp_sys/mpp_sys.h"
#include "mpp/mpp_vdec/mpp_vdec.h"
#include "mpp/mpp_venc/mpp_venc.h"
#include "mpp_common/sample_comm.h"
#include "rtsp/rtsp.h"

namespace {

constexpr uint32_t kVideoSubHeader = 6;
constexpr uint32_t kEncodeReportLen = 6;
constexpr int32_t kPayloadH264 = 96;
constexpr int32_t kPayloadH265 = 265;
constexpr uint32_t kMaxVideoWidth = 1920;
constexpr uint32_t kMaxVideoHeight = 1080;

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

template <typename T>
void set_payload(T& field, int32_t pt) {
    field = static_cast<std::remove_reference_t<T>>(pt);
}

// The camera now sends another codec (or the last switch did not finish):
// re-plumb decoder, encoder and RTSP server for it. Each step logs its own
// failure and the sequence goes on. The decoder's type is recorded only once
// the decoder runs with it; a failed decoder, encoder or bind step leaves
// the switch pending, so the next report runs it again instead of leaving
// the video down until a restart.
void switch_codec(ai_media_video_info_t* media, int32_t old_pt, int32_t new_pt) {
    AI_LOGI("change ai vdec type [%d] -> [%d]", old_pt, new_pt);
    bool done = true;
    set_payload(media->venc_param.payload_type, new_pt);
    mpp_comm_sys_unbind(media->vdec_bind);
    SS_RtspServerStop();
    if (mpp_vdec_set_payload_type(media->vdec_chn, new_pt) == 0) {
        set_payload(media->vdec_attr.type, new_pt);
    } else {
        done = false;
    }
    const int32_t venc_chn = media->venc_bind.dst.chn_id;
    sample_comm_venc_stop(venc_chn);
    if (mpp_comm_venc_start(venc_chn, media->venc_param) != 0) done = false;
    SS_RtspServerStart();
    if (mpp_comm_sys_bind(media->vdec_bind) != 0) done = false;
    media->replumb_pending = done ? 0 : 1;
}

}  // namespace

void client_0_camera_sdk_video_stream_data_action(prot_msg* msg) {
    if (msg->len < kVideoSubHeader) return;
    write_queue_stream(get_ai_media_video_info()->stream_queue_id, msg->data + kVideoSubHeader,
                       msg->len - kVideoSubHeader);
}

void client_0_camera_sdk_get_encode_param_action(prot_msg* msg) {
    if (msg->len < kEncodeReportLen) return;
    const uint8_t* d = msg->data;
    if (d[0] != 1) return;
    const int32_t pt = d[1] == 1 ? kPayloadH264 : kPayloadH265;
    const uint32_t width = get_u16(d + 2);
    const uint32_t height = get_u16(d + 4);

    ai_media_video_info_t* media = get_ai_media_video_info();
    const int32_t old_pt = static_cast<int32_t>(media->vdec_attr.type);
    if (pt != old_pt || media->replumb_pending != 0) {
        switch_codec(media, old_pt, pt);
    } else if (media->venc_param.rtsp_stream_enable == 0) {
        // The server offers "video0" only when it starts with the stream
        // enabled. After a codec switch this happens on the next report.
        SS_RtspServerStop();
        media->venc_param.rtsp_stream_enable = 1;
        SS_RtspServerStart();
    }

    if (width <= kMaxVideoWidth && height <= kMaxVideoHeight) {
        apt_record_stream_resolution(width, height);
        const uint8_t on = 1;
        long_tcp_client_send(0, 0x90, &on, 1, 1);
    }
}

void client_0_camera_sdk_get_record_sta_ontick(void) {
    const uint8_t one = 1;
    long_tcp_client_send(0, 0x80, &one, 1, 1);
}

void client_0_camera_sdk_get_encode_param_ontick(void) {
    const uint8_t one = 1;
    long_tcp_client_send(0, 0x83, &one, 1, 1);
}
