/*
 * Builds and tears down the media graph held in one static record: buffer pools, the scaler group,
 * the streaming encoder bound to a scaler channel, a decoder fed from a stream queue by a feeder
 * thread, and HDMI output. ai_media_video_init runs these steps in that order and stops at the
 * first failure without undoing earlier ones; ai_media_video_deinit stops them in reverse. While
 * AI is open the encoder bind is left to the engine, and every change of that bind takes
 * ai_media_venc_bind_mutex. HDMI output is sized from vpss_chn_size, which the encoder's start
 * writes, so it starts after the encoder.
 */
#include "media/oculon/ai_media_video.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "ai/ai_port.h"
#include "data_struct/queue_stream.h"
#include "log/log.h"
#include "log/log_pace.h"
#include "media/oculon/ai_media_frames.h"
#include "mpp/mpp_vdec/mpp_vdec.h"
#include "mpp/mpp_vdec/mpp_vdec_gate.h"

namespace {

// 64 blocks of 3,110,400 bytes make the common pool 199,065,600 bytes.
constexpr td_u32 kVbPoolBlocks = 64;
constexpr td_u64 kVbBlockSize = 1920ULL * 1080 * 3 / 2;  // one 1920 x 1080 4:2:0 picture
constexpr td_u32 kVbMaxPools = 256;
constexpr td_u32 kVbSupplement = 0x10;
constexpr td_u32 kVdecArrayLen = 128;
constexpr int32_t kFeederMilliSec = 20;
constexpr int32_t kFeederIntervalUs = 1000;
constexpr uint64_t kFeederRate = 30;
// The feeder's loop runs only while thread_ctrl is 0, so any other value ends it; stop writes this
// one.
constexpr int32_t kFeederStop = 2;

// The one record every function here and the frame port read; only the encoder bind is guarded by
// a lock.
ai_media_video_info_t s_ai_media_video_info;

// The feeder tells its start whether it could take its buffer.
struct feeder_start_sync {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 0 pending, 1 running, -1 failed
};
// A function-local static, built on first use and shared by every start of the feeder.
feeder_start_sync& feeder_sync() {
    static feeder_start_sync s;
    return s;
}

// The state is set under the mutex and the waiters are woken after it is released; start waits
// until the state is non-zero.
void feeder_report(int state) {
    auto& s = feeder_sync();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.state = state;
    }
    s.cv.notify_all();
}

// These fields are plain int32 members of the record; the atomic_ref views let the feeder and a
// stopping thread read and write them atomically, so every access to them goes through these
// views.
std::atomic_ref<int32_t> thread_ctrl(vdec_send_param_t& p) { return std::atomic_ref<int32_t>(p.thread_ctrl); }
std::atomic_ref<int32_t> feeder_started(ai_media_video_info_t& m) {
    return std::atomic_ref<int32_t>(m.vdec_send_started);
}

// Index of a scaler channel in vpss_chn_size.
int vpss_size_index(const mpp_chn_t& c) { return c.dev_id * MPP_VPSS_CHN_NUM + c.chn_id; }

int ai_media_video_sys_init(ai_media_video_info_t* m) {
    mpp_sys_init_param_t param{};
    param.vb_cfg.max_pool_cnt = kVbMaxPools;
    param.vb_cfg.common_pool[0].blk_size = kVbBlockSize;
    param.vb_cfg.common_pool[0].blk_cnt = kVbPoolBlocks;
    SYS_LOGD("vb_size [%d]:%d*%lld", 0, kVbPoolBlocks, static_cast<long long>(kVbBlockSize));
    param.supplement_config = kVbSupplement;
    param.vi_video_mode = OT_VI_VIDEO_MODE_NORM;
    param.vi_vpss_mode = OT_VI_OFFLINE_VPSS_OFFLINE;
    int ret = mpp_comm_sys_init(&param);
    if (ret != 0) {
        SYS_LOGD("mpp_comm_sys_init fail.ret:0x%x !", ret);
        return -1;
    }
    // Decoder pools for one channel; when this fails, the system stays initialised.
    ret = sample_init_vdec_vb(&m->vdec_attr, 1, kVdecArrayLen);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_init_vdec_vb fail.ret:0x%x !", ret);
        return -1;
    }
    return 0;
}

int ai_media_video_vpss_start(ai_media_video_info_t* m) {
    const int ret = mpp_common_start_vpss(m->vpss_grp, m->vpss_chn_enable, m->vpss_chn_size);
    if (ret != 0) {
        SYS_LOGD("mpp_common_start_vpss faild! ret:0x%x", ret);
        return -1;
    }
    return 0;
}

