// Decoding (VDEC) into the scaler (VPSS): real H.264 and H.265 clips made
// by ffmpeg, fed access unit by access unit as the stream feeder does.
#include "platform/mpi/engines_fixture.h"
#include "platform/mpi/src/mpi_core.h"

#include <atomic>

namespace {

class DecodeScaleTest : public EnginesTest, public ::testing::WithParamInterface<ot_payload_type> {};

const ot_mpp_chn kVdec{OT_ID_VDEC, 0, 0};
const ot_mpp_chn kVpss{OT_ID_VPSS, 0, 0};

// Takes the next kept frame of VPSS group 0 channel 0 as a picture.
bool take_picture(clips::nv21* pic, ot_video_frame_info* info = nullptr, td_s32 milli_sec = EnginesTest::kWait) {
    ot_video_frame_info f{};
    if (ss_mpi_vpss_get_chn_frame(0, 0, &f, milli_sec) != TD_SUCCESS) return false;
    *pic = clips::from_frame(f.video_frame);
    if (info != nullptr) *info = f;
    return ss_mpi_vpss_release_chn_frame(0, 0, &f) == TD_SUCCESS;
}

}  // namespace

// Every access unit gives one NV21 picture of the channel's size, carrying
// the time stamp it was sent with, and it matches ffmpeg's own decoding and
// scaling of the same clip (a swapped U and V would show in the chroma).
TEST_P(DecodeScaleTest, ClipDecodesIntoScaledNv21LikeFfmpeg) {
    const ot_payload_type type = GetParam();
    clips::scratch_dir dir;
    const std::string clip = dir.path("clip.es");
    const std::string ref = dir.path("ref.nv21");
    constexpr int kFrames = 20;
    ASSERT_TRUE(clips::make_clip(type, 640, 360, kFrames, 10, clip));
    ASSERT_TRUE(clips::reference_scaled(clip, 320, 180, ref));
    const auto aus = clips::access_units(clips::read_file(clip), type);
    const auto want = clips::split_raw(clips::read_file(ref), 320, 180);
    ASSERT_EQ(aus.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kFrames));

    start_decode_graph(type, 640, 360, 5, 320, 180, 2);

    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(send_au(0, aus[i], 1000 + i), TD_SUCCESS) << "access unit " << i;
        clips::nv21 got;
        ot_video_frame_info info{};
        ASSERT_TRUE(take_picture(&got, &info)) << "access unit " << i;
        EXPECT_EQ(info.video_frame.width, 320U);
        EXPECT_EQ(info.video_frame.height, 180U);
        EXPECT_EQ(info.video_frame.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
        EXPECT_EQ(info.video_frame.pts, 1000U + i);
        EXPECT_GE(clips::picture_psnr(got, want[i]), 35.0) << "picture " << i;
    }
    clips::nv21 extra;
    EXPECT_FALSE(take_picture(&extra, nullptr, 50));  // one picture per access unit, no more

    ASSERT_EQ(ss_mpi_sys_unbind(&kVdec, &kVpss), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_destroy_chn(0), TD_SUCCESS);
    stop_vpss(0, 0);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
    EXPECT_TRUE(stop_media());
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodeScaleTest, ::testing::Values(OT_PT_H264, OT_PT_H265),
                         [](const auto& info) { return info.param == OT_PT_H264 ? "H264" : "H265"; });

