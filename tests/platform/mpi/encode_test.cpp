// Encoding (VENC): pictures in, packs out, decoded again with libavcodec;
// the pollable descriptor, the stream buffer, refusals and binds.
#include <poll.h>
#include <unistd.h>

#include "platform/mpi/engines_fixture.h"

namespace {

constexpr td_u32 kW = 320;
constexpr td_u32 kH = 240;

class EncodeTest : public EnginesTest, public ::testing::WithParamInterface<ot_payload_type> {
protected:
    // Blocks for scaled frames and a one-block pool of larger blocks for the
    // pictures, so a block the encoder still reads cannot be taken again.
    static constexpr td_u64 kPictureBlock = kW * kH * 2;
    void SetUp() override {
        EnginesTest::SetUp();
        ot_vb_cfg cfg{};
        cfg.max_pool_cnt = 4;
        cfg.common_pool[0] = {nv21_size(kW, kH), 8, OT_VB_REMAP_MODE_NONE, ""};
        cfg.common_pool[1] = {kPictureBlock, 1, OT_VB_REMAP_MODE_NONE, ""};
        ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vb_init(), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_sys_init(), TD_SUCCESS);
    }

    // The picture block, once nobody holds it.
    static ot_vb_blk picture_block() {
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        eventually([&] {
            blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, kPictureBlock, nullptr);
            return blk != OT_VB_INVALID_HANDLE;
        });
        return blk;
    }

    // Sends a picture the way the AI engine does: send, then release at once.
    static td_s32 send_picture(ot_venc_chn chn, const clips::nv21& pic, td_u64 pts) {
        ot_vb_blk blk = picture_block();
        if (blk == OT_VB_INVALID_HANDLE) return TD_FAILURE;
        ot_video_frame_info f = frame_in(blk, kW, kH, &pic, pts);
        td_s32 r = ss_mpi_venc_send_frame(chn, &f, 0);
        ss_mpi_vb_release_blk(blk);
        return r;
    }

    // The encoding branch of the media graph: scaler group 0 channel 0
    // (keeping one frame) bound to encoder channel 0.
    static void start_encode_branch(ot_payload_type type) {
        start_vpss(0, 0, kW, kH, 1);
        start_venc(0, venc_attr(type, kW, kH, 1536, 30));
        const ot_mpp_chn vpss{OT_ID_VPSS, 0, 0};
        const ot_mpp_chn venc{OT_ID_VENC, 0, 0};
        ASSERT_EQ(ss_mpi_sys_bind(&vpss, &venc), TD_SUCCESS);
    }

    static std::vector<clips::nv21> source(clips::scratch_dir& dir, int frames) {
        if (!clips::make_raw(kW, kH, frames, dir.path("src.nv21"))) return {};
        return clips::split_raw(clips::read_file(dir.path("src.nv21")), kW, kH);
    }
};

bool readable(int fd) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace

