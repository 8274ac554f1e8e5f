// Media set-up layer: decoder buffer sizes, the decoder's module pool, channel
// attributes and low delay.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// Each limit applies to width and height separately, inclusive. A request with either side above
// its codec's limit gets buffer sizes of 0.
constexpr td_u32 kMaxVideoSize = 8192;  // H.264, H.265
constexpr td_u32 kMaxMp4Size = 4096;    // payload 230
constexpr td_u32 kMaxPicSize = 16384;   // JPEG, MJPEG
// Largest attr array that sample_comm_vdec_init_vb_pool accepts, because its buffer table is a
// stack array of this many entries.
constexpr td_u32 kMaxAttrArrayLen = 128;
// Line count written into the low-delay attribute when low delay is on.
constexpr td_u32 kLowDelayLines = 16;

// The decoder low-delay flag: one process-wide word, 0 at start.
std::atomic<td_bool> g_lowdelay_en{TD_FALSE};

// a must be non-zero. Example: align_up(1080, 16) = 1088.
td_u64 align_up(td_u64 v, td_u64 a) { return (v + a - 1) / a * a; }

// Width of the decoder's line header area: ((A64(W) + 2047) / 64) rounded
// down to a multiple of 32.
td_u64 header_width(td_u64 w) { return (align_up(w, 64) + 2047) / 64 / 32 * 32; }

// Example 1920x1080: 1920*1088 = 2088960 luma bytes. The header adds header_width 32 * 68 row
// groups * 4 = 8704. The sum 2097664 times 3/2 gives 3146496.
td_u64 h264_pic_size(td_u64 w, td_u64 h) {
    return (align_up(w, 64) * align_up(h, 16) + header_width(w) * ((h + 15) / 16) * 4) * 3 / 2;
}

// Both sides are aligned to 64. Example 1920x1080 at 8 bits: 1920*1088 + 32*1088/4 = 2097664,
// times 3/2 = 3146496. At 10 bits, 480*1088 = 522240 is added first, giving 3929856.
td_u64 h265_pic_size(td_u64 w, td_u64 h, ot_data_bit_width bit_width) {
    td_u64 w64 = align_up(w, 64);
    td_u64 h64 = align_up(h, 64);
    td_u64 extra = bit_width == OT_DATA_BIT_WIDTH_10 ? (w64 * 2 / 8) * h64 : 0;
    return (w64 * h64 + header_width(w) * h64 / 4 + extra) * 3 / 2;
}

// Only the 422 semi-planar format doubles the luma size. Every other pixel format takes 3/2.
// Example 1920x1080: 3133440, or 4177920 for 422.
td_u64 jpeg_pic_size(td_u64 w, td_u64 h, ot_pixel_format pixel_format) {
    td_u64 luma = align_up(w, 64) * align_up(h, 16);
    return pixel_format == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 ? luma * 2 : luma * 3 / 2;
}

bool within(const sample_vdec_attr& a, td_u32 max) { return a.width <= max && a.height <= max; }

// Frame buffer size of a request; 0 when its size is beyond its codec's limit.
td_u32 pic_buf_size(const sample_vdec_attr& a) {
    switch (a.type) {
        case OT_PT_H265:
            return within(a, kMaxVideoSize)
                       ? static_cast<td_u32>(h265_pic_size(a.width, a.height, a.sample_vdec_video.bit_width))
                       : 0;
        case OT_PT_H264: return within(a, kMaxVideoSize) ? static_cast<td_u32>(h264_pic_size(a.width, a.height)) : 0;
        // MPEG-4 video reuses the H.264 size formula, but under its own smaller limit.
        case OT_PT_MP4VIDEO: return within(a, kMaxMp4Size) ? static_cast<td_u32>(h264_pic_size(a.width, a.height)) : 0;
        case OT_PT_JPEG:
        case OT_PT_MJPEG:
            return within(a, kMaxPicSize)
                       ? static_cast<td_u32>(jpeg_pic_size(a.width, a.height, a.sample_vdec_picture.pixel_format))
                       : 0;
        // Unknown payload types get 0, which the pool planner skips.
        default: return 0;
    }
}

