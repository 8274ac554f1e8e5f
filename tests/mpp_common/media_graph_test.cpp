// The media graph as the pipeline builds it at start-up and takes it down at
// shut-down, through the set-up layer and the SDK calls it makes beside it:
// every step is accepted and nothing is left behind.
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

// Fixture for both graph tests; its TearDown clears the decoder low-delay flag that start_system
// turns on.
class MediaGraphTest : public MpiTest {
protected:
    void TearDown() override {
        // The flag set by start_system is read back through sample_comm_vdec_get_lowdelay_en in
        // start_vdec, so clearing it keeps a later test from starting its decoder channels with
        // low delay on.
        sample_comm_vdec_set_lowdelay_en(TD_FALSE);
        MpiTest::TearDown();
    }
};

namespace {

// Addresses for the binds: device 0, channel 0 of each module.
constexpr ot_mpp_chn kVdec{OT_ID_VDEC, 0, 0};
constexpr ot_mpp_chn kVpss{OT_ID_VPSS, 0, 0};
constexpr ot_mpp_chn kVenc{OT_ID_VENC, 0, 0};
constexpr ot_mpp_chn kVo{OT_ID_VO, 0, 0};

// Brings up the media system with one common pool, selects offline VI and VPSS, turns the
// low-delay flag on, fills vdec_attr and makes the decoder pools from it. A failed ASSERT returns
// from this helper only, and the test body goes on with its next step.
void start_system(sample_vdec_attr* vdec_attr) {
    ot_vb_cfg cfg{};
    cfg.max_pool_cnt = 256;
    // 3110400 bytes is one 4:2:0 picture at 1920 x 1080: 1920 * 1080 = 2073600 luma bytes plus
    // half as much chroma.
    cfg.common_pool[0].blk_size = 3110400;
    cfg.common_pool[0].blk_cnt = 64;
    ASSERT_EQ(sample_comm_sys_init_with_vb_supplement(&cfg, 0x10), TD_SUCCESS);
    ASSERT_EQ(sample_comm_vi_set_vi_vpss_mode(OT_VI_OFFLINE_VPSS_OFFLINE, OT_VI_VIDEO_MODE_NORM), TD_SUCCESS);
    // Must come before start_vdec, which copies this flag into the channel parameters.
    sample_comm_vdec_set_lowdelay_en(TD_TRUE);
    vdec_attr->mode = OT_VDEC_SEND_MODE_COMPAT;
    vdec_attr->frame_buf_cnt = 5;
    vdec_attr->display_frame_num = 2;
    vdec_attr->sample_vdec_video = {OT_VIDEO_DEC_MODE_IP, 2, OT_DATA_BIT_WIDTH_8};
    // Uses the fields set just above, so they are filled before this call.
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, vdec_attr, 128), TD_SUCCESS);
}

// Starts VPSS group 0 for pictures up to 1920 x 1080 with only channel 0 enabled, sized width x
// height, uncompressed, with depth 1, then turns on low delay for that channel.
void start_vpss(td_u32 width, td_u32 height) {
    ot_vpss_grp_attr grp{};
    sample_comm_vpss_get_default_grp_attr(&grp);
    grp.max_width = 1920;
    grp.max_height = 1080;
    ot_vpss_chn_attr chn[4]{};
    // All four channel attributes get defaults because the whole array of 4 is handed to
    // sample_common_vpss_start, including the disabled channels.
    for (auto& c : chn) sample_comm_vpss_get_default_chn_attr(&c);
    chn[0].width = width;
    chn[0].height = height;
    chn[0].depth = 1;
    chn[0].compress_mode = OT_COMPRESS_MODE_NONE;
    td_bool enable[4] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    ASSERT_EQ(sample_common_vpss_start(0, enable, &grp, chn, 4), TD_SUCCESS);
    ot_low_delay_info ld{};
    ASSERT_EQ(ss_mpi_vpss_get_low_delay_attr(0, 0, &ld), TD_SUCCESS);
    ld = {TD_TRUE, 300, TD_FALSE};
    ASSERT_EQ(ss_mpi_vpss_set_low_delay_attr(0, 0, &ld), TD_SUCCESS);
}

