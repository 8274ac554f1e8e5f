// State and checks of the module stand-ins (vpss, vdec, venc, vo, hdmi) and
// the argument and memory checks of the image engine (ive) and its KCF tracker.
#include <poll.h>

#include "platform/mpi/mpi_fixture.h"
#include "ss_mpi_hdmi.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vo.h"
#include "ss_mpi_vpss.h"

class ModulesTest : public MpiTest {};

namespace {

// A user-mode channel of the given size with depth 1 and semi-planar 4:2:0 output; tests change
// the size to hit the checks.
ot_vpss_chn_attr chn_attr(td_u32 w, td_u32 h) {
    ot_vpss_chn_attr a{};
    a.width = w;
    a.height = h;
    a.depth = 1;
    a.chn_mode = OT_VPSS_CHN_MODE_USER;
    a.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    a.frame_rate = {-1, -1};
    return a;
}

// An H.265 CBR channel whose maximum size equals its picture size; the stream buffer is w * h * 3
// / 4, e.g. 1555200 bytes at 1920 x 1080.
ot_venc_chn_attr h265_cbr(td_u32 w, td_u32 h) {
    ot_venc_chn_attr a{};
    a.venc_attr.type = OT_PT_H265;
    a.venc_attr.max_pic_width = a.venc_attr.pic_width = w;
    a.venc_attr.max_pic_height = a.venc_attr.pic_height = h;
    a.venc_attr.buf_size = w * h * 3 / 4;
    a.venc_attr.is_by_frame = TD_TRUE;
    a.venc_attr.h265_attr = {TD_FALSE, 100};
    a.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_CBR;
    a.rc_attr.h265_cbr = {30, 1, 30, 30, 1536};
    a.gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
    a.gop_attr.normal_p.ip_qp_delta = 2;
    return a;
}

// frame_buf_size and frame_buf_cnt match the module pool VdecChannelRules configures before
// creating the channel.
ot_vdec_chn_attr h265_dec() {
    ot_vdec_chn_attr a{};
    a.type = OT_PT_H265;
    a.mode = OT_VDEC_SEND_MODE_COMPAT;
    a.pic_width = 1920;
    a.pic_height = 1080;
    a.stream_buf_size = 1920 * 1080;
    a.frame_buf_size = 3146496;
    a.frame_buf_cnt = 5;
    a.video_attr = {2, TD_TRUE};
    return a;
}

}  // namespace