// Pictures through the encoder decode back close to the source; every IDR
// carries its parameter sets (VPS too for H.265) and every key frame is an
// IDR; a frame's packs are its NAL units, as query_status announced. Right
// after each send the picture's block is taken and scribbled over as soon
// as it is free: the encoder must have read it before letting it go.
TEST_P(EncodeTest, EncodesDecodableStreamWithParameterSetsAtEveryIdr) {
    const ot_payload_type type = GetParam();
    clips::scratch_dir dir;
    constexpr int kFrames = 30;
    const auto src = source(dir, kFrames);
    ASSERT_EQ(src.size(), static_cast<std::size_t>(kFrames));
    start_venc(0, venc_attr(type, kW, kH, 2048, 10));

    std::vector<clips::bytes> stream;
    int idrs = 0;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(send_picture(0, src[i], 100 + i), TD_SUCCESS) << i;
        ot_vb_blk scribble = picture_block();
        ASSERT_NE(scribble, OT_VB_INVALID_HANDLE);
        ot_video_frame_info garbage = frame_in(scribble, kW, kH, &src[(i + 15) % kFrames], 0);
        (void)garbage;
        ASSERT_EQ(ss_mpi_vb_release_blk(scribble), TD_SUCCESS);

        ot_venc_chn_status st{};
        ASSERT_TRUE(eventually([&] { return ss_mpi_venc_query_status(0, &st) == TD_SUCCESS && st.cur_packs > 0; }));
        encoded e;
        ASSERT_TRUE(take_stream(0, &e, 0)) << i;
        EXPECT_EQ(e.packs, st.cur_packs);
        EXPECT_EQ(e.pts, 100U + i);
        EXPECT_EQ(clips::nal_types(e.data.data(), e.data.size(), type), e.types);
        const bool idr = std::any_of(e.types.begin(), e.types.end(), [&](int t) { return clips::is_idr(t, type); });
        EXPECT_EQ(idr, i % 10 == 0) << i;
        if (idr) {
            ++idrs;
            std::vector<int> sets = type == OT_PT_H264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
            for (int t : sets) EXPECT_NE(std::find(e.types.begin(), e.types.end(), t), e.types.end()) << i;
        }
        if (type == OT_PT_H265) {
            EXPECT_EQ(std::count(e.types.begin(), e.types.end(), 21), 0) << "a CRA picture in frame " << i;
        }
        stream.push_back(std::move(e.data));
    }
    EXPECT_EQ(idrs, 3);
    const auto back = clips::decode(stream, type);
    ASSERT_EQ(back.size(), src.size());
    for (int i = 0; i < kFrames; ++i) EXPECT_GE(clips::picture_psnr(back[i], src[i]), 30.0) << i;
    stop_venc(0);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
    EXPECT_TRUE(stop_media());
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodeTest, ::testing::Values(OT_PT_H264, OT_PT_H265),
                         [](const auto& info) { return info.param == OT_PT_H264 ? "H264" : "H265"; });

TEST_F(EncodeTest, DescriptorIsReadableExactlyWhileAFrameIsReady) {
    clips::scratch_dir dir;
    const auto src = source(dir, 2);
    ASSERT_EQ(src.size(), 2U);
    start_venc(0, venc_attr(OT_PT_H264, kW, kH, 1536, 30));
    int fd = ss_mpi_venc_get_fd(0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(send_picture(0, src[0], 1), TD_SUCCESS);
    ASSERT_EQ(send_picture(0, src[1], 2), TD_SUCCESS);
    ot_venc_chn_status st{};
    ASSERT_TRUE(eventually([&] { return ss_mpi_venc_query_status(0, &st) == TD_SUCCESS && st.left_stream_frames == 2; }));
    EXPECT_TRUE(readable(fd));
    // A reader that empties the descriptor itself does not lose the wake-up
    // of the frame still ready after it takes one.
    td_u64 counter = 0;
    ASSERT_EQ(::read(fd, &counter, sizeof counter), static_cast<ssize_t>(sizeof counter));

    encoded first;
    ASSERT_TRUE(take_stream(0, &first, 0));
    EXPECT_EQ(first.pts, 1U);
    EXPECT_TRUE(readable(fd));  // the second is still ready
    // A new descriptor of a channel with a frame ready is readable at once.
    ASSERT_EQ(ss_mpi_venc_close_fd(0), TD_SUCCESS);
    fd = ss_mpi_venc_get_fd(0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd));

    // Taken but not released: no longer ready.
    ot_venc_pack packs[16]{};
    ot_venc_stream stream{packs, 16, 0};
    ASSERT_EQ(ss_mpi_venc_get_stream(0, &stream, 0), TD_SUCCESS);
    EXPECT_EQ(packs[0].pts, 2U);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(ss_mpi_venc_get_stream(0, &stream, 10), OT_ERR_VENC_BUF_EMPTY);
    ASSERT_EQ(ss_mpi_venc_query_status(0, &st), TD_SUCCESS);
    EXPECT_EQ(st.cur_packs, 0U);
    EXPECT_EQ(ss_mpi_venc_release_stream(0, &stream), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_venc_release_stream(0, &stream), OT_ERR_VENC_ILLEGAL_PARAM);  // twice
    EXPECT_EQ(ss_mpi_venc_close_fd(0), TD_SUCCESS);
    stop_venc(0);
}