// Sets module parameters for both codecs, then creates encoder channel 0 for the payload type at
// the named size with CBR and a normal-P GOP, closes re-encoding and starts picture reception.
void start_venc(ot_payload_type type, ot_pic_size pic_size) {
    for (ot_venc_mod_type t : {OT_VENC_MOD_H265, OT_VENC_MOD_H264}) {
        ot_venc_mod_param mod{};
        mod.mod_type = t;
        // Read-modify-write: the get keeps every module parameter other than the two written
        // below.
        ASSERT_EQ(ss_mpi_venc_get_mod_param(&mod), TD_SUCCESS);
        mod.h265_mod_param.one_stream_buf = 1;
        mod.h265_mod_param.mini_buf_mode = 0;
        ASSERT_EQ(ss_mpi_venc_set_mod_param(&mod), TD_SUCCESS);
    }
    ot_size size{};
    ASSERT_EQ(sample_comm_sys_get_pic_size(pic_size, &size), TD_SUCCESS);
    ot_venc_chn_attr attr{};
    attr.venc_attr.type = type;
    attr.venc_attr.max_pic_width = attr.venc_attr.pic_width = size.width;
    attr.venc_attr.max_pic_height = attr.venc_attr.pic_height = size.height;
    // Three quarters of the luma area rounded up to a multiple of 64: 1920 x 1080 gives 1555200
    // and 640 x 512 gives 245760, both already multiples of 64.
    attr.venc_attr.buf_size = (size.width * size.height * 3 / 4 + 63) / 64 * 64;
    attr.venc_attr.is_by_frame = TD_TRUE;
    attr.venc_attr.h264_attr = {0, 100};
    // The rate-control mode follows the payload type; the CBR values are written through h264_cbr
    // for either type.
    attr.rc_attr.rc_mode = type == OT_PT_H264 ? OT_VENC_RC_MODE_H264_CBR : OT_VENC_RC_MODE_H265_CBR;
    attr.rc_attr.h264_cbr = {30, 1, 30, 30, 1536};
    ot_venc_gop_attr gop{};
    gop.normal_p.ip_qp_delta = 2;
    ASSERT_EQ(sample_comm_venc_set_gop_attr(type, &attr, &gop), TD_SUCCESS);
    // Created only after the GOP attributes have gone into attr, since attr is what the channel is
    // made from.
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &attr), TD_SUCCESS);
    ASSERT_EQ(sample_comm_venc_close_reencode(0), TD_SUCCESS);
    ot_venc_start_param start{-1};
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(0, &start), TD_SUCCESS);
}

// Lets the decoder take its pools from the module, creates decoder channel 0 from vdec_attr,
// adjusts its channel parameters and starts stream reception, with module parameters set before
// the channel exists.
void start_vdec(const sample_vdec_attr& vdec_attr) {
    ot_vdec_mod_param mod{};
    ASSERT_EQ(ss_mpi_vdec_get_mod_param(&mod), TD_SUCCESS);
    mod.vb_src = OT_VB_SRC_MOD;
    ASSERT_EQ(ss_mpi_vdec_set_mod_param(&mod), TD_SUCCESS);
    ot_vdec_chn_attr attr{};
    ASSERT_EQ(sample_comm_vdec_config_attr(&attr, &vdec_attr), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_create_chn(0, &attr), TD_SUCCESS);
    ot_vdec_chn_param param{};
    // Read-modify-write, so fields not set below keep the values the channel was created with.
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &param), TD_SUCCESS);
    param.video_param.dec_mode = vdec_attr.sample_vdec_video.dec_mode;
    param.video_param.out_order = OT_VIDEO_OUT_ORDER_DEC;
    param.video_param.compress_mode = OT_COMPRESS_MODE_NONE;
    param.video_param.video_format = OT_VIDEO_FORMAT_LINEAR;
    // Reads the flag start_system set, which is why start_system must run first.
    param.video_param.low_delay_en = sample_comm_vdec_get_lowdelay_en();
    param.display_frame_num = vdec_attr.display_frame_num;
    ASSERT_EQ(ss_mpi_vdec_set_chn_param(0, &param), TD_SUCCESS);
    ASSERT_EQ(sample_comm_config_ldy_attr(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_start_recv_stream(0), TD_SUCCESS);
}

// Output settings for one 1080p60 HDMI screen with a single window showing a width x height
// picture centred on it.
mpp_vo_config_t vo_config(td_u32 width, td_u32 height) {
    mpp_vo_config_t c{};
    c.vo_intf_type = OT_VO_INTF_HDMI;
    c.intf_sync = OT_VO_OUT_1080P60;
    c.pic_size = PIC_1080P;
    c.bg_color = 0xFF;
    c.pix_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    // Centring assumes the picture fits 1920 x 1080; for 640 x 512 it gives x = (1920 - 640) / 2 =
    // 640 and y = (1080 - 512) / 2 = 284, the values the size-change test reads back.
    c.disp_rect = {static_cast<td_s32>((1920 - width) / 2), static_cast<td_s32>((1080 - height) / 2), width, height};
    c.image_size = {width, height};
    c.dis_buf_len = 3;
    c.vo_mode = VO_MODE_1MUX;
    return c;
}

}  // namespace