// Temporal motion-vector buffer size of a request (H.265 always, H.264 only
// with decode mode 0).
td_u32 tmv_buf_size(const sample_vdec_attr& a) {
    td_u64 w = a.width;
    td_u64 h = a.height;
    // One 256-byte unit per 64x64 block. Example 1920x1080: 30*17*256 = 130560.
    if (a.type == OT_PT_H265 && within(a, kMaxVideoSize)) {
        return static_cast<td_u32>(((w + 63) / 64) * ((h + 63) / 64) * 256);
    }
    // H.264 needs this buffer only in the IPB decode mode. Example 1920x1080: 68*120*64 = 522240,
    // already a multiple of 128.
    if (a.type == OT_PT_H264 && within(a, kMaxVideoSize) && a.sample_vdec_video.dec_mode == OT_VIDEO_DEC_MODE_IPB) {
        return static_cast<td_u32>(align_up(((h + 15) / 16) * ((w + 15) / 16) * 64, 128));
    }
    return 0;
}

// Places one kind of buffer into pools from `pos` on: each pool takes the
// first unplaced request of a non-zero size and every later unplaced request
// of the same size adds its blocks. False when more than the configuration's
// pools would be needed.
template <class SizeOf, class CountOf, class Placed>
bool plan_pools(td_u32 n, const sample_vdec_attr* attr, sample_vdec_buf* buf, ot_vb_cfg* cfg, td_u32* pos,
                SizeOf size_of, CountOf count_of, Placed placed) {
    // Example: picture sizes A, B, A with frame_buf_cnt 5, 3 and 4 give pool A with 9 blocks, then
    // pool B with 3. Pools follow the order in which each size first appears.
    for (td_u32 i = 0; i < n; ++i) {
        td_u32 size = size_of(buf[i]);
        if (size == 0 || placed(buf[i]) == TD_TRUE) continue;
        // The check runs before a slot is written. On failure, pools and flags already placed stay
        // in cfg and buf.
        if (*pos >= OT_VB_MAX_COMMON_POOLS) {
            SYS_LOGE("vdec vb pool plan needs more than %u pools!", OT_VB_MAX_COMMON_POOLS);
            return false;
        }
        ot_vb_pool_cfg& pool = cfg->common_pool[*pos];
        pool.blk_size = size;
        // Block counts come from attr and sizes from buf at the same index, so both arrays must
        // describe the same channels in order.
        pool.blk_cnt = count_of(attr[i]);
        placed(buf[i]) = TD_TRUE;
        for (td_u32 j = i + 1; j < n; ++j) {
            if (placed(buf[j]) == TD_TRUE || size_of(buf[j]) != size) continue;
            pool.blk_cnt += count_of(attr[j]);
            placed(buf[j]) = TD_TRUE;
        }
        ++*pos;
    }
    return true;
}

}  // namespace

// Only read when a channel is set up, so a change affects channels configured afterwards.
td_void sample_comm_vdec_set_lowdelay_en(td_bool enable) { g_lowdelay_en.store(enable); }

td_bool sample_comm_vdec_get_lowdelay_en(td_void) { return g_lowdelay_en.load(); }

// Only the first min(chn_num, arr_len) entries are written. Both placement flags are cleared for
// the planner.
td_void sample_comm_vdec_cal_vb_size(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len,
                                     sample_vdec_buf* buf) {
    td_u32 n = chn_num < arr_len ? chn_num : arr_len;
    for (td_u32 i = 0; i < n; ++i) {
        buf[i].pic_buf_size = pic_buf_size(attr[i]);
        buf[i].tmv_buf_size = tmv_buf_size(attr[i]);
        buf[i].pic_buf_alloc = TD_FALSE;
        buf[i].tmv_buf_alloc = TD_FALSE;
    }
}