TEST_F(ModulesTest, VpssGroupAndChannelRules) {
    ot_vpss_grp_attr g = test_vpss_grp_attr();
    // Creating a group before the media system is started reports NOT_READY.
    EXPECT_EQ(ss_mpi_vpss_create_grp(0, &g), OT_ERR_VPSS_NOT_READY);
    start_media();
    // The id equal to the maximum group count is out of range.
    EXPECT_EQ(ss_mpi_vpss_create_grp(OT_VPSS_MAX_GRP_NUM, &g), OT_ERR_VPSS_INVALID_DEV_ID);
    ot_vpss_grp_attr bad = g;
    bad.pixel_format = OT_PIXEL_FORMAT_ARGB_8888;
    EXPECT_EQ(ss_mpi_vpss_create_grp(0, &bad), OT_ERR_VPSS_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_vpss_create_grp(0, &g), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vpss_create_grp(0, &g), OT_ERR_VPSS_EXIST);
    // A channel cannot be enabled before its attributes are set.
    EXPECT_EQ(ss_mpi_vpss_enable_chn(0, 0), OT_ERR_VPSS_NOT_CONFIG);
    ot_vpss_chn_attr c = chn_attr(1280, 720);
    EXPECT_EQ(ss_mpi_vpss_set_chn_attr(0, 4, &c), OT_ERR_VPSS_INVALID_CHN_ID);  // extended ids take their own call
    ot_vpss_chn_attr odd = chn_attr(1279, 720);
    // An odd width (1279) is rejected.
    EXPECT_EQ(ss_mpi_vpss_set_chn_attr(0, 0, &odd), OT_ERR_VPSS_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_vpss_set_chn_attr(0, 0, &c), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vpss_enable_chn(0, 0), TD_SUCCESS);
    // 721 lines against a 720-line channel picture.
    ot_low_delay_info ld{TD_TRUE, 721, TD_FALSE};
    EXPECT_EQ(ss_mpi_vpss_set_low_delay_attr(0, 0, &ld), OT_ERR_VPSS_ILLEGAL_PARAM);  // more lines than the picture
    ld.line_cnt = 300;
    EXPECT_EQ(ss_mpi_vpss_set_low_delay_attr(0, 0, &ld), TD_SUCCESS);
    // Resizing an enabled channel is allowed.
    c.width = 640;
    c.height = 512;
    EXPECT_EQ(ss_mpi_vpss_set_chn_attr(0, 0, &c), TD_SUCCESS);
    ot_vpss_chn_attr back{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_attr(0, 0, &back), TD_SUCCESS);
    EXPECT_EQ(back.width, 640U);
    ot_crop_info crop{TD_TRUE, OT_COORD_RATIO, {250, 250, 751, 500}};  // ends past 1000
    EXPECT_EQ(ss_mpi_vpss_set_grp_crop(0, &crop), OT_ERR_VPSS_ILLEGAL_PARAM);
    // With width 500 the crop ends at 750, inside the ratio range.
    crop.crop_rect.width = 500;
    EXPECT_EQ(ss_mpi_vpss_set_grp_crop(0, &crop), TD_SUCCESS);

    ASSERT_EQ(ss_mpi_vpss_start_grp(0), TD_SUCCESS);
    // A started group must be stopped before it can be destroyed.
    EXPECT_EQ(ss_mpi_vpss_destroy_grp(0), OT_ERR_VPSS_NOT_PERM);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 2U);  // the group and its channel
    ASSERT_EQ(ss_mpi_vpss_stop_grp(0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vpss_destroy_grp(0), TD_SUCCESS);
    // After destroy the group id no longer exists.
    EXPECT_EQ(ss_mpi_vpss_start_grp(0), OT_ERR_VPSS_UNEXIST);
}

TEST_F(ModulesTest, VpssFramesNeedAUserChannelAndRegisteredMemory) {
    // The pool holds one 1920 x 1080 4:2:0 frame: 2073600 luma bytes plus 1036800 chroma bytes,
    // 3110400 in all.
    start_media({{1920 * 1080 * 3 / 2, 1}});
    ot_vpss_grp_attr g = test_vpss_grp_attr();
    ot_vpss_chn_attr c = chn_attr(1920, 1080);
    ASSERT_EQ(ss_mpi_vpss_create_grp(0, &g), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vpss_set_chn_attr(0, 0, &c), TD_SUCCESS);
    ot_video_frame_info frame{};
    // Reading frames needs an enabled channel; sending needs a started group.
    EXPECT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &frame, 60), OT_ERR_VPSS_NOT_PERM);  // not enabled
    ASSERT_EQ(ss_mpi_vpss_enable_chn(0, 0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &frame, 60), OT_ERR_VPSS_BUF_EMPTY);
    EXPECT_EQ(ss_mpi_vpss_send_frame(0, &frame, 0), OT_ERR_VPSS_NOT_PERM);  // group not started
    ASSERT_EQ(ss_mpi_vpss_start_grp(0), TD_SUCCESS);
    ot_video_frame& f = frame.video_frame;
    f.width = 1920;
    f.height = 1080;
    f.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    f.stride[0] = f.stride[1] = 1920;
    // 0x1000 is not registered memory, so the frame is refused.
    f.phys_addr[0] = 0x1000;
    EXPECT_EQ(ss_mpi_vpss_send_frame(0, &frame, 0), OT_ERR_VPSS_BAD_ADDR);
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 1920 * 1080 * 3 / 2, nullptr);
    f.phys_addr[0] = ss_mpi_vb_handle_to_phys_addr(blk);
    // Chroma starts at 2073600 and its 1036800 bytes end exactly at the block's end.
    f.phys_addr[1] = f.phys_addr[0] + 1920 * 1080;
    EXPECT_EQ(ss_mpi_vpss_send_frame(0, &frame, 0), TD_SUCCESS);
    f.phys_addr[1] += 1;  // the chroma plane would run past the block
    EXPECT_EQ(ss_mpi_vpss_send_frame(0, &frame, 0), OT_ERR_VPSS_BAD_ADDR);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
}

