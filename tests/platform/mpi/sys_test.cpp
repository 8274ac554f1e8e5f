// The media system: start order, binds with frame delivery, VI-VPSS modes and
// the time stamp.
#include <ctime>

#include "platform/mpi/mpi_fixture.h"
#include "platform/mpi/src/mpi_core.h"
#include "ss_mpi_vo.h"
#include "ss_mpi_vpss.h"

namespace core = ss_mpi_core;

class SysTest : public MpiTest {};

namespace {
constexpr ot_mpp_chn kVdec0{OT_ID_VDEC, 0, 0};
constexpr ot_mpp_chn kVpss0{OT_ID_VPSS, 0, 0};
constexpr ot_mpp_chn kVenc0{OT_ID_VENC, 0, 0};
constexpr ot_mpp_chn kVo0{OT_ID_VO, 0, 0};
}  // namespace

TEST_F(SysTest, SystemStartsOnlyOnRunningPools) {
    // With no VB pools running, sys_init reports NOT_PERM, while bind and set_vi_vpss_mode report
    // NOT_READY.
    EXPECT_EQ(ss_mpi_sys_init(), OT_ERR_SYS_NOT_PERM);
    EXPECT_EQ(ss_mpi_sys_exit(), TD_SUCCESS);  // not running: nothing to do
    EXPECT_EQ(ss_mpi_sys_bind(&kVdec0, &kVpss0), OT_ERR_SYS_NOT_READY);
    ot_vi_vpss_mode mode{};
    EXPECT_EQ(ss_mpi_sys_set_vi_vpss_mode(&mode), OT_ERR_SYS_NOT_READY);
    start_media();
    EXPECT_EQ(ss_mpi_sys_set_vi_vpss_mode(&mode), TD_SUCCESS);
}

TEST_F(SysTest, BindJoinsOneSourceToEachDestination) {
    start_media();
    EXPECT_EQ(ss_mpi_sys_bind(&kVdec0, &kVpss0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_sys_bind(&kVpss0, &kVenc0), TD_SUCCESS);
    // One source may feed several destinations, but each destination takes a single source.
    EXPECT_EQ(ss_mpi_sys_bind(&kVpss0, &kVo0), TD_SUCCESS);  // one source, two destinations
    // Repeating an existing pair reports EXIST rather than adding a second bind.
    EXPECT_EQ(ss_mpi_sys_bind(&kVpss0, &kVenc0), OT_ERR_SYS_EXIST);
    ot_mpp_chn other{OT_ID_VPSS, 1, 0};
    EXPECT_EQ(ss_mpi_sys_bind(&other, &kVenc0), OT_ERR_SYS_EXIST);  // the destination has a source
    // kVpss0 feeds kVenc0 and kVo0.
    EXPECT_EQ(core::bound_destinations(kVpss0).size(), 2U);
    ot_mpp_chn src{};
    ASSERT_TRUE(core::bound_source(kVenc0, &src));
    EXPECT_EQ(src.mod_id, OT_ID_VPSS);
    // Three binds: decoder to group 0, group 0 to encoder, group 0 to output.
    EXPECT_EQ(ss_mpi_test::leaks().binds, 3U);
    // Log line arguments are the source then the destination, each as module id, device and
    // channel.
    EXPECT_TRUE(logged("ss_mpi_sys_bind(7,0,0,8,0,0)=0"));

    EXPECT_EQ(ss_mpi_sys_unbind(&kVpss0, &kVenc0), TD_SUCCESS);
    // Unbinding a pair that is already gone reports UNEXIST; once the encoder has no source, group
    // 1 may feed it.
    EXPECT_EQ(ss_mpi_sys_unbind(&kVpss0, &kVenc0), OT_ERR_SYS_UNEXIST);
    EXPECT_EQ(ss_mpi_sys_bind(&other, &kVenc0), TD_SUCCESS);
    // The media system's exit removes every bind.
    EXPECT_EQ(ss_mpi_sys_exit(), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 0U);
}

TEST_F(SysTest, BindRefusesUnknownAddressesAndPairs) {
    start_media();
    struct {
        ot_mpp_chn src;
        ot_mpp_chn dst;
    } cases[] = {
        {kVenc0, kVpss0},              // an encoder feeds nobody
        {kVdec0, kVenc0},              // the decoder does not feed the encoder
        {{OT_ID_VDEC, 1, 0}, kVpss0},  // the decoder has device 0 only
        {{OT_ID_VPSS, OT_VPSS_MAX_GRP_NUM, 0}, kVenc0},
        {{OT_ID_VPSS, 0, OT_VPSS_MAX_CHN_NUM}, kVenc0},
        {kVpss0, {OT_ID_VENC, 0, -1}},
        {{OT_ID_IVE, 0, 0}, kVpss0},
    };
    for (const auto& c : cases) {
        // Each case must fail with ILLEGAL_PARAM and store nothing; the streamed text names the
        // failing pair.
        EXPECT_EQ(ss_mpi_sys_bind(&c.src, &c.dst), OT_ERR_SYS_ILLEGAL_PARAM)
            << c.src.mod_id << "," << c.src.dev_id << "," << c.src.chn_id << " -> " << c.dst.mod_id << ","
            << c.dst.dev_id << "," << c.dst.chn_id;
    }
    // A null address is checked apart from the range checks and reports NULL_PTR.
    EXPECT_EQ(ss_mpi_sys_bind(nullptr, &kVpss0), OT_ERR_SYS_NULL_PTR);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 0U);
}