td_s32 sample_comm_vdec_config_vb_pool(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len,
                                       sample_vdec_buf* buf, ot_vb_cfg* vb_cfg) {
    td_u32 n = chn_num < arr_len ? chn_num : arr_len;
    *vb_cfg = ot_vb_cfg{};
    // Clearing the flags lets a buf table that was planned before be planned again.
    for (td_u32 i = 0; i < n; ++i) buf[i].pic_buf_alloc = buf[i].tmv_buf_alloc = TD_FALSE;
    td_u32 pos = 0;
    // Picture buffers fill slots from 0. pos carries over, so TMV pools start right after the last
    // picture pool. Each pass keeps its own flag, so a picture size and an equal TMV size get
    // separate pools.
    bool ok = plan_pools(
        n, attr, buf, vb_cfg, &pos, [](const sample_vdec_buf& b) { return b.pic_buf_size; },
        [](const sample_vdec_attr& a) { return a.frame_buf_cnt; },
        [](sample_vdec_buf& b) -> td_bool& { return b.pic_buf_alloc; });
    ok = ok && plan_pools(
                   n, attr, buf, vb_cfg, &pos, [](const sample_vdec_buf& b) { return b.tmv_buf_size; },
                   [](const sample_vdec_attr& a) { return a.sample_vdec_video.ref_frame_num + 1; },
                   [](sample_vdec_buf& b) -> td_bool& { return b.tmv_buf_alloc; });
    if (!ok) return TD_FAILURE;
    // Number of slots actually used. Example: two picture sizes and one TMV size give 3.
    vb_cfg->max_pool_cnt = pos;
    return TD_SUCCESS;
}

td_s32 sample_comm_vdec_init_vb_pool(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len) {
    if (attr == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    // Only arr_len is bounded here. chn_num larger than arr_len is clamped by the helpers.
    if (arr_len > kMaxAttrArrayLen) {
        SYS_LOGE("sample_vdec_attr array len Invalid ");
        return TD_FAILURE;
    }
    sample_vdec_buf buf[kMaxAttrArrayLen] = {};
    ot_vb_cfg vb_cfg{};
    sample_comm_vdec_cal_vb_size(chn_num, attr, arr_len, buf);
    if (sample_comm_vdec_config_vb_pool(chn_num, attr, arr_len, buf, &vb_cfg) != TD_SUCCESS) return TD_FAILURE;

    // Any earlier decoder module pool is torn down first so the new configuration replaces it. Its
    // status is ignored.
    ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC);
    td_s32 ret = ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &vb_cfg);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "vb set mod pool config", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    ret = ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("vb exit mod common pool fail for 0x%x", ret);
        // On failure the module pool is exited again, and TD_FAILURE is returned rather than the
        // init status.
        ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC);
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_vdec_config_attr(ot_vdec_chn_attr* chn_attr, const sample_vdec_attr* attr) {
    if (chn_attr == nullptr || attr == nullptr) {
        SYS_LOGD("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    *chn_attr = ot_vdec_chn_attr{};
    chn_attr->type = attr->type;
    chn_attr->mode = attr->mode;
    chn_attr->pic_width = attr->width;
    chn_attr->pic_height = attr->height;
    // One byte per pixel: 1920x1080 gives a 2073600-byte stream buffer.
    chn_attr->stream_buf_size = attr->width * attr->height;
    chn_attr->frame_buf_cnt = attr->frame_buf_cnt;
    switch (attr->type) {
        case OT_PT_H264:
        case OT_PT_H265:
            chn_attr->video_attr.ref_frame_num = attr->sample_vdec_video.ref_frame_num;
            // Temporal MVP is on for H.265 always and for H.264 only in IPB mode. This matches
            // when tmv_buf_size is non-zero.
            chn_attr->video_attr.temporal_mvp_en =
                attr->type == OT_PT_H264 && attr->sample_vdec_video.dec_mode != OT_VIDEO_DEC_MODE_IPB ? TD_FALSE
                                                                                                      : TD_TRUE;
            chn_attr->frame_buf_size = pic_buf_size(*attr);
            break;
        case OT_PT_JPEG:
        case OT_PT_MJPEG:
            // JPEG and MJPEG are forced to frame send mode whatever attr->mode says.
            chn_attr->mode = OT_VDEC_SEND_MODE_FRAME;
            chn_attr->frame_buf_size = pic_buf_size(*attr);
            break;
        case OT_PT_MP4VIDEO: chn_attr->frame_buf_size = pic_buf_size(*attr); break;
        // Other types keep frame_buf_size 0 from the zeroed struct.
        default: break;
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_config_ldy_attr(ot_vdec_chn chn) {
    // With low delay off this is a successful no-op, so callers may run it on every channel.
    if (sample_comm_vdec_get_lowdelay_en() != TD_TRUE) return TD_SUCCESS;
    ot_low_delay_info low_delay{};
    td_s32 ret = ss_mpi_vdec_get_low_delay_attr(chn, &low_delay);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", "ss_mpi_vdec_get_low_delay_attr", chn, __FUNCTION__,
                 __LINE__, ret);
        std::fflush(stdout);
        return ret;
    }
    // The current attribute is read first so that fields other than enable and line count keep
    // their values.
    low_delay.enable = TD_TRUE;
    low_delay.line_cnt = kLowDelayLines;
    ret = ss_mpi_vdec_set_low_delay_attr(chn, &low_delay);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", "ss_mpi_vdec_set_low_delay_attr", chn, __FUNCTION__,
                 __LINE__, ret);
        std::fflush(stdout);
        return ret;
    }
    // Preview display mode is set only on the low-delay path. Any failure returns the raw status
    // after logging.
    ret = ss_mpi_vdec_set_display_mode(chn, OT_VIDEO_DISPLAY_MODE_PREVIEW);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", "ss_mpi_vdec_set_display_mode", chn, __FUNCTION__,
                 __LINE__, ret);
        std::fflush(stdout);
        return ret;
    }
    return TD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Decoder user pools.