TEST_F(ModulesTest, VdecChannelRules) {
    start_media();
    ot_vdec_chn_attr a = h265_dec();
    ot_vdec_mod_param mod{};
    ASSERT_EQ(ss_mpi_vdec_get_mod_param(&mod), TD_SUCCESS);
    // With module-pool buffers chosen, channel creation fails until the decoder's module pool
    // exists.
    mod.vb_src = OT_VB_SRC_MOD;
    ASSERT_EQ(ss_mpi_vdec_set_mod_param(&mod), TD_SUCCESS);
    // Module-pool buffers without the module pool.
    EXPECT_EQ(ss_mpi_vdec_create_chn(0, &a), OT_ERR_VDEC_NO_BUF);
    ot_vb_cfg pool{};
    pool.max_pool_cnt = 1;
    // Five 3146496-byte buffers, matching the channel's frame buffer size and count.
    pool.common_pool[0] = {3146496, 5, OT_VB_REMAP_MODE_NONE, ""};
    ASSERT_EQ(ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &pool), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC), TD_SUCCESS);
    ot_vdec_chn_attr jpeg_type = a;
    jpeg_type.type = static_cast<ot_payload_type>(27);
    EXPECT_EQ(ss_mpi_vdec_create_chn(0, &jpeg_type), OT_ERR_VDEC_NOT_SUPPORT);
    ASSERT_EQ(ss_mpi_vdec_create_chn(0, &a), TD_SUCCESS);
    // The module parameters are locked while a channel exists.
    EXPECT_EQ(ss_mpi_vdec_set_mod_param(&mod), OT_ERR_VDEC_NOT_PERM);  // a channel exists

    ot_vdec_chn_param p{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &p), TD_SUCCESS);
    EXPECT_EQ(p.type, OT_PT_H265);
    p.type = OT_PT_H264;  // the attributes still say H.265
    EXPECT_EQ(ss_mpi_vdec_set_chn_param(0, &p), OT_ERR_VDEC_ILLEGAL_PARAM);
    p.type = OT_PT_H265;
    ASSERT_EQ(ss_mpi_vdec_set_chn_param(0, &p), TD_SUCCESS);

    // A 4-byte stream taken from the bytes of p, so it holds no picture.
    ot_vdec_stream s{TD_TRUE, TD_FALSE, TD_TRUE, 0, 4, reinterpret_cast<td_u8*>(&p)};
    EXPECT_EQ(ss_mpi_vdec_send_stream(0, &s, 10), OT_ERR_VDEC_NOT_PERM);  // not receiving
    ASSERT_EQ(ss_mpi_vdec_start_recv_stream(0), TD_SUCCESS);
    // While receiving, attribute changes and destroy are refused; receiving must be stopped first.
    EXPECT_EQ(ss_mpi_vdec_set_chn_attr(0, &a), OT_ERR_VDEC_NOT_PERM);
    EXPECT_EQ(ss_mpi_vdec_destroy_chn(0), OT_ERR_VDEC_NOT_PERM);
    EXPECT_EQ(ss_mpi_vdec_send_stream(0, &s, 10), TD_SUCCESS);  // not a picture: nothing, no error
    // One byte more than the channel's stream buffer, 2073601 bytes.
    s.len = a.stream_buf_size + 1;
    EXPECT_EQ(ss_mpi_vdec_send_stream(0, &s, 10), OT_ERR_VDEC_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vdec_destroy_chn(0), TD_SUCCESS);
}