TEST_F(EncodeTest, SendFrameRefusals) {
    clips::scratch_dir dir;
    const auto src = source(dir, 1);
    ASSERT_EQ(src.size(), 1U);
    EXPECT_EQ(send_picture(0, src[0], 1), OT_ERR_VENC_UNEXIST);
    ot_venc_chn_attr a = venc_attr(OT_PT_H265, kW, kH, 1536, 30);
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    EXPECT_EQ(send_picture(0, src[0], 1), OT_ERR_VENC_NOT_PERM);  // created, not receiving
    ot_venc_start_param start{-1};
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(0, &start), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_venc_stop_chn(0), TD_SUCCESS);
    EXPECT_EQ(send_picture(0, src[0], 1), OT_ERR_VENC_NOT_PERM);  // stopped
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(0, &start), TD_SUCCESS);

    ot_vb_blk blk = picture_block();
    ot_video_frame_info f = frame_in(blk, kW, kH, &src[0], 1);
    f.video_frame.width = kW - 2;  // not the channel's size
    EXPECT_EQ(ss_mpi_venc_send_frame(0, &f, 0), OT_ERR_VENC_ILLEGAL_PARAM);
    f.video_frame.width = kW;
    // Memory that no reference keeps alive (MMZ) is not taken.
    td_phys_addr_t phys = 0;
    td_void* virt = nullptr;
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, static_cast<td_u32>(nv21_size(kW, kH))),
              TD_SUCCESS);
    ot_video_frame_info mmz = f;
    mmz.video_frame.phys_addr[1] = phys + (f.video_frame.phys_addr[1] - f.video_frame.phys_addr[0]);
    mmz.video_frame.phys_addr[0] = phys;
    EXPECT_EQ(ss_mpi_venc_send_frame(0, &mmz, 0), OT_ERR_VENC_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_sys_mmz_free(phys, virt), TD_SUCCESS);
    // The input holds a few pictures; a burst faster than the encoder finds
    // it full, and the call never waits.
    int full = 0;
    for (int i = 0; i < 40; ++i) full += ss_mpi_venc_send_frame(0, &f, -1) == OT_ERR_VENC_BUF_FULL ? 1 : 0;
    EXPECT_GT(full, 0);
    ASSERT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    stop_venc(0);
}

// A reader that falls behind fills the stream buffer: new frames are
// dropped (what is held never exceeds it), and the first frame kept after
// the reader catches up is an IDR with its parameter sets.
TEST_F(EncodeTest, FullStreamBufferDropsNewFramesAndResumesWithAnIdr) {
    clips::scratch_dir dir;
    constexpr int kFrames = 20;
    const auto src = source(dir, kFrames);
    ASSERT_EQ(src.size(), static_cast<std::size_t>(kFrames));
    ot_venc_chn_attr a = venc_attr(OT_PT_H264, kW, kH, 4096, 100);
    a.venc_attr.buf_size = 40000;
    start_venc(0, a);
    ot_venc_chn_status st{};
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(send_picture(0, src[i], i), TD_SUCCESS);
        ASSERT_TRUE(eventually([&] { return ss_mpi_venc_query_status(0, &st) == TD_SUCCESS && st.left_pics == 0; }));
    }
    // The last picture is taken; let its frame land (or be dropped).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(ss_mpi_venc_query_status(0, &st), TD_SUCCESS);
    EXPECT_LT(st.left_stream_frames, static_cast<td_u32>(kFrames));
    EXPECT_LE(st.left_stream_bytes, a.venc_attr.buf_size);
    std::vector<clips::bytes> stream;
    encoded e;
    while (take_stream(0, &e, 0)) stream.push_back(e.data);
    ASSERT_EQ(send_picture(0, src[0], 99), TD_SUCCESS);
    ASSERT_TRUE(take_stream(0, &e));
    EXPECT_EQ(e.pts, 99U);
    EXPECT_NE(std::find(e.types.begin(), e.types.end(), 5), e.types.end());  // IDR
    EXPECT_NE(std::find(e.types.begin(), e.types.end(), 7), e.types.end());  // SPS
    stream.push_back(e.data);
    EXPECT_EQ(clips::decode(stream, OT_PT_H264).size(), stream.size());  // every kept frame decodes
    stop_venc(0);
}