namespace {

// Pool ids of each channel's user pools; OT_VB_INVALID_POOL_ID: none.
struct user_pools {
    // mu guards both arrays. Index i holds the pools of decoder channel i.
    std::mutex mu;
    std::array<ot_vb_pool, OT_VDEC_MAX_CHN_NUM> pic;
    std::array<ot_vb_pool, OT_VDEC_MAX_CHN_NUM> tmv;
    user_pools() {
        pic.fill(OT_VB_INVALID_POOL_ID);
        tmv.fill(OT_VB_INVALID_POOL_ID);
    }
};

user_pools& pools() {
    // Built on first use; C++ makes this static's construction happen once even across threads.
    static user_pools p;
    return p;
}

void destroy_pool(ot_vb_pool& pool) {
    if (pool == OT_VB_INVALID_POOL_ID) return;
    if (ss_mpi_vb_destroy_pool(pool) != TD_SUCCESS) {
        SYS_LOGD("vb destroy pool %d fail!", static_cast<td_s32>(pool));
        // A failed destroy keeps the id, so a later exit can try again.
        return;  // still there: kept in the table
    }
    pool = OT_VB_INVALID_POOL_ID;
}

// The user pools of a channel: picture pool, TMV pool; both none when the
// channel has none.
std::pair<ot_vb_pool, ot_vb_pool> chn_user_pools(ot_vdec_chn chn) {
    auto& p = pools();
    std::lock_guard<std::mutex> lock(p.mu);
    // An out-of-range channel reports no pools, so callers treat it as using the module pool.
    if (chn < 0 || chn >= OT_VDEC_MAX_CHN_NUM) return {OT_VB_INVALID_POOL_ID, OT_VB_INVALID_POOL_ID};
    return {p.pic[chn], p.tmv[chn]};
}

}  // namespace