TEST_F(SysTest, FramesFollowTheBindsToEachDestinationModule) {
    start_media();
    std::vector<ot_mpp_chn> vpss_got;
    std::vector<ot_mpp_chn> vo_got;
    // Sinks are set per destination module; each gets the destination address, and its return
    // status decides whether that destination counts as delivered.
    core::set_frame_sink(OT_ID_VPSS, [&](const ot_mpp_chn& dest, const ot_video_frame_info&) {
        vpss_got.push_back(dest);
        return TD_SUCCESS;
    });
    // The output sink is still called for each frame, but its error keeps it out of
    // deliver_frame's count.
    core::set_frame_sink(OT_ID_VO, [&](const ot_mpp_chn& dest, const ot_video_frame_info&) {
        vo_got.push_back(dest);
        return OT_ERR_VO_NOT_PERM;
    });
    ot_mpp_chn vpss1{OT_ID_VPSS, 1, 0};
    ASSERT_EQ(ss_mpi_sys_bind(&kVdec0, &kVpss0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_bind(&kVdec0, &vpss1), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_bind(&kVdec0, &kVo0), TD_SUCCESS);
    ot_video_frame_info frame{};
    // Two destinations took it; the output refused it.
    EXPECT_EQ(core::deliver_frame(kVdec0, frame), 2U);
    ASSERT_EQ(vpss_got.size(), 2U);
    // The second VPSS delivery goes to group 1, the second group bound.
    EXPECT_EQ(vpss_got[1].dev_id, 1);
    EXPECT_EQ(vo_got.size(), 1U);
    // Nothing is bound to another decoder channel.
    EXPECT_EQ(core::deliver_frame({OT_ID_VDEC, 0, 1}, frame), 0U);
    ASSERT_EQ(ss_mpi_sys_unbind(&kVdec0, &vpss1), TD_SUCCESS);
    // With group 1 unbound, only group 0 counts; the output still refuses.
    EXPECT_EQ(core::deliver_frame(kVdec0, frame), 1U);
    core::set_frame_sink(OT_ID_VPSS, nullptr);
    core::set_frame_sink(OT_ID_VO, nullptr);
    // With no sinks set, binds remain but nothing counts as delivered.
    EXPECT_EQ(core::deliver_frame(kVdec0, frame), 0U);
}

TEST_F(SysTest, ViVpssModeIsCheckedAndKept) {
    start_media();
    ot_vi_vpss_mode mode{};
    // An out-of-range entry anywhere in the array, here index 3, makes set fail.
    mode.mode[3] = OT_VI_VPSS_MODE_BUTT;
    EXPECT_EQ(ss_mpi_sys_set_vi_vpss_mode(&mode), OT_ERR_SYS_ILLEGAL_PARAM);
    mode.mode[3] = OT_VI_OFFLINE_VPSS_ONLINE;
    EXPECT_EQ(ss_mpi_sys_set_vi_vpss_mode(&mode), TD_SUCCESS);
    ot_vi_vpss_mode back{};
    ASSERT_EQ(ss_mpi_sys_get_vi_vpss_mode(&back), TD_SUCCESS);
    // Get returns what set stored.
    EXPECT_EQ(back.mode[3], OT_VI_OFFLINE_VPSS_ONLINE);
    // The VI video mode is range-checked and kept the same way.
    EXPECT_EQ(ss_mpi_sys_set_vi_video_mode(OT_VI_VIDEO_MODE_BUTT), OT_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_sys_set_vi_video_mode(OT_VI_VIDEO_MODE_ADVANCED), TD_SUCCESS);
    ot_vi_video_mode vm = OT_VI_VIDEO_MODE_NORM;
    ASSERT_EQ(ss_mpi_sys_get_vi_video_mode(&vm), TD_SUCCESS);
    EXPECT_EQ(vm, OT_VI_VIDEO_MODE_ADVANCED);
}

TEST_F(SysTest, TimeStampIsTheMonotonicClockInMicroseconds) {
    struct timespec before {};
    struct timespec after {};
    td_u64 pts = 0;
    clock_gettime(CLOCK_MONOTONIC, &before);
    // This works with no media started: the time stamp needs neither pools nor the system.
    ASSERT_EQ(ss_mpi_sys_get_cur_pts(&pts), TD_SUCCESS);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Seconds times 1000000 plus nanoseconds / 1000; pts must fall between the two readings taken
    // around the call.
    auto us = [](const timespec& t) { return static_cast<td_u64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000; };
    EXPECT_GE(pts, us(before));
    EXPECT_LE(pts, us(after));
    // A null output pointer reports NULL_PTR.
    EXPECT_EQ(ss_mpi_sys_get_cur_pts(nullptr), OT_ERR_SYS_NULL_PTR);
}