TEST_F(ModulesTest, VencChannelRules) {
    start_media();
    ot_venc_chn_attr a = h265_cbr(1920, 1080);
    ot_venc_chn_attr unknown = a;
    unknown.venc_attr.type = OT_PT_MP4VIDEO;
    EXPECT_EQ(ss_mpi_venc_create_chn(0, &unknown), static_cast<td_s32>(0xa008800cU));
    ot_venc_chn_attr wrong_mode = a;
    // An H.264 rate-control mode on an H.265 channel is rejected.
    wrong_mode.rc_attr.rc_mode = OT_VENC_RC_MODE_H264_CBR;
    EXPECT_EQ(ss_mpi_venc_create_chn(0, &wrong_mode), OT_ERR_VENC_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    ot_venc_mod_param mod{};
    mod.mod_type = OT_VENC_MOD_H265;
    EXPECT_EQ(ss_mpi_venc_set_mod_param(&mod), OT_ERR_VENC_NOT_PERM);  // a channel exists

    ot_venc_rc_param rc{};
    ASSERT_EQ(ss_mpi_venc_get_rc_param(0, &rc), TD_SUCCESS);
    // min_qp above max_qp is rejected.
    rc.h265_cbr_param.min_qp = rc.h265_cbr_param.max_qp + 1;
    EXPECT_EQ(ss_mpi_venc_set_rc_param(0, &rc), OT_ERR_VENC_ILLEGAL_PARAM);

    ot_venc_start_param start{-1};
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(0, &start), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_venc_destroy_chn(0), OT_ERR_VENC_NOT_PERM);

    // One descriptor per channel until it is closed; it never polls readable
    // while the channel holds no stream.
    td_s32 fd = ss_mpi_venc_get_fd(0);
    ASSERT_GE(fd, 0);
    // A second get_fd returns the same descriptor, not a new one.
    EXPECT_EQ(ss_mpi_venc_get_fd(0), fd);
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    // A zero timeout makes poll return at once; 0 means no descriptor is readable.
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    ot_venc_chn_status status{};
    ASSERT_EQ(ss_mpi_venc_query_status(0, &status), TD_SUCCESS);
    EXPECT_EQ(status.cur_packs, 0U);
    ot_venc_pack packs[2]{};
    ot_venc_stream stream{packs, 2, 0};
    // No packs are held, so get_stream reports an empty buffer.
    EXPECT_EQ(ss_mpi_venc_get_stream(0, &stream, 1), OT_ERR_VENC_BUF_EMPTY);
    EXPECT_EQ(ss_mpi_venc_close_fd(0), TD_SUCCESS);
    // Channel 7 was never created, so an error code comes back in place of a descriptor.
    EXPECT_EQ(ss_mpi_venc_get_fd(7), OT_ERR_VENC_UNEXIST);

    ot_video_frame_info frame{};
    frame.video_frame.width = 1280;
    frame.video_frame.height = 720;
    frame.video_frame.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    EXPECT_EQ(ss_mpi_venc_send_frame(0, &frame, 0), OT_ERR_VENC_ILLEGAL_PARAM);  // not the channel's size
    ASSERT_EQ(ss_mpi_venc_stop_chn(0), TD_SUCCESS);
    // Once stopped, the channel reports NOT_PERM rather than the size mismatch.
    EXPECT_EQ(ss_mpi_venc_send_frame(0, &frame, 0), OT_ERR_VENC_NOT_PERM);
    EXPECT_EQ(ss_mpi_venc_destroy_chn(0), TD_SUCCESS);
}