void ai_media_video_vpss_stop(ai_media_video_info_t* m) {
    // Each of the MPP_VPSS_CHN_NUM channels is passed with its enable flag; a failure is only
    // logged.
    if (sample_common_vpss_stop(m->vpss_grp, m->vpss_chn_enable, MPP_VPSS_CHN_NUM) != TD_SUCCESS) {
        SYS_LOGD("sample_common_vpss_stop fail! grp:%d", m->vpss_grp);
    }
}

}  // namespace

ai_media_video_info_t* get_ai_media_video_info(void) { return &s_ai_media_video_info; }

std::mutex& ai_media_venc_bind_mutex(void) {
    static std::mutex m;
    return m;
}

// ---- HDMI output ----

void mpp_common_vo_get_default_config(mpp_vo_config_t* c) {
    // A null pointer is ignored; otherwise the whole config is reset before the defaults are set.
    if (c == nullptr) return;
    *c = mpp_vo_config_t{};
    c->vo_dev = 0;
    c->vo_intf_type = OT_VO_INTF_HDMI;
    c->intf_sync = OT_VO_OUT_1080P60;
    c->pic_size = PIC_1080P;
    c->bg_color = 0xFF;
    c->pix_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    c->disp_rect = {0, 0, 1920, 1080};
    c->image_size = {1920, 1080};
    c->dis_buf_len = 3;
    c->vo_mode = VO_MODE_1MUX;
}

int mpp_vo_start(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    // The size of the scaler channel that feeds HDMI, as last stored in vpss_chn_size.
    const ot_size src = m->vpss_chn_size[vpss_size_index(m->vo_bind.src)];
    mpp_vo_config_t cfg{};
    mpp_common_vo_get_default_config(&cfg);
    ot_size screen{};
    sample_comm_sys_get_pic_size(cfg.pic_size, &screen);
    // The encoder sizes (640 x 512, 1280 x 720, 1920 x 1080) never exceed
    // the screen, so the picture is centred without scaling.
    const td_s32 x = (static_cast<td_s32>(screen.width) - static_cast<td_s32>(src.width)) / 2;
    const td_s32 y = (static_cast<td_s32>(screen.height) - static_cast<td_s32>(src.height)) / 2;
    // For example, 640 x 512 on a 1920 x 1080 screen gives x 640 and y 284, and 1280 x 720 gives x
    // 320 and y 180.
    cfg.disp_rect = {x, y, src.width, src.height};
    cfg.image_size = src;
    SYS_LOGD("HDMI display [#%d #%d, %d x %d] -> [%d x %d]", x, y, src.width, src.height, screen.width, screen.height);
    const td_s32 ret = sample_comm_vo_start_vo(&cfg);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("start VO fail for %#x!", ret);
        return ret;
    }
    // On a bind failure the output just started is stopped again, so a retry begins with no output
    // running.
    if (mpp_comm_sys_bind(m->vo_bind) != 0) {
        SYS_LOGE("comm sys bind failed. ret: 0x%x !", -1);
        sample_comm_vo_stop_vo(&cfg);
        return -1;
    }
    return 0;
}

int mpp_vo_stop(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    // An unbind failure is logged and the stop goes on; only the stop's result is returned.
    int ret = mpp_comm_sys_unbind(m->vo_bind);
    if (ret != 0) SYS_LOGE("comm sys unbind failed. ret: 0x%x !", ret);
    mpp_vo_config_t cfg{};
    mpp_common_vo_get_default_config(&cfg);
    ret = sample_comm_vo_stop_vo(&cfg);
    if (ret != TD_SUCCESS) SYS_LOGE("sample_comm_vo_stop_vo failed. ret: 0x%x !", ret);
    return ret;
}

// ---- streaming encoder ----

int ai_media_video_rtsp_venc_start(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    const mpp_bind_t& bind = m->venc_bind;
    int ret = mpp_comm_venc_start(bind.dst.chn_id, m->venc_param);
    if (ret != 0) {
        SYS_LOGD("sample_comm_venc_start failed. ret: 0x%x !", ret);
        return -1;
    }
    ot_size size{};
    sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(m->venc_param.pic_size), &size);
    // The size is stored before the scaler channel is resized to it, for HDMI to centre on;
    // PIC_720P, for example, stores 1280 x 720.
    m->vpss_chn_size[vpss_size_index(bind.src)] = size;
    mpp_common_vpss_fix_resolution(bind.src.dev_id, bind.src.chn_id, m->venc_param.pic_size);

    std::lock_guard<std::mutex> lock(ai_media_venc_bind_mutex());
    // While AI is open the encoder is not bound here; feed_encoder binds it when AI closes. The
    // mutex keeps this check and the bind from interleaving with that switch.
    if (apt_ai_is_open() == 0) {
        ret = mpp_comm_sys_bind(bind);
        if (ret != 0) {
            SYS_LOGE("comm sys bind failed. ret: 0x%x !", ret);
            // The encoder channel stays started and the scaler stays resized.
            return -1;
        }
    }
    return 0;
}

