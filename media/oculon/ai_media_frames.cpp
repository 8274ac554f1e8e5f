/*
 * Gives the AI engine a frame port on the scaler channel that is the source of the record's
 * venc_bind: frames are taken from that channel, sent to the encoder channel that is the bind's
 * destination and released, and the hardware bind is switched under the same mutex that the
 * encoder's start and stop take.
 */
#include "media/oculon/ai_media_frames.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "ai/ai_frame_port.h"
#include "media/oculon/ai_media_video.h"
#include "mpp_common/sample_comm.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vpss.h"

namespace {

// Time the scaler channel gets to settle after the encoder's bind changed.
constexpr auto kBindSettle = std::chrono::milliseconds(60);

int32_t take_frame(ot_video_frame_info* frame, int32_t timeout_ms) {
    const mpp_bind_t& bind = get_ai_media_video_info()->venc_bind;
    return ss_mpi_vpss_get_chn_frame(bind.src.dev_id, bind.src.chn_id, frame, timeout_ms);
}

int32_t give_frame(const ot_video_frame_info* frame, int32_t timeout_ms, int skip) {
    const mpp_bind_t& bind = get_ai_media_video_info()->venc_bind;
    int32_t ret = 0;
    // The release runs even when the send is skipped or fails, and the two results are OR-ed, so
    // any non-zero return means either call failed.
    if (!skip) ret |= ss_mpi_venc_send_frame(bind.dst.chn_id, frame, timeout_ms);
    ret |= ss_mpi_vpss_release_chn_frame(bind.src.dev_id, bind.src.chn_id, frame);
    return ret;
}

void feed_encoder(bool from_ai, void (*switched)(void)) {
    const mpp_bind_t b = get_ai_media_video_info()->venc_bind;
    std::lock_guard<std::mutex> lock(ai_media_venc_bind_mutex());
    // Unbinding before the engine is told, and binding only after it is told, means the scaler and
    // the engine never feed the encoder at the same time.
    if (from_ai) {
        sample_comm_vpss_un_bind_venc(b.src.dev_id, b.src.chn_id, b.dst.chn_id);
        std::this_thread::sleep_for(kBindSettle);
        switched();
    } else {
        switched();
        std::this_thread::sleep_for(kBindSettle);
        sample_comm_vpss_bind_venc(b.src.dev_id, b.src.chn_id, b.dst.chn_id);
    }
}

}  // namespace

void ai_media_frames_register(void) { apt_register_frame_port(ai_frame_port_t{take_frame, give_frame, feed_encoder}); }
