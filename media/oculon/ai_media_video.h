// The media graph: its record (how the other subsystems reach the graph),
// start-up and tear-down, the streaming encoder branch, the decoder branch
// with its feeder thread, and the HDMI output.
//
//   video stream queue -> feeder "video_send_stream" -> VDEC 0
//   VDEC 0 -> VPSS group 0 channel 0 -> VO layer 0 channel 0 (HDMI)
//                                    -> VENC 0 (while AI is off; with AI on
//                                       the AI engine feeds VENC 0 itself)
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "mpp/mpp_sys/mpp_sys.h"
#include "mpp/mpp_venc/mpp_venc.h"
#include "mpp/mpp_vpss/mpp_vpss.h"
#include "mpp_common/sample_comm.h"

// The feeder's parameters. Only the feeder start writes them, before the
// thread exists; thread_ctrl is then read by the feeder and written by the
// stop, always through std::atomic_ref.
struct vdec_send_param_t {
    int32_t chn_id = 0;         // index of the record's one stream queue
    int32_t type = 0;           // payload type of the decoder request
    char file_path[128]{};
    char file_name[128]{};
    int32_t send_mode = 0;      // of the decoder request, logged at start
    int32_t milli_sec = 0;
    int32_t min_buf_size = 0;   // the feeder's frame buffer, bytes
    int32_t interval_us = 0;    // pause after every pass
    alignas(4) int32_t thread_ctrl = 0;  // 0 run; non-zero stop
    uint64_t pts_init = 0;
    uint64_t pts_increase = 0;
    int32_t flag = 0;
    uint64_t time_start = 0;  // cleared by the feeder when it starts
    uint64_t time_end = 0;
    uint64_t rate = 0;
};

// The decoder channel's request as the graph starts it: H.265 1920 x 1080.
constexpr sample_vdec_attr ai_media_default_vdec_attr() {
    sample_vdec_attr a{};
    a.type = OT_PT_H265;
    a.width = 1920;
    a.height = 1080;
    return a;
}

struct ai_media_video_info_t {
    int32_t vpss_grp = 0;
    td_bool vpss_chn_enable[MPP_VPSS_CHN_NUM] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    // Output size of each scaler channel (group x 4 + channel); the encoder
    // start writes the entry of its source.
    ot_size vpss_chn_size[MPP_VPSS_CHN_NUM] = {{1920, 1080}, {0, 0}, {0, 0}, {0, 0}};
    mpp_bind_t venc_bind{{7, 0, 0}, {8, 0, 0}};  // scaler group/channel that feed the encoder channel
    rtsp_venc_param_t venc_param{};
    int32_t vdec_chn = 0;                         // decoder channel the codec switch changes
    mpp_bind_t vdec_bind{{5, 0, 0}, {7, 0, 0}};  // decoder channel and the scaler it feeds
    uint32_t stream_queue_id = 0;                 // video stream queue of the decoder channel
    sample_vdec_attr vdec_attr = ai_media_default_vdec_attr();
    vdec_send_param_t vdec_send{};
    pthread_t vdec_send_thread{};                // valid while vdec_send_started is 1
    alignas(4) int32_t vdec_send_started = 0;    // through std::atomic_ref
    mpp_bind_t vo_bind{{7, 0, 0}, {15, 0, 0}};   // scaler group/channel shown on HDMI, VO layer/channel
    // A step of the last codec switch failed: the next encoding report runs
    // the switch again. Only the camera link's receive thread uses it.
    int32_t replumb_pending = 0;
};

// The one media record; the same address for the life of the process.
ai_media_video_info_t* get_ai_media_video_info(void);

// Held by whoever tests whether the AI is on and then binds or unbinds
// VPSS to VENC (the encoder restart, the AI switch), so that the two never
// interleave: the bind always matches the AI state.
std::mutex& ai_media_venc_bind_mutex(void);

// Start-up: media system and pools, scaler, encoder module, streaming
// encoder, decoder with its feeder, HDMI output. 0, or -1 at the first
// failing step (logged; nothing already running is stopped).
int ai_media_video_init(void);
// Tear-down: HDMI output, feeder and decoder, streaming encoder, scaler,
// media system; every step runs whatever the others gave.
void ai_media_video_deinit(void);

// The streaming encoder channel, its scaler size and (unless AI is on) the
// VPSS-to-VENC bind; 0 or -1.
int ai_media_video_rtsp_venc_start(void);
// Unless AI is on the VPSS-to-VENC unbind, then the channel's stop; the
// stop's result.
int ai_media_video_rtsp_venc_stop(void);

// Decoder channel, the stream queue's largest frame set to the channel's
// stream buffer, its bind to the scaler, the feeder; 0 or -1.
int ai_media_video_ai_vdec_start(void);
// Feeder, unbind, decoder; the decoder stop's status.
int ai_media_video_ai_vdec_stop(void);

// The feeder thread "video_send_stream". The start returns 0 once the thread
// runs with its buffer, -1 when it could not be started; the stop returns the
// join's result (0 when no feeder ran).
int mpp_send_stream_to_vdec_start(void);
int mpp_send_stream_to_vdec_stop(void);
// The feeder's body (argument: the record's vdec_send): one queued frame at
// a time to the decoder, a pause after every pass, until thread_ctrl is set.
// After a frame is lost (by the queue, or refused by the decoder) it sends no
// picture until the next key frame (mpp/mpp_vdec/mpp_vdec_gate.h).
void* mpp_comm_vdec_send_stream(void* vdec_send);

// The HDMI output's defaults: device 0, HDMI at 1920 x 1080 60 Hz, one window.
void mpp_common_vo_get_default_config(mpp_vo_config_t* config);
// HDMI output centred for the size of the scaler channel it shows, then its
// bind. 0, the output start's failing status, or -1.
int mpp_vo_start(void);
// Unbind, then the output stop; the stop's result.
int mpp_vo_stop(void);