// Scaler output bound to the encoder: a destroyed encoder leaves the scaler
// running, and one created again with the same number receives again once
// it receives, starting with an IDR.
TEST_F(EncodeTest, RecreatedEncoderReceivesAgainFromItsBind) {
    clips::scratch_dir dir;
    const auto src = source(dir, 1);
    ASSERT_EQ(src.size(), 1U);
    start_encode_branch(OT_PT_H265);
    auto feed = [&](td_u64 pts) {
        ot_vb_blk blk = picture_block();
        ot_video_frame_info f = frame_in(blk, kW, kH, &src[0], pts);
        td_s32 r = ss_mpi_vpss_send_frame(0, &f, kWait);
        ss_mpi_vb_release_blk(blk);
        return r;
    };
    auto scaled = [](td_u64 pts) {
        ot_video_frame_info f{};
        if (ss_mpi_vpss_get_chn_frame(0, 0, &f, kWait) != TD_SUCCESS) return false;
        bool same = f.video_frame.pts == pts;
        return ss_mpi_vpss_release_chn_frame(0, 0, &f) == TD_SUCCESS && same;
    };
    encoded e;
    ASSERT_EQ(feed(1), TD_SUCCESS);
    ASSERT_TRUE(take_stream(0, &e));
    EXPECT_EQ(e.pts, 1U);
    EXPECT_TRUE(scaled(1));

    stop_venc(0);
    ASSERT_EQ(feed(2), TD_SUCCESS);
    EXPECT_TRUE(scaled(2));  // the scaler goes on without its encoder
    ot_venc_chn_attr a = venc_attr(OT_PT_H265, kW, kH, 1536, 30);
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    ASSERT_EQ(feed(3), TD_SUCCESS);
    EXPECT_TRUE(scaled(3));
    EXPECT_FALSE(take_stream(0, &e, 50));  // not receiving yet
    ot_venc_start_param start{-1};
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(0, &start), TD_SUCCESS);
    ASSERT_EQ(feed(4), TD_SUCCESS);
    ASSERT_TRUE(take_stream(0, &e));
    EXPECT_EQ(e.pts, 4U);
    EXPECT_NE(std::find(e.types.begin(), e.types.end(), 32), e.types.end());  // VPS before the IDR
    EXPECT_TRUE(scaled(4));
    const ot_mpp_chn vpss{OT_ID_VPSS, 0, 0};
    const ot_mpp_chn venc{OT_ID_VENC, 0, 0};
    ASSERT_EQ(ss_mpi_sys_unbind(&vpss, &venc), TD_SUCCESS);
    stop_venc(0);
    stop_vpss(0, 0);
}

// The media system's exit while pictures flow through the scaler into the
// encoder: the workers end, every held block goes back, and the pools can go.
TEST_F(EncodeTest, MediaSystemExitStopsTheWorkersAndGivesBlocksBack) {
    clips::scratch_dir dir;
    const auto src = source(dir, 1);
    ASSERT_EQ(src.size(), 1U);
    start_encode_branch(OT_PT_H264);
    ASSERT_GE(ss_mpi_venc_get_fd(0), 0);
    ot_vb_blk blk = picture_block();
    ot_video_frame_info f = frame_in(blk, kW, kH, &src[0], 1);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(ss_mpi_vpss_send_frame(0, &f, kWait), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    ot_venc_pack packs[16]{};
    ot_venc_stream taken{packs, 16, 0};
    ASSERT_EQ(ss_mpi_venc_get_stream(0, &taken, kWait), TD_SUCCESS);  // one frame out with the reader
    ot_video_frame_info kept{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_frame(0, 0, &kept, kWait), TD_SUCCESS);  // one frame out with the user

    ASSERT_EQ(ss_mpi_sys_exit(), TD_SUCCESS);
    const auto l = ss_mpi_test::leaks();
    EXPECT_EQ(l.vb_blocks_held, 0U);
    EXPECT_EQ(l.module_objects, 0U);
    EXPECT_EQ(l.binds, 0U);
    EXPECT_EQ(ss_mpi_vb_exit(), TD_SUCCESS);
}