int ai_media_video_rtsp_venc_stop(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    {
        std::lock_guard<std::mutex> lock(ai_media_venc_bind_mutex());
        // Only a bind this code owns, the one made while AI is closed, is undone here.
        if (apt_ai_is_open() == 0) mpp_comm_sys_unbind(m->venc_bind);
    }
    // The encoder channel is stopped whether or not the unbind ran.
    return sample_comm_venc_stop(m->venc_bind.dst.chn_id);
}

// ---- decoder branch and feeder ----

void* mpp_comm_vdec_send_stream(void* arg) {
    auto* p = static_cast<vdec_send_param_t*>(arg);
    prctl(PR_SET_NAME, "video_send_stream");
    ai_media_video_info_t* m = get_ai_media_video_info();
    // The feeder thread: reads whole frames from the stream queue and sends the ones the key-frame
    // gate admits to the decoder channel, pacing its warning and error lines.
    const uint32_t queue = m->stream_queue_id;
    // A read copies a whole frame, so the buffer never holds less than the
    // largest frame the queue takes.
    const size_t size = std::max<size_t>(p->min_buf_size > 0 ? static_cast<size_t>(p->min_buf_size) : 0,
                                         queue_stream_max_frame(queue));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
        SYS_LOGE("video_send_stream: no memory for a %zu-byte frame buffer", size);
        // Every exit before the loop reports a state, so the start's wait always ends.
        feeder_report(-1);
        return nullptr;
    }
    p->time_start = 0;
    p->time_end = 0;
    // Running is reported only once the buffer exists.
    feeder_report(1);

    const ot_vdec_chn chn = m->vdec_bind.src.chn_id;
    const auto pause = std::chrono::microseconds(p->interval_us);
    // After a loss the decoder gets no picture up to the next key frame.
    mpp_vdec_key_gate gate;
    log_pace_count refusal_lines;
    log_pace_count gap_lines;
    uint64_t gap_frames_held = 0;  // frames of the gaps whose lines were held back
    while (thread_ctrl(*p).load() == 0) {
        uint32_t lost = 0;
        const uint32_t length = read_queue_stream_frame(queue, buffer.get(), static_cast<uint32_t>(size), &lost);
        // Losses are passed to the gate on every read, zero included.
        gate.lost(lost);
        if (length > 0) {
            uint64_t gap = 0;
            // The channel's payload type is asked only while the gate waits for a key frame;
            // otherwise 0 is passed.
            const int32_t type = gate.waiting() ? mpp_vdec_get_payload_type(chn) : 0;
            if (gate.admit(type, buffer.get(), length, &gap)) {
                if (gap != 0) {
                    // Gaps add up while their lines are held back, so the next line let out
                    // reports every frame dropped since the last printed line; held is 0 only when
                    // that line went out.
                    gap_frames_held += gap;
                    LOG_PACED(gap_lines, SYS_LOGW, "video_send_stream: %" PRIu64 " frames dropped up to a key frame",
                              gap_frames_held);
                    if (gap_lines.held == 0) gap_frames_held = 0;
                }
                if (mpp_send_vdec_stream(chn, buffer.get(), length) != 0) {
                    LOG_PACED(refusal_lines, SYS_LOGE, "mpp_send_vdec_stream fail !");
                    // A refused frame counts as a loss, so the gate holds frames back up to the
                    // next key frame.
                    gate.lost(1);  // the frame is dropped
                }
            }
        }
        // The pause follows every read, even an empty one: at 1000 us that is at most about 1000
        // reads a second.
        std::this_thread::sleep_for(pause);
    }
    return nullptr;
}