TEST_F(EnginesTest, ForeignOrBrokenDataGivesNoPictureAndNoError) {
    const auto hevc = clip_units(OT_PT_H265, 320, 240, 4, 2);
    ASSERT_EQ(hevc.size(), 4U);
    start_decode_graph(OT_PT_H264, 320, 240, 3, 320, 240, 2);

    clips::bytes noise(4000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<td_u8>((i * 7919U) >> 3);
    const clips::bytes truncated_sps = {0, 0, 0, 1, 0x67, 0x64};
    for (const auto& au : hevc) EXPECT_EQ(send_au(0, au, 1), TD_SUCCESS);
    EXPECT_EQ(send_au(0, noise, 2), TD_SUCCESS);
    EXPECT_EQ(send_au(0, truncated_sps, 3), TD_SUCCESS);
    clips::nv21 pic;
    EXPECT_FALSE(take_picture(&pic, nullptr, 200));
}

// The payload type changes only while the channel does not receive; after
// a stop, new attributes and a start, the other codec decodes.
TEST_F(EnginesTest, PayloadChangeOnlyWhileStopped) {
    const auto hevc = clip_units(OT_PT_H265, 320, 240, 3, 3);
    ASSERT_EQ(hevc.size(), 3U);
    start_decode_graph(OT_PT_H264, 320, 240, 3, 320, 240, 4);

    ot_vdec_chn_attr attr{};
    ot_vdec_chn_param param{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_attr(0, &attr), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &param), TD_SUCCESS);
    attr.type = param.type = OT_PT_H265;
    EXPECT_EQ(ss_mpi_vdec_set_chn_attr(0, &attr), OT_ERR_VDEC_NOT_PERM);
    EXPECT_EQ(ss_mpi_vdec_set_chn_param(0, &param), OT_ERR_VDEC_NOT_PERM);

    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    EXPECT_EQ(send_au(0, hevc[0], 1), OT_ERR_VDEC_NOT_PERM);  // stopped: refused
    ASSERT_EQ(ss_mpi_vdec_set_chn_attr(0, &attr), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_set_chn_param(0, &param), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_start_recv_stream(0), TD_SUCCESS);
    for (const auto& au : hevc) ASSERT_EQ(send_au(0, au, 1), TD_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        clips::nv21 pic;
        EXPECT_TRUE(take_picture(&pic)) << i;
    }
}

TEST_F(EnginesTest, PictureLargerThanTheChannelIsRefused) {
    const auto aus = clip_units(OT_PT_H264, 640, 360, 2, 2);
    ASSERT_EQ(aus.size(), 2U);
    start_decode_graph(OT_PT_H264, 320, 240, 3, 320, 240, 2);
    for (const auto& au : aus) EXPECT_EQ(send_au(0, au, 1), OT_ERR_VDEC_ILLEGAL_PARAM);
    clips::nv21 pic;
    EXPECT_FALSE(take_picture(&pic, nullptr, 100));
}

// With nothing bound the decoder's buffers come straight back: it never
// runs out of them, whatever the time-out.
TEST_F(EnginesTest, UnboundDecoderNeverStalls) {
    const auto aus = clip_units(OT_PT_H264, 320, 240, 12, 6);
    ASSERT_EQ(aus.size(), 12U);
    start_engines(4096, 1, 320, 240, 1);
    start_vdec(0, OT_PT_H264, 320, 240, 1);
    for (const auto& au : aus) EXPECT_EQ(send_au(0, au, 1, 0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
}

// When every frame buffer is held downstream (here by the screen, which
// keeps the newest frame), a send waits its time-out and is refused; once a
// buffer is back it goes through.
TEST_F(EnginesTest, SendIsRefusedWhenNoFrameBufferFreesInTime) {
    const auto aus = clip_units(OT_PT_H264, 320, 240, 3, 3);
    ASSERT_EQ(aus.size(), 3U);
    start_engines(4096, 1, 320, 240, 1);
    start_vdec(0, OT_PT_H264, 320, 240, 1);
    start_screen({0, 0, 320, 240}, {320, 240});
    const ot_mpp_chn vo{OT_ID_VO, 0, 0};
    ASSERT_EQ(ss_mpi_sys_bind(&kVdec, &vo), TD_SUCCESS);

    ASSERT_EQ(send_au(0, aus[0], 1), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::vo_frame_count(0, 0), 1U);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send_au(0, aus[1], 2, 20), OT_ERR_VDEC_NO_BUF);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    ASSERT_EQ(ss_mpi_vo_disable_chn(0, 0), TD_SUCCESS);  // the screen lets go of its frame
    EXPECT_EQ(send_au(0, aus[1], 2, 20), TD_SUCCESS);
}

// A channel keeps its newest `depth` frames: older ones are dropped, each
// frame is given back once, and its size follows the attributes set while
// it runs.
TEST_F(EnginesTest, UserQueueKeepsTheNewestFramesAndResizesInPlace) {
    start_engines(nv21_size(320, 240), 12);
    start_vpss(0, 0, 160, 120, 2);
    ot_vb_blk in = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(320, 240), nullptr);
    ASSERT_NE(in, OT_VB_INVALID_HANDLE);
    for (td_u64 pts = 1; pts <= 5; ++pts) {
        ot_video_frame_info f = frame_in(in, 320, 240, nullptr, pts);
        ASSERT_EQ(ss_mpi_vpss_send_frame(0, &f, kWait), TD_SUCCESS);
    }
    ASSERT_EQ(ss_mpi_vb_release_blk(in), TD_SUCCESS);
    // The group lets go of an input once its outputs are out.
    ASSERT_TRUE(eventually([&] { return ss_mpi_core::vb_ref_count(in) == 0; }));
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 2U);  // the two kept frames
    ot_video_frame_info a{}, b{}, none{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &a, 0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &b, 0), TD_SUCCESS);
    EXPECT_EQ(a.video_frame.pts, 4U);
    EXPECT_EQ(b.video_frame.pts, 5U);
    EXPECT_EQ(a.video_frame.width, 160U);
    EXPECT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &none, 0), OT_ERR_VPSS_BUF_EMPTY);
    // Frames are writable in place.
    static_cast<td_u8*>(a.video_frame.virt_addr[0])[0] = 0xAB;
    EXPECT_EQ(ss_mpi_vpss_release_chn_frame(0, 0, &a), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vpss_release_chn_frame(0, 0, &a), OT_ERR_VPSS_ILLEGAL_PARAM);  // twice
    EXPECT_EQ(ss_mpi_vpss_release_chn_frame(0, 0, &b), TD_SUCCESS);

    ot_vpss_chn_attr c = vpss_chn_attr(64, 64, 2);
    ASSERT_EQ(ss_mpi_vpss_set_chn_attr(0, 0, &c), TD_SUCCESS);
    in = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(320, 240), nullptr);
    ot_video_frame_info f = frame_in(in, 320, 240, nullptr, 6);
    ASSERT_EQ(ss_mpi_vpss_send_frame(0, &f, kWait), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_release_blk(in), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &a, kWait), TD_SUCCESS);
    EXPECT_EQ(a.video_frame.width, 64U);
    EXPECT_EQ(a.video_frame.height, 64U);
    EXPECT_EQ(ss_mpi_vpss_release_chn_frame(0, 0, &a), TD_SUCCESS);
    stop_vpss(0, 0);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
}

