// Set-up layer: the binds of every module pair, their log lines and the
// stand-in's refusal of pairs and addresses it does not know.
#include <functional>
#include <string>

#include "log/log_started.h"
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

namespace {

// One module pair: its name and helper names as the error log prints them, calls that bind and
// unbind one fixed pair of addresses, and the argument text both SDK calls leave in the call log.
struct BindCase {
    const char* pair;
    const char* bind_fn;
    const char* unbind_fn;
    std::function<td_s32()> bind;
    std::function<td_s32()> unbind;
    std::string logged;  // the six address words in the call log
};

// Twelve pairs; in each case the bind and unbind lambdas use the same arguments, so the unbind
// finds the link the bind made.
std::vector<BindCase> cases() {
    return {
        {"VI-VO", "sample_comm_vi_bind_vo", "sample_comm_vi_un_bind_vo", [] { return sample_comm_vi_bind_vo(1, 2, 1, 3); },
         [] { return sample_comm_vi_un_bind_vo(1, 2, 1, 3); }, "16,1,2,15,1,3"},
        {"VI-VPSS", "sample_comm_vi_bind_vpss", "sample_comm_vi_un_bind_vpss",
         [] { return sample_comm_vi_bind_vpss(0, 0, 4, 0); }, [] { return sample_comm_vi_un_bind_vpss(0, 0, 4, 0); },
         "16,0,0,7,4,0"},
        {"VI-VENC", "sample_comm_vi_bind_venc", "sample_comm_vi_un_bind_venc",
         [] { return sample_comm_vi_bind_venc(2, 1, 5); }, [] { return sample_comm_vi_un_bind_venc(2, 1, 5); },
         "16,2,1,8,0,5"},
        {"AVS-VENC", "sample_comm_avs_bind_venc", "sample_comm_avs_un_bind_venc",
         [] { return sample_comm_avs_bind_venc(3, 1, 2); }, [] { return sample_comm_avs_un_bind_venc(3, 1, 2); },
         "6,3,1,8,0,2"},
        {"AVS-VO", "sample_comm_avs_bind_vo", "sample_comm_avs_un_bind_vo",
         [] { return sample_comm_avs_bind_vo(0, 0, 0, 1); }, [] { return sample_comm_avs_un_bind_vo(0, 0, 0, 1); },
         "6,0,0,15,0,1"},
        {"VPSS-VO", "sample_comm_vpss_bind_vo", "sample_comm_vpss_un_bind_vo",
         [] { return sample_comm_vpss_bind_vo(5, 1, 0, 2); }, [] { return sample_comm_vpss_un_bind_vo(5, 1, 0, 2); },
         "7,5,1,15,0,2"},
        {"VPSS-AVS", "sample_comm_vpss_bind_avs", "sample_comm_vpss_un_bind_avs",
         [] { return sample_comm_vpss_bind_avs(1, 0, 2, 3); }, [] { return sample_comm_vpss_un_bind_avs(1, 0, 2, 3); },
         "7,1,0,6,2,3"},
        {"VPSS-VPSS", "sample_comm_vpss_bind_vpss", "sample_comm_vpss_un_bind_vpss",
         [] { return sample_comm_vpss_bind_vpss(0, 1, 2, 0); }, [] { return sample_comm_vpss_un_bind_vpss(0, 1, 2, 0); },
         "7,0,1,7,2,0"},
        {"VDEC-VPSS", "sample_comm_vdec_bind_vpss", "sample_comm_vdec_un_bind_vpss",
         [] { return sample_comm_vdec_bind_vpss(3, 6); }, [] { return sample_comm_vdec_un_bind_vpss(3, 6); },
         "5,0,3,7,6,0"},
        {"VDEC-VO", "sample_comm_vdec_bind_vo", "sample_comm_vdec_un_bind_vo",
         [] { return sample_comm_vdec_bind_vo(1, 1, 4); }, [] { return sample_comm_vdec_un_bind_vo(1, 1, 4); },
         "5,0,1,15,1,4"},
        {"VO-VO", "sample_comm_vo_bind_vo", "sample_comm_vo_un_bind_vo",
         [] { return sample_comm_vo_bind_vo(0, 0, 1, 0); }, [] { return sample_comm_vo_un_bind_vo(0, 0, 1, 0); },
         "15,0,0,15,1,0"},
        {"VPSS-VENC", "sample_comm_vpss_bind_venc", "sample_comm_vpss_un_bind_venc",
         [] { return sample_comm_vpss_bind_venc(0, 0, 0); }, [] { return sample_comm_vpss_un_bind_venc(0, 0, 0); },
         "7,0,0,8,0,0"},
    };
}

// Fixture adding a helper that captures what a call prints.
class SampleCommBindTest : public MpiTest {
protected:
    // Runs f with standard output captured; returns what was written.
    static std::string captured(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        // Everything f prints goes to the capture buffer until GetCapturedStdout ends it, so f
        // must not start a capture of its own.
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

}  // namespace

// Each pair binds and unbinds its addresses; a second bind (the destination
// has its source) and a second unbind (nothing bound) fail with the SDK's
// status, logged at level 1 with the pair's step text and the operation.
TEST_F(SampleCommBindTest, EveryPairBindsAndLogsItsFailures) {
    // Each pair binds, binds again, unbinds and unbinds again on the same addresses, so it leaves
    // nothing bound for the next pair.
    start_media();
    for (const BindCase& c : cases()) {
        SCOPED_TRACE(c.pair);
        // Cleared for each pair so logged() can match only this pair's calls.
        ss_mpi_test::clear_call_log();
        ASSERT_EQ(c.bind(), TD_SUCCESS);
        EXPECT_TRUE(logged("ss_mpi_sys_bind(" + c.logged + ")=0"));
        // Exactly one live bind, which also shows the previous pair left none.
        EXPECT_EQ(ss_mpi_test::leaks().binds, 1U);

        td_s32 again = 0;
        // The repeated bind runs inside the capture so its error line is caught; its status leaves
        // the lambda through again.
        std::string out = captured([&] { again = c.bind(); });
        EXPECT_EQ(again, OT_MOD_ERR(OT_ID_SYS, OT_ERR_EXIST));
        EXPECT_NE(out.find("[SYS-ERROR]"), std::string::npos) << out;
        // The line names the SDK call with the pair, then the helper it failed in; the number
        // after "LINE: " is not checked.
        EXPECT_NE(out.find(std::string("ss_mpi_sys_bind(") + c.pair + ") failed at " + c.bind_fn + ": LINE: "),
                  std::string::npos)
            << out;
        // The status appears in hex after "with".
        EXPECT_NE(out.find("with 0xa0028004!"), std::string::npos) << out;

        ASSERT_EQ(c.unbind(), TD_SUCCESS);
        EXPECT_TRUE(logged("ss_mpi_sys_unbind(" + c.logged + ")=0"));
        // Unbinding a link that no longer exists gives the unexist status instead of success.
        out = captured([&] { again = c.unbind(); });
        EXPECT_EQ(again, OT_MOD_ERR(OT_ID_SYS, OT_ERR_UNEXIST));
        EXPECT_NE(out.find(std::string("ss_mpi_sys_unbind(") + c.pair + ") failed at " + c.unbind_fn + ": LINE: "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("with 0xa0028005!"), std::string::npos) << out;
    }
    // Every pair unbound itself, so none remain.
    EXPECT_EQ(ss_mpi_test::leaks().binds, 0U);
    EXPECT_TRUE(stop_media());
}

// Pairs outside the table and addresses a module does not have are refused.
TEST_F(SampleCommBindTest, UnknownPairsAndAddressesAreRefused) {
    start_media();
    // The status every refusal below must give.
    const td_s32 illegal = OT_MOD_ERR(OT_ID_SYS, OT_ERR_ILLEGAL_PARAM);
    struct Pair {
        ot_mpp_chn src;
        ot_mpp_chn dst;
    };
    // Called straight on the SDK, so the refusal comes from its own pair check and not from the
    // set-up layer.
    for (const Pair& p : {Pair{{OT_ID_VDEC, 0, 0}, {OT_ID_VENC, 0, 0}}, Pair{{OT_ID_VENC, 0, 0}, {OT_ID_VO, 0, 0}},
                          Pair{{OT_ID_VO, 0, 0}, {OT_ID_VPSS, 0, 0}}, Pair{{OT_ID_AVS, 0, 0}, {OT_ID_VPSS, 0, 0}},
                          Pair{{OT_ID_VI, 0, 0}, {OT_ID_AVS, 0, 0}}, Pair{{OT_ID_VPSS, 0, 0}, {OT_ID_VDEC, 0, 0}},
                          Pair{{OT_ID_VDEC, 0, 0}, {OT_ID_VDEC, 0, 1}}}) {
        // The module ids are printed on failure to name the pair.
        EXPECT_EQ(ss_mpi_sys_bind(&p.src, &p.dst), illegal) << p.src.mod_id << "->" << p.dst.mod_id;
    }
    // Each index below is the module's maximum count, one past its last valid index, and is
    // refused as illegal; the helper still logs its failure line.
    std::string out = captured([&] { EXPECT_EQ(sample_comm_vdec_bind_vpss(0, OT_VPSS_MAX_GRP_NUM), illegal); });
    EXPECT_NE(out.find("ss_mpi_sys_bind(VDEC-VPSS) failed at sample_comm_vdec_bind_vpss: LINE: "), std::string::npos);
    EXPECT_EQ(sample_comm_vi_bind_vo(OT_VI_MAX_PIPE_NUM, 0, 0, 0), illegal);
    EXPECT_EQ(sample_comm_vo_bind_vo(0, OT_VO_MAX_CHN_NUM, 1, 0), illegal);
    EXPECT_EQ(sample_comm_vdec_bind_vo(OT_VDEC_MAX_CHN_NUM, 0, 0), illegal);
    // No refused call left a link behind.
    EXPECT_EQ(ss_mpi_test::leaks().binds, 0U);
    EXPECT_TRUE(stop_media());
    // Without the media system nothing binds.
    EXPECT_EQ(sample_comm_vpss_bind_vo(0, 0, 0, 0), OT_MOD_ERR(OT_ID_SYS, OT_ERR_NOT_READY));
}