int mpp_send_stream_to_vdec_start(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    vdec_send_param_t& s = m->vdec_send;
    s.chn_id = 0;
    s.type = m->vdec_attr.type;
    s.send_mode = m->vdec_attr.mode;
    s.milli_sec = kFeederMilliSec;
    // For example, 1920 x 1080 gives 3,110,400 bytes.
    s.min_buf_size = static_cast<int32_t>(m->vdec_attr.width * m->vdec_attr.height * 3 / 2);
    s.interval_us = kFeederIntervalUs;
    thread_ctrl(s).store(0);
    s.pts_init = 0;
    s.pts_increase = 0;
    s.flag = 0;
    s.rate = kFeederRate;
    SYS_LOGD("min_buf_size:%d,%d", s.min_buf_size, s.send_mode);

    auto& sync = feeder_sync();
    {
        std::lock_guard<std::mutex> lock(sync.mu);
        // Cleared before the thread exists, so the wait cannot see the result of an earlier start.
        sync.state = 0;
    }
    pthread_t thread{};
    const int ret = pthread_create(&thread, nullptr, mpp_comm_vdec_send_stream, &s);
    if (ret != 0) {
        SYS_LOGE("create video_send_stream fail: %s", std::strerror(ret));
        return -1;
    }
    int state = 0;
    {
        std::unique_lock<std::mutex> lock(sync.mu);
        // No timeout: the wait relies on the feeder reporting on every path before its loop.
        sync.cv.wait(lock, [&] { return sync.state != 0; });
        state = sync.state;
    }
    if (state < 0) {
        // The failed feeder has already returned; joining it frees the thread.
        pthread_join(thread, nullptr);
        SYS_LOGE("video_send_stream did not start");
        return -1;
    }
    m->vdec_send_thread = thread;
    // Set only after success, so stop joins only a thread that was started.
    feeder_started(*m).store(1);
    return 0;
}

int mpp_send_stream_to_vdec_stop(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    // The stop flag is written first; the exchange clears the started flag, so the thread is
    // joined at most once, and a feeder that was never started gives 0.
    thread_ctrl(m->vdec_send).store(kFeederStop);
    if (feeder_started(*m).exchange(0) == 0) return 0;
    return pthread_join(m->vdec_send_thread, nullptr);
}

int ai_media_video_ai_vdec_start(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    const td_s32 ret = mpp_vdec_start(m->vdec_bind.src.chn_id, &m->vdec_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("mpp_vdec_start failed. ret: 0x%x !", ret);
        return -1;
    }
    // The queue takes every frame the decoder's stream buffer takes.
    const uint32_t stream_buf = mpp_vdec_get_stream_buf_size(m->vdec_bind.src.chn_id);
    // Set before the feeder starts, because the feeder sizes its buffer from
    // queue_stream_max_frame; a size of 0 leaves the queue's maximum as it was.
    if (stream_buf != 0) queue_stream_set_max_frame(m->stream_queue_id, stream_buf);
    if (mpp_comm_sys_bind(m->vdec_bind) != 0) {
        SYS_LOGE("comm sys bind failed. ret: 0x%x !", -1);
        return -1;  // the decoder keeps running
    }
    if (mpp_send_stream_to_vdec_start() != 0) {
        SYS_LOGE("mpp_send_stream_to_vdec_start fail !");
        return -1;
    }
    return 0;
}

int ai_media_video_ai_vdec_stop(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    // The feeder stops first, so no frame goes to the decoder after it is unbound and stopped.
    mpp_send_stream_to_vdec_stop();
    mpp_comm_sys_unbind(m->vdec_bind);
    return mpp_vdec_stop(m->vdec_bind.src.chn_id);
}

// ---- the graph ----

int ai_media_video_init(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    // The AI engine reaches the encoder's scaler channel through the graph.
    ai_media_frames_register();
    if (ai_media_video_sys_init(m) != 0) {
        SYS_LOGE("media_video_sys_init fail !");
        return -1;
    }
    if (ai_media_video_vpss_start(m) != 0) {
        SYS_LOGE("media_video_vpss_start fail !");
        return -1;
    }
    // The encoder configuration comes before the streaming encoder is started.
    if (mpp_comm_config_venc() != 0) {
        SYS_LOGE("mpp_comm_config_venc fail !");
        return -1;
    }
    if (ai_media_video_rtsp_venc_start() != 0) {
        SYS_LOGE("media_video_rtsp_venc_start fail !");
        return -1;
    }
    if (ai_media_video_ai_vdec_start() != 0) {
        SYS_LOGE("ai_media_video_ai_vdec_start fail !");
        return -1;
    }
    if (mpp_vo_start() != 0) {
        SYS_LOGE("mpp_start_vo fail !");
        return -1;
    }
    SYS_LOGD("media_video_init finish!");
    return 0;
}

void ai_media_video_deinit(void) {
    ai_media_video_info_t* m = get_ai_media_video_info();
    // Each stop runs whatever the result of the one before it; no result is checked.
    mpp_vo_stop();
    ai_media_video_ai_vdec_stop();
    ai_media_video_rtsp_venc_stop();
    ai_media_video_vpss_stop(m);
    mpp_comm_sys_deinit();
}