// A B-frame GOP is refused under the baseline H.264 profile and accepted under main.
TEST_F(ModulesTest, VencBaselineProfileRefusesBFrames) {
    start_media();
    ot_venc_chn_attr a = h265_cbr(1280, 720);
    a.venc_attr.type = OT_PT_H264;
    a.venc_attr.profile = OT_VENC_H264_PROFILE_BASELINE;
    a.rc_attr.rc_mode = OT_VENC_RC_MODE_H264_CBR;
    a.gop_attr.gop_mode = OT_VENC_GOP_MODE_BIPRED_B;
    a.gop_attr.bipred_b = {1, 2, 2};
    EXPECT_EQ(ss_mpi_venc_create_chn(0, &a), OT_ERR_VENC_ILLEGAL_PARAM);
    a.venc_attr.profile = OT_VENC_H264_PROFILE_MAIN;
    EXPECT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
}

// Bring-up order is public attributes, device, layer attributes, window attributes, layer, window;
// each step refuses to run early.
TEST_F(ModulesTest, VoDeviceLayerAndWindowOrder) {
    start_media();
    ot_vo_pub_attr pub{0xFF, OT_VO_INTF_HDMI, OT_VO_OUT_1080P60, {}};
    ot_vo_video_layer_attr layer{};
    layer.display_rect = {320, 180, 1280, 720};
    layer.img_size = {1280, 720};
    layer.display_frame_rate = 60;
    layer.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    layer.display_buf_len = 3;
    EXPECT_EQ(ss_mpi_vo_set_video_layer_attr(0, &layer), OT_ERR_VO_NOT_PERM);  // device not enabled
    EXPECT_EQ(ss_mpi_vo_enable(0), OT_ERR_VO_NOT_CONFIG);
    ot_vo_pub_attr user = pub;
    // User timing is refused without its sizes, which stay zeroed here.
    user.intf_sync = OT_VO_OUT_USER;  // user timing without its sizes
    EXPECT_EQ(ss_mpi_vo_set_pub_attr(0, &user), OT_ERR_VO_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_vo_set_pub_attr(0, &pub), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vo_enable(0), TD_SUCCESS);
    ot_vo_video_layer_attr off_screen = layer;
    // 700 + 1280 = 1980 runs past the 1920-pixel width of 1080p output.
    off_screen.display_rect.x = 700;
    EXPECT_EQ(ss_mpi_vo_set_video_layer_attr(0, &off_screen), OT_ERR_VO_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_vo_set_video_layer_attr(0, &layer), TD_SUCCESS);
    // A 722-line window does not fit the layer's 720-line picture.
    ot_vo_chn_attr wnd{0, {0, 0, 1280, 722}, TD_FALSE};
    EXPECT_EQ(ss_mpi_vo_set_chn_attr(0, 0, &wnd), OT_ERR_VO_ILLEGAL_PARAM);  // outside the layer's picture
    wnd.rect.height = 720;
    ASSERT_EQ(ss_mpi_vo_set_chn_attr(0, 0, &wnd), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vo_enable_chn(0, 0), OT_ERR_VO_NOT_PERM);  // layer not enabled
    ASSERT_EQ(ss_mpi_vo_enable_video_layer(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vo_enable_chn(0, 0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vo_disable(0), OT_ERR_VO_NOT_PERM);  // its layer is on
    // Device, layer and window are three objects.
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 3U);
    ASSERT_EQ(ss_mpi_vo_disable_video_layer(0), TD_SUCCESS);  // takes its windows down
    ASSERT_EQ(ss_mpi_vo_disable(0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(ModulesTest, HdmiSteps) {
    ot_hdmi_attr attr{};
    // HDMI needs init before open, and open before its attributes can be read.
    EXPECT_EQ(ss_mpi_hdmi_open(OT_HDMI_ID_0), OT_ERR_HDMI_NOT_READY);
    ASSERT_EQ(ss_mpi_hdmi_init(), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_hdmi_get_attr(OT_HDMI_ID_0, &attr), OT_ERR_HDMI_NOT_PERM);
    EXPECT_EQ(ss_mpi_hdmi_open(OT_HDMI_ID_BUTT), OT_ERR_HDMI_INVALID_DEV_ID);
    ASSERT_EQ(ss_mpi_hdmi_open(OT_HDMI_ID_0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_hdmi_get_attr(OT_HDMI_ID_0, &attr), TD_SUCCESS);
    attr.video_format = static_cast<ot_hdmi_video_format>(38);
    EXPECT_EQ(ss_mpi_hdmi_set_attr(OT_HDMI_ID_0, &attr), OT_ERR_HDMI_ILLEGAL_PARAM);
    attr.video_format = OT_HDMI_VIDEO_FORMAT_720P_60;
    ASSERT_EQ(ss_mpi_hdmi_set_attr(OT_HDMI_ID_0, &attr), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_hdmi_start(OT_HDMI_ID_0), TD_SUCCESS);
    // The media system's exit leaves HDMI alone; deinit closes what is open.
    EXPECT_EQ(ss_mpi_sys_exit(), TD_SUCCESS);
    // The three module objects left by the steps above remain after the media system's exit.
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 3U);
    ASSERT_EQ(ss_mpi_hdmi_deinit(), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(ModulesTest, MediaSystemExitTakesEveryModuleDown) {
    start_media();
    ot_vpss_grp_attr g = test_vpss_grp_attr();
    // A group and an encoder channel make two module objects; the descriptor fetched next adds
    // none.
    ASSERT_EQ(ss_mpi_vpss_create_grp(3, &g), TD_SUCCESS);
    ot_venc_chn_attr a = h265_cbr(1920, 1080);
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    ASSERT_GE(ss_mpi_venc_get_fd(0), 0);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 2U);
    // stop_media takes down both the group and the channel.
    EXPECT_TRUE(stop_media());
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(ModulesTest, IveChecksItsArgumentsAndMemory) {
    // One 640 * 640 * 3 = 1228800-byte block, exactly one 640 x 640 packed three-channel picture.
    start_media({{640 * 640 * 3, 1}});
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 640 * 640 * 3, nullptr);
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(blk);
    ot_svp_img img{};
    img.type = OT_SVP_IMG_TYPE_U8C3_PACKAGE;
    img.width = img.height = 640;
    img.stride[0] = 640;
    img.phys_addr[0] = phys;
    ot_ive_handle h = 0;
    ot_ive_csc_ctrl csc{OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB};
    // A packed picture is no NV21 source.
    EXPECT_EQ(ss_mpi_ive_csc(&h, &img, &img, &csc, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
    // 641 rows need 1230720 bytes, 1920 more than the block holds.
    img.height = 641;  // one row past the block
    EXPECT_EQ(ss_mpi_ive_csc(&h, &img, &img, &csc, TD_TRUE), OT_ERR_IVE_BAD_ADDR);
    // A null source is refused before any other check.
    EXPECT_EQ(ss_mpi_ive_csc(&h, nullptr, &img, &csc, TD_TRUE), OT_ERR_IVE_NULL_PTR);
    td_bool done = TD_FALSE;
    // Querying the handle reports the task as already done.
    EXPECT_EQ(ss_mpi_ive_query(h, &done, TD_TRUE), TD_SUCCESS);
    EXPECT_EQ(done, TD_TRUE);
    // Pins the numeric value of OT_ERR_IVE_BUSY.
    EXPECT_EQ(static_cast<td_u32>(OT_ERR_IVE_BUSY), 0xa01d8041U);
    // The KCF tracker is here (kcf_test.cpp).
    td_u32 size = 0;
    EXPECT_EQ(ss_mpi_ive_kcf_get_mem_size(1, &size), TD_SUCCESS);
    EXPECT_GT(size, 0U);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
}
