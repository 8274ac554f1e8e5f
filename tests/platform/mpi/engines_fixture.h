// Fixture for tests of the video engines: pools, channels and binds set up
// the way the media graph sets them up, at test sizes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/mpi/codec_clips.h"
#include "platform/mpi/mpi_fixture.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vo.h"

class EnginesTest : public MpiTest {
public:
    static constexpr td_s32 kWait = 3000;  // ms; generous on a loaded machine

protected:
    // Common pools of `count` blocks of `size` bytes and, when `dec_bufs` is
    // not 0, the decoder's module pool of that many frame buffers for
    // dec_w x dec_h (and the decoder taking its buffers from it).
    static void start_engines(td_u64 size, td_u32 count, td_u32 dec_w = 0, td_u32 dec_h = 0, td_u32 dec_bufs = 0) {
        start_media({{size, count}});
        if (dec_bufs == 0) return;
        ot_vb_cfg pool{};
        pool.max_pool_cnt = 1;
        pool.common_pool[0].blk_size = nv21_size(dec_w, dec_h);
        pool.common_pool[0].blk_cnt = dec_bufs;
        ASSERT_EQ(ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &pool), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC), TD_SUCCESS);
        ot_vdec_mod_param mod{};
        ASSERT_EQ(ss_mpi_vdec_get_mod_param(&mod), TD_SUCCESS);
        mod.vb_src = OT_VB_SRC_MOD;
        ASSERT_EQ(ss_mpi_vdec_set_mod_param(&mod), TD_SUCCESS);
    }

    // Bytes of a w x h NV21 frame with rows rounded up to 32.
    static td_u64 nv21_size(td_u32 w, td_u32 h) {
        return static_cast<td_u64>((w + 31) / 32 * 32) * ((h + 1) / 2 * 2) * 3 / 2;
    }

    static ot_vdec_chn_attr vdec_attr(ot_payload_type type, td_u32 w, td_u32 h, td_u32 bufs) {
        ot_vdec_chn_attr a{};
        a.type = type;
        a.mode = OT_VDEC_SEND_MODE_COMPAT;
        a.pic_width = w;
        a.pic_height = h;
        a.stream_buf_size = w * h;
        a.frame_buf_size = static_cast<td_u32>(nv21_size(w, h));
        a.frame_buf_cnt = bufs;
        a.video_attr = {2, TD_TRUE};
        return a;
    }

    // A decoder channel as the stream input starts it: low delay, receiving.
    static void start_vdec(ot_vdec_chn chn, ot_payload_type type, td_u32 w, td_u32 h, td_u32 bufs) {
        ot_vdec_chn_attr a = vdec_attr(type, w, h, bufs);
        ASSERT_EQ(ss_mpi_vdec_create_chn(chn, &a), TD_SUCCESS);
        ot_vdec_chn_param p{};
        ASSERT_EQ(ss_mpi_vdec_get_chn_param(chn, &p), TD_SUCCESS);
        p.video_param.dec_mode = OT_VIDEO_DEC_MODE_IP;
        p.video_param.out_order = OT_VIDEO_OUT_ORDER_DEC;
        p.video_param.low_delay_en = TD_TRUE;
        ASSERT_EQ(ss_mpi_vdec_set_chn_param(chn, &p), TD_SUCCESS);
        ot_low_delay_info ld{TD_TRUE, 16, TD_FALSE};
        ASSERT_EQ(ss_mpi_vdec_set_low_delay_attr(chn, &ld), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vdec_start_recv_stream(chn), TD_SUCCESS);
    }

    // One access unit, whole, as the stream feeder sends it.
    static td_s32 send_au(ot_vdec_chn chn, const clips::bytes& au, td_u64 pts, td_s32 milli_sec = kWait) {
        ot_vdec_stream s{TD_TRUE, TD_FALSE, TD_TRUE, pts, static_cast<td_u32>(au.size()),
                         const_cast<td_u8*>(au.data())};
        return ss_mpi_vdec_send_stream(chn, &s, milli_sec);
    }

    static ot_vpss_chn_attr vpss_chn_attr(td_u32 w, td_u32 h, td_u32 depth) {
        ot_vpss_chn_attr a{};
        a.width = w;
        a.height = h;
        a.depth = depth;
        a.chn_mode = OT_VPSS_CHN_MODE_USER;
        a.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        a.frame_rate = {-1, -1};
        return a;
    }

    // A started group with channel `chn` at w x h keeping `depth` frames.
    static void start_vpss(ot_vpss_grp grp, ot_vpss_chn chn, td_u32 w, td_u32 h, td_u32 depth) {
        ot_vpss_grp_attr g = test_vpss_grp_attr();
        ASSERT_EQ(ss_mpi_vpss_create_grp(grp, &g), TD_SUCCESS);
        ot_vpss_chn_attr c = vpss_chn_attr(w, h, depth);
        ASSERT_EQ(ss_mpi_vpss_set_chn_attr(grp, chn, &c), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vpss_enable_chn(grp, chn), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vpss_start_grp(grp), TD_SUCCESS);
    }

    static void stop_vpss(ot_vpss_grp grp, ot_vpss_chn chn) {
        EXPECT_EQ(ss_mpi_vpss_disable_chn(grp, chn), TD_SUCCESS);
        EXPECT_EQ(ss_mpi_vpss_stop_grp(grp), TD_SUCCESS);
        EXPECT_EQ(ss_mpi_vpss_destroy_grp(grp), TD_SUCCESS);
    }

    // A CBR channel like the streaming encoder's, with its QP bounds.
    static ot_venc_chn_attr venc_attr(ot_payload_type type, td_u32 w, td_u32 h, td_u32 kbps, td_u32 gop) {
        ot_venc_chn_attr a{};
        a.venc_attr.type = type;
        a.venc_attr.max_pic_width = a.venc_attr.pic_width = w;
        a.venc_attr.max_pic_height = a.venc_attr.pic_height = h;
        a.venc_attr.buf_size = (w * h * 3 / 4 + 63) / 64 * 64;
        a.venc_attr.is_by_frame = TD_TRUE;
        a.venc_attr.h264_attr = {TD_FALSE, 100};
        a.rc_attr.rc_mode = type == OT_PT_H264 ? OT_VENC_RC_MODE_H264_CBR : OT_VENC_RC_MODE_H265_CBR;
        a.rc_attr.h264_cbr = {gop, 1, 30, 30, kbps};
        a.gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
        a.gop_attr.normal_p.ip_qp_delta = 2;
        return a;
    }

    static void start_venc(ot_venc_chn chn, const ot_venc_chn_attr& a) {
        ASSERT_EQ(ss_mpi_venc_create_chn(chn, &a), TD_SUCCESS);
        ot_venc_rc_param rc{};
        ASSERT_EQ(ss_mpi_venc_get_rc_param(chn, &rc), TD_SUCCESS);
        rc.h264_cbr_param = a.venc_attr.type == OT_PT_H264 ? ot_venc_rc_qp_param{48, 12, 48, 12, 0, TD_FALSE}
                                                           : ot_venc_rc_qp_param{51, 20, 51, 32, 0, TD_FALSE};
        ASSERT_EQ(ss_mpi_venc_set_rc_param(chn, &rc), TD_SUCCESS);
        ot_venc_start_param start{-1};
        ASSERT_EQ(ss_mpi_venc_start_recv_pic(chn, &start), TD_SUCCESS);
    }

    static void stop_venc(ot_venc_chn chn) {
        EXPECT_EQ(ss_mpi_venc_stop_chn(chn), TD_SUCCESS);
        EXPECT_EQ(ss_mpi_venc_destroy_chn(chn), TD_SUCCESS);
    }

    // One encoded frame: its packs' bytes back to back and their NAL types.
    struct encoded {
        clips::bytes data;
        std::vector<int> types;
        td_u32 packs = 0;
        td_u64 pts = 0;
    };

    // Takes the next encoded frame (waiting at most `milli_sec`) and gives
    // it back; false when none came.
    static bool take_stream(ot_venc_chn chn, encoded* out, td_s32 milli_sec = kWait) {
        ot_venc_pack packs[64]{};
        ot_venc_stream stream{packs, 64, 0};
        if (ss_mpi_venc_get_stream(chn, &stream, milli_sec) != TD_SUCCESS) return false;
        *out = encoded{};
        for (td_u32 i = 0; i < stream.pack_cnt; ++i) {
            const ot_venc_pack& p = packs[i];
            out->data.insert(out->data.end(), p.addr + p.offset, p.addr + p.len);
            out->types.push_back(static_cast<int>(p.data_type));
        }
        out->packs = stream.pack_cnt;
        out->pts = packs[0].pts;
        return ss_mpi_venc_release_stream(chn, &stream) == TD_SUCCESS;
    }

    // A frame record of a w x h NV21 picture in `blk`, filled from `pic`.
    static ot_video_frame_info frame_in(ot_vb_blk blk, td_u32 w, td_u32 h, const clips::nv21* pic, td_u64 pts) {
        ot_video_frame_info f{};
        ot_video_frame& v = f.video_frame;
        const td_u32 stride = (w + 31) / 32 * 32;
        v.width = w;
        v.height = h;
        v.field = OT_VIDEO_FIELD_FRAME;
        v.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        v.stride[0] = v.stride[1] = stride;
        v.phys_addr[0] = ss_mpi_vb_handle_to_phys_addr(blk);
        v.phys_addr[1] = v.phys_addr[0] + static_cast<td_u64>(stride) * ((h + 1) / 2 * 2);
        const td_u32 size = static_cast<td_u32>(nv21_size(w, h));
        auto* mem = static_cast<td_u8*>(ss_mpi_sys_mmap(v.phys_addr[0], size));
        v.virt_addr[0] = mem;
        v.virt_addr[1] = mem + (v.phys_addr[1] - v.phys_addr[0]);
        if (mem != nullptr && pic != nullptr) {
            for (td_u32 r = 0; r < h; ++r) std::memcpy(mem + r * stride, pic->luma() + r * w, w);
            auto* vu = static_cast<td_u8*>(v.virt_addr[1]);
            for (td_u32 r = 0; r < h / 2; ++r) std::memcpy(vu + r * stride, pic->chroma() + r * w, w);
        }
        if (mem != nullptr) ss_mpi_sys_munmap(mem, size);
        v.pts = pts;
        f.pool_id = ss_mpi_vb_handle_to_pool_id(blk);
        return f;
    }

    // The access units of a test-pattern clip made by ffmpeg.
    static std::vector<clips::bytes> clip_units(ot_payload_type type, int w, int h, int frames, int gop) {
        clips::scratch_dir dir;
        if (!clips::make_clip(type, w, h, frames, gop, dir.path("clip.es"))) return {};
        return clips::access_units(clips::read_file(dir.path("clip.es")), type);
    }

    // The decoding branch of the media graph at test sizes: a decoder of
    // dec_w x dec_h with `bufs` frame buffers bound to scaler group 0, whose
    // channel 0 gives out_w x out_h and keeps `depth` frames.
    static void start_decode_graph(ot_payload_type type, td_u32 dec_w, td_u32 dec_h, td_u32 bufs, td_u32 out_w,
                                   td_u32 out_h, td_u32 depth) {
        start_engines(nv21_size(std::max(dec_w, out_w), std::max(dec_h, out_h)), 16, dec_w, dec_h, bufs);
        start_vdec(0, type, dec_w, dec_h, bufs);
        start_vpss(0, 0, out_w, out_h, depth);
        const ot_mpp_chn vdec{OT_ID_VDEC, 0, 0};
        const ot_mpp_chn vpss{OT_ID_VPSS, 0, 0};
        ASSERT_EQ(ss_mpi_sys_bind(&vdec, &vpss), TD_SUCCESS);
    }

    // VO device 0 on a 1920 x 1080 screen with a blue background, its layer
    // showing `img` at `display`, one window over the whole picture.
    static void start_screen(const ot_rect& display, const ot_size& img) {
        ot_vo_pub_attr pub{0x0000FF, OT_VO_INTF_HDMI, OT_VO_OUT_1080P60, {}};
        ASSERT_EQ(ss_mpi_vo_set_pub_attr(0, &pub), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vo_enable(0), TD_SUCCESS);
        ot_vo_video_layer_attr layer{};
        layer.display_rect = display;
        layer.img_size = img;
        layer.display_frame_rate = 60;
        layer.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        layer.display_buf_len = 3;
        ASSERT_EQ(ss_mpi_vo_set_video_layer_attr(0, &layer), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vo_enable_video_layer(0), TD_SUCCESS);
        ot_vo_chn_attr wnd{0, {0, 0, img.width, img.height}, TD_FALSE};
        ASSERT_EQ(ss_mpi_vo_set_chn_attr(0, 0, &wnd), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vo_enable_chn(0, 0), TD_SUCCESS);
    }

    // Waits until `done` holds, at most `limit`.
    template <class Pred>
    static bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(kWait)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};
