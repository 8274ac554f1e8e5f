// Fixture for tests of the media SDK stand-in and of its callers: every test
// starts from a fresh stand-in with the call log on, and checks that nothing
// is left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ss_mpi_sys.h"
#include "ss_mpi_test.h"
#include "ss_mpi_vb.h"
#include "ss_mpi_vpss.h"

class MpiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        ss_mpi_test::enable_call_log(true);
    }
    void TearDown() override { ss_mpi_test::reset(); }

    // VB pools (one per {size, count}) and the media system, then a clean log.
    static void start_media(std::initializer_list<std::pair<td_u64, td_u32>> pools = {{4096, 4}}) {
        ot_vb_cfg cfg{};
        cfg.max_pool_cnt = 64;
        td_u32 i = 0;
        for (const auto& [size, count] : pools) {
            cfg.common_pool[i].blk_size = size;
            cfg.common_pool[i].blk_cnt = count;
            ++i;
        }
        ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vb_init(), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_sys_init(), TD_SUCCESS);
        ss_mpi_test::clear_call_log();
    }

    // Media system and pools down; true when they could go (nothing held).
    static bool stop_media() { return ss_mpi_sys_exit() == TD_SUCCESS && ss_mpi_vb_exit() == TD_SUCCESS; }

    static void fail(const std::string& call, td_s32 status, std::vector<long long> args = {}, int times = 1,
                     int skip = 0) {
        ss_mpi_test::fault f;
        f.call = call;
        f.status = status;
        f.args = std::move(args);
        f.times = times;
        f.skip = skip;
        ss_mpi_test::inject_fault(f);
    }

    static std::vector<std::string> log(const std::string& prefix = "ss_mpi_") {
        return ss_mpi_test::call_log_lines(prefix);
    }

    static bool logged(const std::string& line) {
        auto l = log("");
        return std::find(l.begin(), l.end(), line) != l.end();
    }
};

// A valid scaler group for 1920 x 1080 NV21 input.
inline ot_vpss_grp_attr test_vpss_grp_attr() {
    ot_vpss_grp_attr a{};
    a.max_width = 1920;
    a.max_height = 1080;
    a.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    a.frame_rate = {-1, -1};
    return a;
}
