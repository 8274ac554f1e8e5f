// Set-up layer: scaler group start and stop with their unwinding, and the
// VPSS-to-VENC bind.
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

// SetUp fills the default group and four channel attributes, then narrows each channel to 1280x720
// so the channels differ from the 3840x2160 default.
class SampleCommVpssTest : public MpiTest {
protected:
    void SetUp() override {
        MpiTest::SetUp();
        start_media();
        sample_comm_vpss_get_default_grp_attr(&grp_);
        for (auto& c : chn_) {
            sample_comm_vpss_get_default_chn_attr(&c);
            c.width = 1280;
            c.height = 720;
        }
    }
    ot_vpss_grp_attr grp_{};
    // One attribute per channel index. The tests pass all four with a channel count of 4.
    ot_vpss_chn_attr chn_[4]{};
};

TEST_F(SampleCommVpssTest, Defaults) {
    EXPECT_EQ(grp_.nr_en, TD_TRUE);
    EXPECT_EQ(grp_.max_width, 3840U);
    EXPECT_EQ(grp_.max_height, 2160U);
    EXPECT_EQ(grp_.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(grp_.nr_level, 5U);
    EXPECT_EQ(grp_.frame_rate.src_frame_rate, -1);
    EXPECT_EQ(grp_.frame_rate.dst_frame_rate, -1);
    ot_vpss_chn_attr c{};
    sample_comm_vpss_get_default_chn_attr(&c);
    EXPECT_EQ(c.mirror_en, TD_FALSE);
    EXPECT_EQ(c.flip_en, TD_FALSE);
    EXPECT_EQ(c.width, 3840U);
    EXPECT_EQ(c.height, 2160U);
    EXPECT_EQ(c.depth, 0U);
    EXPECT_EQ(c.chn_mode, OT_VPSS_CHN_MODE_USER);
    EXPECT_EQ(c.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(c.compress_mode, OT_COMPRESS_MODE_SEG);
    EXPECT_EQ(c.frame_rate.src_frame_rate, -1);
}

TEST_F(SampleCommVpssTest, StartWithChannelZeroOnly) {
    td_bool enable[4] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    // Only enabled channels are configured. Start creates and starts the group, then sets and
    // enables each enabled channel in index order.
    ASSERT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 4), TD_SUCCESS);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vpss_create_grp(0)=0",
                         "ss_mpi_vpss_start_grp(0)=0",
                         "ss_mpi_vpss_set_chn_attr(0,0)=0",
                         "ss_mpi_vpss_enable_chn(0,0)=0",
                     }));
    ss_mpi_test::clear_call_log();
    // Stop runs in reverse: it disables the enabled channels, then stops and destroys the group.
    EXPECT_EQ(sample_common_vpss_stop(0, enable, 4), TD_SUCCESS);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vpss_disable_chn(0,0)=0",
                         "ss_mpi_vpss_stop_grp(0)=0",
                         "ss_mpi_vpss_destroy_grp(0)=0",
                     }));
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVpssTest, FailingChannelUndoesTheEnabledOnesHighestFirst) {
    td_bool enable[4] = {TD_TRUE, TD_TRUE, TD_TRUE, TD_TRUE};
    // The failure is armed for the call with group 0, channel 2 only, so channels 0 and 1 enable
    // normally.
    fail("ss_mpi_vpss_enable_chn", OT_ERR_VPSS_NOT_PERM, {0, 2});
    EXPECT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 4), TD_FAILURE);
    // The undo disables only channels already enabled, highest first, then stops and destroys the
    // group. Channel 3 is never attempted.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vpss_create_grp(0)=0",
                         "ss_mpi_vpss_start_grp(0)=0",
                         "ss_mpi_vpss_set_chn_attr(0,0)=0",
                         "ss_mpi_vpss_enable_chn(0,0)=0",
                         "ss_mpi_vpss_set_chn_attr(0,1)=0",
                         "ss_mpi_vpss_enable_chn(0,1)=0",
                         "ss_mpi_vpss_set_chn_attr(0,2)=0",
                         "ss_mpi_vpss_enable_chn(0,2)=0xa007800d",
                         "ss_mpi_vpss_disable_chn(0,1)=0",
                         "ss_mpi_vpss_disable_chn(0,0)=0",
                         "ss_mpi_vpss_stop_grp(0)=0",
                         "ss_mpi_vpss_destroy_grp(0)=0",
                     }));
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVpssTest, FailingAttributesSkipDisabledChannelsInTheUndo) {
    td_bool enable[4] = {TD_TRUE, TD_FALSE, TD_TRUE, TD_FALSE};
    // The scaler refuses channel 2's odd width. The undo skips disabled channel 1 and disables
    // channel 0, and the group's stop and destroy follow as the last two calls.
    chn_[2].width = 1281;  // odd width: refused by the scaler
    EXPECT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 4), TD_FAILURE);
    auto l = log();
    ASSERT_GE(l.size(), 4U);
    EXPECT_EQ(l[l.size() - 4], "ss_mpi_vpss_set_chn_attr(0,2)=0xa0078003");
    EXPECT_EQ(l[l.size() - 3], "ss_mpi_vpss_disable_chn(0,0)=0");
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVpssTest, GroupFailures) {
    td_bool enable[4] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    // A channel count of 3 is refused before any MPI call.
    EXPECT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 3), TD_FAILURE);
    EXPECT_TRUE(log().empty());
    fail("ss_mpi_vpss_create_grp", OT_ERR_VPSS_EXIST);
    // A failed create leaves nothing to undo, so it is the only logged call.
    EXPECT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 4), TD_FAILURE);
    EXPECT_EQ(log().size(), 1U);
    ss_mpi_test::clear_call_log();
    fail("ss_mpi_vpss_start_grp", OT_ERR_VPSS_NOT_PERM);
    EXPECT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 4), TD_FAILURE);
    // A group that was created but failed to start is destroyed.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vpss_create_grp(0)=0",
                         "ss_mpi_vpss_start_grp(0)=0xa007800d",
                         "ss_mpi_vpss_destroy_grp(0)=0",
                     }));
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVpssTest, StopReportsSuccessWhateverFails) {
    td_bool enable[4] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    ASSERT_EQ(sample_common_vpss_start(0, enable, &grp_, chn_, 4), TD_SUCCESS);
    // A channel count of 3 is refused here too.
    EXPECT_EQ(sample_common_vpss_stop(0, enable, 3), TD_FAILURE);
    fail("ss_mpi_vpss_destroy_grp", OT_ERR_VPSS_NOT_PERM);
    fail("ss_mpi_vpss_disable_chn", OT_ERR_VPSS_NOT_PERM);
    // Stop returns success even though the disable and destroy both fail. The group and its
    // channel stay alive.
    EXPECT_EQ(sample_common_vpss_stop(0, enable, 4), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 2U);  // the group and its channel are still there
    // A group that does not exist stops with 0 as well.
    EXPECT_EQ(sample_common_vpss_stop(5, enable, 4), TD_SUCCESS);
}

TEST_F(SampleCommVpssTest, BindAndUnbindToTheEncoder) {
    ASSERT_EQ(sample_comm_vpss_bind_venc(0, 0, 0), TD_SUCCESS);
    // The bind is logged with the module, device and channel of both ends.
    EXPECT_TRUE(logged("ss_mpi_sys_bind(7,0,0,8,0,0)=0"));
    // Binding the same pair again returns the system's OT_ERR_SYS_EXIST unchanged, as does a
    // second unbind with OT_ERR_SYS_UNEXIST.
    EXPECT_EQ(sample_comm_vpss_bind_venc(0, 0, 0), OT_ERR_SYS_EXIST);
    ASSERT_EQ(sample_comm_vpss_un_bind_venc(0, 0, 0), TD_SUCCESS);
    EXPECT_TRUE(logged("ss_mpi_sys_unbind(7,0,0,8,0,0)=0"));
    EXPECT_EQ(sample_comm_vpss_un_bind_venc(0, 0, 0), OT_ERR_SYS_UNEXIST);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 0U);
}
