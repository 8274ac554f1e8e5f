// Frame helpers on VB blocks: layouts, frame records over a block, user
// frames, the picture conversions, and a picture sent to the scaler.
#include <vector>

#include "mpp/mpp_common.h"
#include "mpp/mpp_vpss/mpp_vpss.h"
#include "platform/mpi/mpi_fixture.h"

class MppCommonTest : public MpiTest {
protected:
    // Sums the VB blocks still taken and the mappings still open, as the fake's leak report gives
    // them, so a test that ends with held() at zero has given back every block and mapping it
    // made.
    static size_t held() {
        const auto l = ss_mpi_test::leaks();
        return l.vb_blocks_held + l.mappings;
    }
};

TEST_F(MppCommonTest, PictureLayouts) {
    struct Case {
        td_u32 w, h;
        ot_pixel_format f;
        td_u32 stride;
        td_u32 chroma_offset;
        td_u64 size;
    };
    // The chroma plane starts at stride times height, and the size follows the subsampling. For
    // 100 x 10 in 4:2:0 the stride is 128, chroma sits at 128 x 10 = 1280 and the size is 1280 x 3
    // / 2 = 1920. For 4:2:2 the chroma plane is as large as the luma plane, so 2560 becomes 5120.
    // YUV_400 has no chroma plane, so its offset is 0 and its size is the luma plane alone.
    const Case cases[] = {
        {1920, 1080, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, 1920, 1920 * 1080, 1920 * 1080 * 3 / 2},
        {100, 10, OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420, 128, 1280, 1920},
        {130, 10, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422, 256, 2560, 5120},
        {130, 10, OT_PIXEL_FORMAT_YUV_400, 256, 0, 2560},
        {30000, 30000, OT_PIXEL_FORMAT_YUV_400, 30080, 0, 30080ULL * 30000},
    };
    for (const Case& c : cases) {
        mpp_pic_layout_t l{};
        ASSERT_EQ(mpp_comm_get_pic_layout(c.w, c.h, c.f, &l), 0) << c.w;
        EXPECT_EQ(l.stride[0], c.stride) << c.w;
        EXPECT_EQ(l.offset[1], c.chroma_offset) << c.w;
        // The second stride follows the luma stride when there is a chroma plane and is 0 when
        // there is none.
        EXPECT_EQ(l.stride[1], c.chroma_offset ? c.stride : 0u) << c.w;
        EXPECT_EQ(l.size, c.size) << c.w;
    }
    // The size is set to 7 beforehand so the check below shows that a rejected width still clears
    // the layout. The width 30001 fails where 30000 passes above.
    mpp_pic_layout_t l{};
    l.size = 7;
    EXPECT_EQ(mpp_comm_get_pic_layout(30001, 10, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &l), -1);
    EXPECT_EQ(l.size, 0u);
    EXPECT_EQ(l.stride[0], 0u);
}