td_s32 sample_comm_vdec_init_user_vb_pool(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len) {
    if (attr == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    // The count is also capped at the channel maximum, so index i always fits the pool tables.
    const td_u32 n = std::min({chn_num, arr_len, static_cast<td_u32>(OT_VDEC_MAX_CHN_NUM)});
    std::vector<sample_vdec_buf> buf(n);
    sample_comm_vdec_cal_vb_size(n, attr, n, buf.data());
    for (td_u32 i = 0; i < n; ++i) {
        ot_vb_pool pic = OT_VB_INVALID_POOL_ID;
        ot_vb_pool tmv = OT_VB_INVALID_POOL_ID;
        // A zero size or zero frame count leaves pic invalid. That makes the whole init fail, for
        // example for an unsupported payload type.
        if (buf[i].pic_buf_size != 0 && attr[i].frame_buf_cnt != 0) {
            ot_vb_pool_cfg cfg{};
            cfg.blk_size = buf[i].pic_buf_size;
            cfg.blk_cnt = attr[i].frame_buf_cnt;
            pic = ss_mpi_vb_create_pool(&cfg);
        }
        bool ok = pic != OT_VB_INVALID_POOL_ID;
        // The TMV pool is made only after the picture pool and only when a TMV size exists. JPEG
        // and non-IPB H.264 skip it.
        if (ok && buf[i].tmv_buf_size != 0) {
            ot_vb_pool_cfg cfg{};
            cfg.blk_size = buf[i].tmv_buf_size;
            cfg.blk_cnt = attr[i].sample_vdec_video.ref_frame_num + 1;
            tmv = ss_mpi_vb_create_pool(&cfg);
            ok = tmv != OT_VB_INVALID_POOL_ID;
        }
        {
            auto& p = pools();
            std::lock_guard<std::mutex> lock(p.mu);
            p.pic[i] = pic;
            p.tmv[i] = tmv;
        }
        if (!ok) {
            SYS_LOGD("create user vb pool of chn %u failed!", i);
            // Destroys channels i down to 0, including the one that just failed.
            sample_comm_handle_init_vb_fail(static_cast<td_s32>(i));
            return TD_FAILURE;
        }
    }
    return TD_SUCCESS;
}

td_void sample_comm_handle_init_vb_fail(td_s32 chn) {
    auto& p = pools();
    std::lock_guard<std::mutex> lock(p.mu);
    // chn is clamped to the last index. A negative chn destroys nothing.
    for (td_s32 i = std::min(chn, OT_VDEC_MAX_CHN_NUM - 1); i >= 0; --i) {
        destroy_pool(p.pic[i]);
        destroy_pool(p.tmv[i]);
    }
}

// Walks every channel slot. Empty slots are skipped by destroy_pool.
td_void sample_comm_vdec_exit_user_vb_pool(td_void) { sample_comm_handle_init_vb_fail(OT_VDEC_MAX_CHN_NUM - 1); }

td_void sample_comm_vdec_exit_vb_pool(td_void) {
    td_s32 ret = ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC);
    // Failure is only logged, and nothing is returned.
    if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_vb_exit_mod_common_pool failed with %#x!", ret);
}

// ---------------------------------------------------------------------------
// Several decoder channels at once.

