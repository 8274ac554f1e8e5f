// Test support: fault injection, the call log and the leak counters.
#include "platform/mpi/mpi_fixture.h"
#include "ss_mpi_vpss.h"

// Checks the ss_mpi_test support layer through the SDK calls it watches: faults matched by call
// name, argument list, skip and repeat counts; the call log as records with an injected flag and
// as text lines; the leak counters; and reset. Every test starts from the fixture's reset state
// with the log on, and start_media clears the log, so only a test's own calls are counted in its
// records.
class SupportTest : public MpiTest {};

TEST_F(SupportTest, FaultHitsTheMatchingCallsOnly) {
    start_media();
    ot_vpss_grp_attr a = test_vpss_grp_attr();
    // Group 1 fails on its second creation attempt, once.
    fail("ss_mpi_vpss_create_grp", OT_ERR_VPSS_NOT_PERM, {1}, 1, 1);
    // Group 0 does not match the fault's argument list {1}, so this call neither fails nor counts
    // toward the skip.
    EXPECT_EQ(ss_mpi_vpss_create_grp(0, &a), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vpss_create_grp(1, &a), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vpss_destroy_grp(1), TD_SUCCESS);
    // This is the second group-1 create: the first matching call was skipped, so this one gets the
    // injected status, and times = 1 uses the fault up.
    EXPECT_EQ(ss_mpi_vpss_create_grp(1, &a), OT_ERR_VPSS_NOT_PERM);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 1U);  // the injected failure did nothing
    EXPECT_EQ(ss_mpi_vpss_create_grp(1, &a), TD_SUCCESS);
    auto records = ss_mpi_test::call_log();
    // Five records: two creates, the destroy, the failed create and the retry, with the injected
    // one at index 3.
    ASSERT_EQ(records.size(), 5U);
    EXPECT_TRUE(records[3].injected);
    EXPECT_FALSE(records[4].injected);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vpss_create_grp(0)=0",
                         "ss_mpi_vpss_create_grp(1)=0",
                         "ss_mpi_vpss_destroy_grp(1)=0",
                         "ss_mpi_vpss_create_grp(1)=0xa007800d",
                         "ss_mpi_vpss_create_grp(1)=0",
                     }));
}

TEST_F(SupportTest, RepeatedFaultsAndValueCalls) {
    start_media({{4096, 4}});
    // Empty args match every get_blk. For a call returning a handle, the fault makes it return
    // OT_VB_INVALID_HANDLE, twice, though the pool has free blocks.
    fail("ss_mpi_vb_get_blk", 0, {}, 2);
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 16, nullptr), OT_VB_INVALID_HANDLE);
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 16, nullptr), OT_VB_INVALID_HANDLE);
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 16, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    // times = -1 keeps the fault until clear_faults, so each mmap returns nullptr until then.
    fail("ss_mpi_sys_mmap", 0, {}, -1);
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(blk);
    EXPECT_EQ(ss_mpi_sys_mmap(phys, 16), nullptr);
    EXPECT_EQ(ss_mpi_sys_mmap(phys, 16), nullptr);
    ss_mpi_test::clear_faults();
    void* virt = ss_mpi_sys_mmap(phys, 16);
    EXPECT_NE(virt, nullptr);
    // Pointer results are logged as 0 for nullptr and 1 for the mapped pointer, not as addresses.
    EXPECT_EQ(log("ss_mpi_sys_mmap"),
              (std::vector<std::string>{"ss_mpi_sys_mmap(16)=0", "ss_mpi_sys_mmap(16)=0", "ss_mpi_sys_mmap(16)=1"}));
    // Each get_blk line shows the pool id and size, with the invalid handle printed as an unsigned
    // number.
    EXPECT_EQ(log("ss_mpi_vb_get_blk").front(), "ss_mpi_vb_get_blk(-1,16)=4294967295");

    auto leaks = ss_mpi_test::leaks();
    EXPECT_EQ(leaks.vb_blocks_held, 1U);
    EXPECT_EQ(leaks.mappings, 1U);
    EXPECT_EQ(ss_mpi_sys_munmap(virt, 16), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    // Only true because the mapping and the block were both given back first.
    EXPECT_TRUE(stop_media());
    leaks = ss_mpi_test::leaks();
    EXPECT_EQ(
        leaks.vb_blocks_held + leaks.vb_pools + leaks.mappings + leaks.mmz_blocks + leaks.binds + leaks.module_objects,
        0U);
}

TEST_F(SupportTest, LogIsOffUnlessAskedFor) {
    // SetUp turned the log on, so it is switched off here; sys_exit with no system running
    // succeeds and gives something to log.
    ss_mpi_test::enable_call_log(false);
    ss_mpi_sys_exit();
    EXPECT_TRUE(ss_mpi_test::call_log().empty());
    ss_mpi_test::enable_call_log(true);
    ss_mpi_sys_exit();
    EXPECT_EQ(log(), std::vector<std::string>{"ss_mpi_sys_exit()=0"});
}

TEST_F(SupportTest, ResetDropsEverythingStillHeld) {
    start_media();
    ot_vpss_grp_attr a = test_vpss_grp_attr();
    ASSERT_EQ(ss_mpi_vpss_create_grp(0, &a), TD_SUCCESS);
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 16, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    td_phys_addr_t phys = 0;
    td_void* virt = nullptr;
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, 64), TD_SUCCESS);
    // The fault is still pending at reset; if reset kept it, start_media at the end would fail on
    // sys_init.
    fail("ss_mpi_sys_init", OT_ERR_SYS_BUSY);
    ss_mpi_test::reset();
    auto leaks = ss_mpi_test::leaks();
    EXPECT_EQ(leaks.vb_blocks_held + leaks.vb_pools + leaks.mmz_blocks + leaks.module_objects, 0U);
    // phys was the mmz allocation's address, which no longer maps after reset.
    EXPECT_EQ(ss_mpi_sys_mmap(phys, 1), nullptr);
    start_media();  // no fault left over
}