// Each bind is made only after both of its ends have started; the graph is then taken down in
// reverse and every leak counter must read zero.
TEST_F(MediaGraphTest, StartUpAndShutDown) {
    sample_vdec_attr vdec_attr{};
    vdec_attr.type = OT_PT_H265;
    vdec_attr.width = 1920;
    vdec_attr.height = 1080;
    start_system(&vdec_attr);
    start_vpss(1920, 1080);
    start_venc(OT_PT_H265, PIC_1080P);
    ASSERT_EQ(ss_mpi_sys_bind(&kVpss, &kVenc), TD_SUCCESS);
    start_vdec(vdec_attr);
    ASSERT_EQ(ss_mpi_sys_bind(&kVdec, &kVpss), TD_SUCCESS);
    mpp_vo_config_t vo = vo_config(1920, 1080);
    ASSERT_EQ(sample_comm_vo_start_vo(&vo), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_bind(&kVpss, &kVo), TD_SUCCESS);
    // The counter counts live binds: exactly the three made above.
    EXPECT_EQ(ss_mpi_test::leaks().binds, 3U);

    // The AI switch hands the encoder over and back.
    ASSERT_EQ(sample_comm_vpss_un_bind_venc(0, 0, 0), TD_SUCCESS);
    // Binding back must succeed, which shows the unbind freed the encoder's input.
    ASSERT_EQ(sample_comm_vpss_bind_venc(0, 0, 0), TD_SUCCESS);

    // Shut-down order.
    ASSERT_EQ(ss_mpi_sys_unbind(&kVpss, &kVo), TD_SUCCESS);
    // The output is stopped only after its link is unbound; each link below is likewise unbound
    // before its ends stop.
    ASSERT_EQ(sample_comm_vo_stop_vo(&vo), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_unbind(&kVdec, &kVpss), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_destroy_chn(0), TD_SUCCESS);
    // The VPSS to VENC link goes before sample_comm_venc_stop removes the encoder.
    ASSERT_EQ(sample_comm_vpss_un_bind_venc(0, 0, 0), TD_SUCCESS);
    ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);
    td_bool enable[4] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    ASSERT_EQ(sample_common_vpss_stop(0, enable, 4), TD_SUCCESS);
    // Media system exit comes after every module is down, then the decoder's module pool, then the
    // pools themselves.
    ASSERT_EQ(ss_mpi_sys_exit(), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_exit(), TD_SUCCESS);
    auto l = ss_mpi_test::leaks();
    // The sum is zero only if every counter is zero.
    EXPECT_EQ(l.vb_blocks_held + l.vb_pools + l.mmz_blocks + l.mappings + l.binds + l.module_objects, 0U);
}

// No binds are made here: the encoder, scaler channel and output are resized for a smaller
// picture, then the decoder and encoder codecs change, and stop_media ends the test.
TEST_F(MediaGraphTest, SizeChangeAndCodecSwitch) {
    sample_vdec_attr vdec_attr{};
    vdec_attr.type = OT_PT_H265;
    vdec_attr.width = 1920;
    vdec_attr.height = 1080;
    start_system(&vdec_attr);
    start_vpss(1920, 1080);
    start_venc(OT_PT_H265, PIC_1080P);
    start_vdec(vdec_attr);
    mpp_vo_config_t vo = vo_config(1920, 1080);
    ASSERT_EQ(sample_comm_vo_start_vo(&vo), TD_SUCCESS);

    // A 640-wide camera: encoder and scaler channel at 640 x 512, the picture
    // centred on the screen.
    ASSERT_EQ(sample_comm_vo_stop_vo(&vo), TD_SUCCESS);
    // The encoder is stopped and created again at the new size, while VPSS channel 0 is resized in
    // place.
    ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);
    start_venc(OT_PT_H265, PIC_640X512);
    ot_vpss_chn_attr chn{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_attr(0, 0, &chn), TD_SUCCESS);
    chn.width = 640;
    chn.height = 512;
    // Read-modify-write: only width and height change.
    ASSERT_EQ(ss_mpi_vpss_set_chn_attr(0, 0, &chn), TD_SUCCESS);
    vo = vo_config(640, 512);
    ASSERT_EQ(sample_comm_vo_start_vo(&vo), TD_SUCCESS);
    ot_vo_video_layer_attr layer{};
    ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
    // 640 = (1920 - 640) / 2 and 284 = (1080 - 512) / 2, as vo_config centres the picture.
    EXPECT_EQ(layer.display_rect.x, 640);
    EXPECT_EQ(layer.display_rect.y, 284);

    // The camera switches to H.264: the decoder's payload type changes in
    // place, the encoder is made again.
    ot_vdec_chn_attr attr{};
    ot_vdec_chn_param param{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_attr(0, &attr), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &param), TD_SUCCESS);
    // Both structures carry the payload type, so each is changed before being written back.
    attr.type = param.type = OT_PT_H264;
    // Reception is stopped around the two writes and started again after them.
    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_set_chn_attr(0, &attr), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_set_chn_param(0, &param), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_start_recv_stream(0), TD_SUCCESS);
    ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);
    // The encoder is stopped and created again as H.264 at the same 640 x 512 size.
    start_venc(OT_PT_H264, PIC_640X512);

    ASSERT_EQ(sample_comm_vo_stop_vo(&vo), TD_SUCCESS);
    EXPECT_TRUE(stop_media());
}