// The camera's codec switch runs while the feeder keeps sending: sends meet
// a stopped channel (refused) or a running one (taken), never anything else,
// and the decoder follows each switch.
TEST_F(EnginesTest, PayloadSwitchWhileTheFeederSends) {
    const auto h264 = clip_units(OT_PT_H264, 320, 240, 6, 3);
    const auto h265 = clip_units(OT_PT_H265, 320, 240, 6, 3);
    ASSERT_EQ(h264.size(), 6U);
    ASSERT_EQ(h265.size(), 6U);
    start_decode_graph(OT_PT_H264, 320, 240, 5, 320, 240, 1);
    std::atomic<ot_payload_type> sending{OT_PT_H264};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread feeder([&] {
        for (std::size_t i = 0; !stop; ++i) {
            const auto& aus = sending == OT_PT_H264 ? h264 : h265;
            td_s32 r = send_au(0, aus[i % aus.size()], i, 10);
            if (r != TD_SUCCESS && r != OT_ERR_VDEC_NOT_PERM && r != OT_ERR_VDEC_NO_BUF) ++unexpected;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int k = 0; k < 6; ++k) {
        const ot_payload_type next = k % 2 == 0 ? OT_PT_H265 : OT_PT_H264;
        ot_vdec_chn_attr attr{};
        ot_vdec_chn_param param{};
        ASSERT_EQ(ss_mpi_vdec_get_chn_attr(0, &attr), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &param), TD_SUCCESS);
        attr.type = param.type = next;
        ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vdec_set_chn_attr(0, &attr), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vdec_set_chn_param(0, &param), TD_SUCCESS);
        sending = next;
        ASSERT_EQ(ss_mpi_vdec_start_recv_stream(0), TD_SUCCESS);
        // Pictures of the new codec come out.
        ot_video_frame_info f{};
        ASSERT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &f, kWait), TD_SUCCESS) << k;
        EXPECT_EQ(ss_mpi_vpss_release_chn_frame(0, 0, &f), TD_SUCCESS);
    }
    stop = true;
    feeder.join();
    EXPECT_EQ(unexpected, 0);
    ASSERT_EQ(ss_mpi_vdec_stop_recv_stream(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_destroy_chn(0), TD_SUCCESS);
}