TEST_F(MppCommonTest, FrameRecordOverABlock) {
    start_media({{1 << 20, 2}});
    // The invalid pool id takes the block from any common pool. start_media made one pool of two 1
    // MiB blocks.
    const ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 1 << 20, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    mpp_pic_layout_t l{};
    ASSERT_EQ(mpp_comm_get_pic_layout(640, 480, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &l), 0);
    ot_video_frame_info f{};
    // Fills the frame record over the block and maps it. At 640 x 480 in 4:2:0 the chroma plane
    // starts 640 x 480 = 307200 bytes after the luma plane, both physically and in the mapping.
    ASSERT_EQ(mpp_comm_prepare_frame_info(blk, 640, 480, &l, &f), 0);
    const ot_video_frame& v = f.video_frame;
    EXPECT_EQ(f.pool_id, ss_mpi_vb_handle_to_pool_id(blk));
    EXPECT_EQ(v.width, 640u);
    EXPECT_EQ(v.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(v.field, OT_VIDEO_FIELD_FRAME);
    EXPECT_EQ(v.phys_addr[0], ss_mpi_vb_handle_to_phys_addr(blk));
    EXPECT_EQ(v.phys_addr[1], v.phys_addr[0] + 640 * 480);
    EXPECT_EQ(static_cast<td_u8*>(v.virt_addr[1]) - static_cast<td_u8*>(v.virt_addr[0]), 640 * 480);
    EXPECT_EQ(v.stride[0], 640u);
    EXPECT_EQ(v.stride[1], 640u);
    // The preparation leaves exactly one mapping open, and the test closes it with the layout's
    // size, so the caller owns the unmap.
    EXPECT_EQ(ss_mpi_test::leaks().mappings, 1u);
    EXPECT_EQ(ss_mpi_sys_munmap(v.virt_addr[0], static_cast<td_u32>(l.size)), TD_SUCCESS);

    // A layout larger than the block cannot be mapped; a free block has no address.
    ASSERT_EQ(mpp_comm_get_pic_layout(1920, 1080, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &l), 0);
    // A 1920 x 1080 layout needs 1920 x 1080 x 3 / 2 = 3110400 bytes, which is more than the
    // 1048576 bytes of the block.
    EXPECT_EQ(mpp_comm_prepare_frame_info(blk, 1920, 1080, &l, &f), -1);
    ASSERT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    EXPECT_EQ(mpp_comm_prepare_frame_info(blk, 640, 480, &l, &f), -1);
    // Neither failed preparation leaves a mapping behind.
    EXPECT_EQ(held(), 0u);
}

// The new frame takes its width, height, time stamps and offsets from the frame given as a model.
// The block size in the log shows a width of 100 laid out at stride 128 and a height of 51 taken
// as 52.
TEST_F(MppCommonTest, UserFrameCopiesTimeAndOffsets) {
    start_media({{1 << 20, 1}});
    ot_video_frame_info like{};
    like.video_frame.width = 100;
    like.video_frame.height = 51;
    like.video_frame.pts = 123456;
    like.video_frame.time_ref = 8;
    like.video_frame.offset_left = 2;
    like.video_frame.offset_bottom = 4;
    ot_video_frame_info f{};
    ot_vb_blk blk = OT_VB_INVALID_HANDLE;
    ASSERT_EQ(mpp_comm_get_user_frame(&like, &f, &blk), 0);
    EXPECT_TRUE(logged("ss_mpi_vb_get_blk(-1,9984)=" + std::to_string(blk)));  // 128 x 52 x 3 / 2
    EXPECT_EQ(f.video_frame.pts, 123456u);
    EXPECT_EQ(f.video_frame.time_ref, 8u);
    EXPECT_EQ(f.video_frame.offset_left, 2);
    EXPECT_EQ(f.video_frame.offset_bottom, 4);
    EXPECT_EQ(f.video_frame.stride[0], 128u);
    // The only block is taken: a second frame cannot be had.
    ot_video_frame_info g{};
    ot_vb_blk blk2 = OT_VB_INVALID_HANDLE;
    // The pool holds a single block, so while the first frame holds it the second call fails.
    EXPECT_EQ(mpp_comm_get_user_frame(&like, &g, &blk2), -1);
    EXPECT_EQ(mpp_comm_release_user_frame(blk, &f), 0);
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(mpp_comm_release_user_frame(blk, &f), -1);  // not twice
}

TEST_F(MppCommonTest, YuyvToSemiPlanar420) {
    // 4 x 2 YUYV: Y0 U Y1 V per pair of pixels.
    const td_u8 yuyv[] = {10, 100, 11, 200, 12, 101, 13, 201,   // line 0
                          20, 110, 21, 210, 22, 111, 23, 211};  // line 1
    td_u8 luma[2 * 8]{};
    td_u8 chroma[8]{};
    mpp_comm_yuyv_to_nv12(yuyv, 8, 4, 2, luma, chroma, 8);
    EXPECT_EQ(std::vector<td_u8>(luma, luma + 4), (std::vector<td_u8>{10, 11, 12, 13}));
    EXPECT_EQ(std::vector<td_u8>(luma + 8, luma + 12), (std::vector<td_u8>{20, 21, 22, 23}));
    // The chroma of line 0, V before U (pixel format 28).
    EXPECT_EQ(std::vector<td_u8>(chroma, chroma + 4), (std::vector<td_u8>{200, 100, 201, 101}));
}

TEST_F(MppCommonTest, ReversalOfTwoByteUnits) {
    // Whole two-byte units swap end for end, with the bytes inside each unit kept in order. An odd
    // last byte is not part of any unit and stays where it is: (1,2)(3,4)(5,6) become
    // (5,6)(3,4)(1,2), and 7 stays last.
    std::vector<td_u8> b = {1, 2, 3, 4, 5, 6, 7};
    mpp_comm_one_chn_reversal(b.data(), static_cast<td_u32>(b.size()));
    EXPECT_EQ(b, (std::vector<td_u8>{5, 6, 3, 4, 1, 2, 7}));
    std::vector<td_u8> c = {1, 2, 3, 4};
    mpp_comm_one_chn_reversal(c.data(), 4);
    EXPECT_EQ(c, (std::vector<td_u8>{3, 4, 1, 2}));
}

// The picture goes through a block that is given back whatever the group
// does with it; a picture shorter than its size takes no block.
TEST_F(MppCommonTest, SendFrameToTheScalerGivesItsBlockBack) {
    start_media({{1 << 20, 8}});  // the scaler takes its output blocks from these too
    const td_bool enable[MPP_VPSS_CHN_NUM] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    const ot_size sizes[MPP_VPSS_CHN_NUM] = {{64, 64}, {0, 0}, {0, 0}, {0, 0}};
    // Group 0 runs with only channel 0 enabled, at 64 x 64.
    ASSERT_EQ(mpp_common_start_vpss(0, enable, sizes), 0);
    std::vector<td_u8> nv21(64 * 64 * 3 / 2, 0x80);
    std::vector<td_u8> yuyv(64 * 64 * 2, 0x80);
    ss_mpi_test::clear_call_log();
    // The NV21 picture uses a line of 64 bytes and the YUYV picture a line of 128 (64 pixels x 2).
    // Each send takes a block, fills it, sends it and releases it, so two sends log two releases
    // and leave no mapping.
    mpp_comm_send_frame_to_vpss(0, nv21.data(), static_cast<td_u32>(nv21.size()), 64, {64, 64},
                                OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    mpp_comm_send_frame_to_vpss(0, yuyv.data(), static_cast<td_u32>(yuyv.size()), 128, {64, 64},
                                OT_PIXEL_FORMAT_YUYV_PACKAGE_422);
    EXPECT_EQ(log("ss_mpi_vpss_send_frame").size(), 2u);
    EXPECT_EQ(log("ss_mpi_vb_release_blk").size(), 2u);
    EXPECT_EQ(ss_mpi_test::leaks().mappings, 0u);

    ss_mpi_test::clear_call_log();
    // One byte short of 64 x 64 x 3 / 2 = 6144 is too little for the picture.
    EXPECT_EQ(mpp_comm_send_frame_to_vpss(0, nv21.data(), static_cast<td_u32>(nv21.size()) - 1, 64, {64, 64},
                                          OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420),
              -1);
    EXPECT_EQ(mpp_comm_send_frame_to_vpss(0, yuyv.data(), static_cast<td_u32>(yuyv.size()), 64, {64, 64},
                                          OT_PIXEL_FORMAT_YUYV_PACKAGE_422),
              -1);  // a YUYV line is twice the width
    // Both short pictures are rejected before a block is asked for.
    EXPECT_TRUE(log("ss_mpi_vb_get_blk").empty());
}