td_s32 sample_comm_vdec_start(td_s32 chn_num, const sample_vdec_attr* sample_vdec, td_u32 arr_len) {
    // chn_num may equal arr_len but not exceed it. A null array or negative count fails before any
    // device call.
    if (sample_vdec == nullptr || chn_num < 0 || static_cast<td_u32>(chn_num) > arr_len) {
        SYS_LOGE("array size(%u) of chn_attr need < %u!", arr_len, static_cast<td_u32>(chn_num));
        return TD_FAILURE;
    }
    // Frame buffers from the channels' user pools when they were made, else
    // from the decoder's module pool.
    const bool user = chn_num > 0 && chn_user_pools(0).first != OT_VB_INVALID_POOL_ID;
    ot_vdec_mod_param mod_param{};
    td_s32 ret = ss_mpi_vdec_get_mod_param(&mod_param);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "vdec get mod param", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    // Channel 0's picture pool alone chooses the source for every channel, so user pools must
    // exist for each started channel.
    mod_param.vb_src = user ? OT_VB_SRC_USER : OT_VB_SRC_MOD;
    ret = ss_mpi_vdec_set_mod_param(&mod_param);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "vdec set mod param", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    // Logs, flushes stdout and returns the status unchanged. Channels set up before the failing
    // one stay created and receiving, for sample_comm_vdec_stop to tear down.
    auto chn_failed = [](const char* step, ot_vdec_chn chn, int line, td_s32 status) {
        SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", step, chn, "sample_comm_vdec_start", line, status);
        std::fflush(stdout);
        return status;
    };
    for (ot_vdec_chn chn = 0; chn < chn_num; ++chn) {
        const sample_vdec_attr& a = sample_vdec[chn];
        ot_vdec_chn_attr chn_attr{};
        // The result is not checked; with both pointers non-null the call always succeeds.
        sample_comm_vdec_config_attr(&chn_attr, &a);
        ret = ss_mpi_vdec_create_chn(chn, &chn_attr);
        if (ret != TD_SUCCESS) return chn_failed("vdec create chn", chn, __LINE__, ret);
        ot_vdec_chn_param chn_param{};
        ret = ss_mpi_vdec_get_chn_param(chn, &chn_param);
        if (ret != TD_SUCCESS) return chn_failed("vdec get chn param", chn, __LINE__, ret);
        // Video types get decode parameters. JPEG and MJPEG get picture parameters instead.
        if (a.type == OT_PT_H264 || a.type == OT_PT_H265 || a.type == OT_PT_MP4VIDEO) {
            ot_vdec_video_param& v = chn_param.video_param;
            v.dec_mode = a.sample_vdec_video.dec_mode;
            // Output comes in decode order unless the mode is IPB, which outputs in display order.
            v.out_order = a.sample_vdec_video.dec_mode != OT_VIDEO_DEC_MODE_IPB ? OT_VIDEO_OUT_ORDER_DEC
                                                                                : OT_VIDEO_OUT_ORDER_DISPLAY;
            v.compress_mode = OT_COMPRESS_MODE_NONE;
            v.video_format = OT_VIDEO_FORMAT_LINEAR;
            v.low_delay_en = sample_comm_vdec_get_lowdelay_en();
        } else {
            chn_param.pic_param.pixel_format = a.sample_vdec_picture.pixel_format;
            chn_param.pic_param.alpha = a.sample_vdec_picture.alpha;
        }
        chn_param.display_frame_num = a.display_frame_num;
        ret = ss_mpi_vdec_set_chn_param(chn, &chn_param);
        if (ret != TD_SUCCESS) return chn_failed("vdec set chn param", chn, __LINE__, ret);
        // Low delay is applied after the channel parameters and before reception starts.
        ret = sample_comm_config_ldy_attr(chn);
        if (ret != TD_SUCCESS) return ret;
        if (user) {
            // The TMV pool id may be invalid, as for JPEG channels, and is passed as is.
            const auto [pic, tmv] = chn_user_pools(chn);
            ot_vdec_chn_pool chn_pool{pic, tmv};
            ret = ss_mpi_vdec_attach_vb_pool(chn, &chn_pool);
            if (ret != TD_SUCCESS) return chn_failed("vdec attach vb pool", chn, __LINE__, ret);
        }
        // Reception starts last so every attribute is in place before streams arrive.
        ret = ss_mpi_vdec_start_recv_stream(chn);
        if (ret != TD_SUCCESS) return chn_failed("vdec start recv stream", chn, __LINE__, ret);
    }
    return TD_SUCCESS;
}

// Continues past failures and returns the first failing status. Each channel is stopped, detached
// if needed, then destroyed.
td_s32 sample_comm_vdec_stop(td_s32 chn_num) {
    td_s32 first = TD_SUCCESS;
    for (ot_vdec_chn chn = 0; chn < chn_num; ++chn) {
        td_s32 ret = ss_mpi_vdec_stop_recv_stream(chn);
        if (ret != TD_SUCCESS) {
            SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", "vdec stop recv stream", chn, __FUNCTION__,
                     __LINE__, ret);
            std::fflush(stdout);
            first = first != TD_SUCCESS ? first : ret;
        }
        // Only channels with a user picture pool are detached. The pools themselves remain until
        // sample_comm_vdec_exit_user_vb_pool.
        if (chn_user_pools(chn).first != OT_VB_INVALID_POOL_ID) {
            ret = ss_mpi_vdec_detach_vb_pool(chn);
            if (ret != TD_SUCCESS) {
                SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", "vdec detach vb pool", chn, __FUNCTION__,
                         __LINE__, ret);
                first = first != TD_SUCCESS ? first : ret;
            }
        }
        ret = ss_mpi_vdec_destroy_chn(chn);
        if (ret != TD_SUCCESS) {
            SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", "vdec destroy chn", chn, __FUNCTION__, __LINE__,
                     ret);
            std::fflush(stdout);
            first = first != TD_SUCCESS ? first : ret;
        }
    }
    return first;
}
