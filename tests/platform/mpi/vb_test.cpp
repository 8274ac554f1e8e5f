// VB pools and blocks: lazy memory, reference counts, exhaustion, pool choice,
// module pools, exit rules, and concurrent holders.
#include <atomic>
#include <thread>

#include "platform/mpi/mpi_fixture.h"
#include "platform/mpi/src/mpi_core.h"

namespace core = ss_mpi_core;

class VbTest : public MpiTest {};

TEST_F(VbTest, PoolMemoryIsTakenOnFirstUseOnly) {
    // The device's start-up pool: 64 blocks of 1920 x 1080 x 3 / 2.
    start_media({{3110400, 64}});
    // registry_size counts blocks made; it stays 0 after start_media, so pool memory is not taken
    // when pools start.
    EXPECT_EQ(core::registry_size(), 0U);
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 3110400, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    EXPECT_EQ(core::registry_size(), 1U);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    // The released block is reused; no second block is made.
    ot_vb_blk again = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 1000, nullptr);
    // A 1000-byte request gets the same 3110400-byte block, as the only pool has no smaller
    // blocks.
    EXPECT_EQ(again, blk);
    EXPECT_EQ(core::registry_size(), 1U);
    EXPECT_EQ(ss_mpi_vb_release_blk(again), TD_SUCCESS);
}

TEST_F(VbTest, BlockReturnsToItsPoolWithItsLastHolder) {
    start_media({{4096, 1}});
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(blk);
    EXPECT_NE(phys, 0U);
    // A second module holds the same frame.
    EXPECT_EQ(core::vb_add_ref(blk), TD_SUCCESS);
    // Two references: get_blk's own plus vb_add_ref.
    EXPECT_EQ(core::vb_ref_count(blk), 2U);
    // The first release drops the count to 1, so the block stays held.
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    // Still held by the other: the pool has nothing to give.
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr), OT_VB_INVALID_HANDLE);
    // The address stays valid while any holder remains.
    EXPECT_EQ(ss_mpi_vb_handle_to_phys_addr(blk), phys);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
    // Free: no address, no pool, no more references to give back.
    EXPECT_EQ(ss_mpi_vb_handle_to_phys_addr(blk), 0U);
    EXPECT_EQ(ss_mpi_vb_handle_to_pool_id(blk), OT_VB_INVALID_POOL_ID);
    // A free block cannot be released or referenced again, and its count reads 0.
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), OT_ERR_VB_NOT_PERM);
    EXPECT_EQ(core::vb_add_ref(blk), TD_FAILURE);
    EXPECT_EQ(core::vb_ref_count(blk), 0U);
    // And the pool has it again.
    ot_vb_blk again = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr);
    // The one-block pool hands back the same handle.
    EXPECT_EQ(again, blk);
    EXPECT_EQ(ss_mpi_vb_release_blk(again), TD_SUCCESS);
}

TEST_F(VbTest, ExhaustedPoolsFailAtOnceAndLargerPoolsStandIn) {
    start_media({{8192, 1}, {4096, 1}});
    ot_vb_blk small = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 100, nullptr);
    // Both requests are 100 bytes: the first comes from the 4096 pool, configured second, and the
    // second falls back to the 8192 pool once the 4096 pool has no blocks.
    ot_vb_blk big = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 100, nullptr);
    ASSERT_NE(small, OT_VB_INVALID_HANDLE);
    ASSERT_NE(big, OT_VB_INVALID_HANDLE);
    // The smallest pool that fits gives first.
    ot_vb_pool small_pool = ss_mpi_vb_handle_to_pool_id(small);
    ot_vb_pool big_pool = ss_mpi_vb_handle_to_pool_id(big);
    EXPECT_NE(small_pool, big_pool);
    // Both pools are now empty, so even 1 byte fails at once rather than waiting.
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 1, nullptr), OT_VB_INVALID_HANDLE);
    // A named pool, a size it cannot hold, a size no pool holds, size 0.
    EXPECT_EQ(ss_mpi_vb_release_blk(big), TD_SUCCESS);
    // small_pool's only block is held by small.
    EXPECT_EQ(ss_mpi_vb_get_blk(small_pool, 100, nullptr), OT_VB_INVALID_HANDLE);
    // 8193 is larger than the largest pool's 8192-byte blocks.
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 8193, nullptr), OT_VB_INVALID_HANDLE);
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 0, nullptr), OT_VB_INVALID_HANDLE);
    // A named pool gives a full-size block once its block is free.
    ot_vb_blk named = ss_mpi_vb_get_blk(big_pool, 8192, nullptr);
    EXPECT_NE(named, OT_VB_INVALID_HANDLE);
    EXPECT_EQ(ss_mpi_vb_release_blk(named), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_release_blk(small), TD_SUCCESS);
}

TEST_F(VbTest, PhysicalAddressLeadsBackToTheHeldBlock) {
    start_media({{4096, 2}});
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr);
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(blk);
    EXPECT_EQ(ss_mpi_vb_phys_addr_to_handle(phys), blk);
    // Any address inside the block maps back: phys to phys + 4095 for a 4096-byte block; phys +
    // 4096 is past its end.
    EXPECT_EQ(ss_mpi_vb_phys_addr_to_handle(phys + 4095), blk);
    EXPECT_EQ(ss_mpi_vb_phys_addr_to_handle(phys + 4096), OT_VB_INVALID_HANDLE);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    // Once released, the address no longer leads to the block.
    EXPECT_EQ(ss_mpi_vb_phys_addr_to_handle(phys), OT_VB_INVALID_HANDLE);
}

TEST_F(VbTest, ConfigurationIsCheckedAndFixedWhilePoolsRun) {
    // Init before any accepted set_conf reports NOT_CONFIG.
    EXPECT_EQ(ss_mpi_vb_init(), OT_ERR_VB_NOT_CONFIG);
    ot_vb_cfg cfg{};
    cfg.common_pool[0] = {4096, 2, OT_VB_REMAP_MODE_NONE, ""};
    cfg.common_pool[1] = {8192, 2, OT_VB_REMAP_MODE_NONE, ""};
    struct {
        td_u32 max_pool_cnt;
        td_u32 second_count;
        td_s32 status;
    } cases[] = {
        {2, 2, TD_SUCCESS},
        {1, 2, TD_SUCCESS},  // the second entry is past the count
        {2, OT_VB_MAX_BLK_CNT + 1, OT_ERR_VB_ILLEGAL_PARAM},
        {OT_VB_MAX_POOLS + 1, 2, OT_ERR_VB_ILLEGAL_PARAM},
    };
    for (const auto& c : cases) {
        ot_vb_cfg v = cfg;
        v.max_pool_cnt = c.max_pool_cnt;
        v.common_pool[1].blk_cnt = c.second_count;
        EXPECT_EQ(ss_mpi_vb_set_conf(&v), c.status) << c.max_pool_cnt << " " << c.second_count;
    }
    EXPECT_EQ(ss_mpi_vb_set_conf(nullptr), OT_ERR_VB_NULL_PTR);
    cfg.max_pool_cnt = 16;
    ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_init(), TD_SUCCESS);
    // Two pools though max_pool_cnt is 16: the fourteen zero entries make no pools.
    EXPECT_EQ(ss_mpi_test::leaks().vb_pools, 2U);
    // While pools run, the configuration, the supplement and init all report NOT_PERM.
    EXPECT_EQ(ss_mpi_vb_set_conf(&cfg), OT_ERR_VB_NOT_PERM);
    ot_vb_supplement_cfg sup{0x10};
    EXPECT_EQ(ss_mpi_vb_set_supplement_conf(&sup), OT_ERR_VB_NOT_PERM);
    EXPECT_EQ(ss_mpi_vb_init(), OT_ERR_VB_NOT_PERM);
    // Exit succeeds here with the system not running and no block held.
    EXPECT_EQ(ss_mpi_vb_exit(), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_exit(), TD_SUCCESS);  // exiting again is harmless
    EXPECT_EQ(ss_mpi_test::leaks().vb_pools, 0U);
}

TEST_F(VbTest, ExitWaitsForTheSystemAndForEveryHolder) {
    start_media();
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 10, nullptr);
    EXPECT_EQ(ss_mpi_vb_exit(), OT_ERR_VB_BUSY);  // the media system runs
    // start_media already started the system, so a second init is refused.
    EXPECT_EQ(ss_mpi_sys_init(), OT_ERR_SYS_NOT_PERM);
    EXPECT_EQ(ss_mpi_sys_exit(), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_exit(), OT_ERR_VB_BUSY);  // a block is held
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_exit(), TD_SUCCESS);
    // With pools gone, get_blk fails and the old handle has no address.
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 10, nullptr), OT_VB_INVALID_HANDLE);
    EXPECT_EQ(ss_mpi_vb_handle_to_phys_addr(blk), 0U);
}

TEST_F(VbTest, ModulePoolsServeTheirModuleOnly) {
    ot_vb_cfg mod{};
    mod.max_pool_cnt = 2;
    mod.common_pool[0] = {3146496, 5, OT_VB_REMAP_MODE_NONE, ""};
    mod.common_pool[1] = {130560, 3, OT_VB_REMAP_MODE_NONE, ""};
    // Module pool configuration needs the VB pools running and reports NOT_READY before them.
    EXPECT_EQ(ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &mod), OT_ERR_VB_NOT_READY);
    start_media({{4096, 1}});
    // Module pools cannot start before their module's configuration is set.
    EXPECT_EQ(ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC), OT_ERR_VB_NOT_CONFIG);
    EXPECT_EQ(ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC), TD_SUCCESS);  // none yet: nothing to do
    ASSERT_EQ(ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &mod), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC), TD_SUCCESS);
    // Once module pools run, their configuration is fixed.
    EXPECT_EQ(ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &mod), OT_ERR_VB_NOT_PERM);
    auto pools = core::vb_mod_pools(OT_VB_UID_VDEC);
    ASSERT_EQ(pools.size(), 2U);
    // Common takers never get module blocks.
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 130560, nullptr), OT_VB_INVALID_HANDLE);
    // vb_get_mod_blk draws only from the named module's pools; VENC has none, so its request
    // fails.
    ot_vb_blk tmv = core::vb_get_mod_blk(OT_VB_UID_VDEC, 130560);
    ASSERT_NE(tmv, OT_VB_INVALID_HANDLE);
    EXPECT_EQ(core::vb_get_mod_blk(OT_VB_UID_VENC, 100), OT_VB_INVALID_HANDLE);
    // Exit of the module pools is BUSY while one of their blocks is held.
    EXPECT_EQ(ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC), OT_ERR_VB_BUSY);
    EXPECT_EQ(ss_mpi_vb_release_blk(tmv), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC), TD_SUCCESS);
    EXPECT_TRUE(core::vb_mod_pools(OT_VB_UID_VDEC).empty());
    EXPECT_TRUE(stop_media());
}

TEST_F(VbTest, ModulePoolsCountAgainstTheProcessPoolLimit) {
    ot_vb_cfg cfg{};
    cfg.max_pool_cnt = 2;
    cfg.common_pool[0] = {4096, 1, OT_VB_REMAP_MODE_NONE, ""};
    ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_init(), TD_SUCCESS);
    ot_vb_cfg mod{};
    mod.max_pool_cnt = 2;
    mod.common_pool[0] = {100, 1, OT_VB_REMAP_MODE_NONE, ""};
    mod.common_pool[1] = {200, 1, OT_VB_REMAP_MODE_NONE, ""};
    ASSERT_EQ(ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &mod), TD_SUCCESS);
    // The limit is 2 pools: one common pool plus two module pools would make 3, so init reports
    // NO_BUF.
    EXPECT_EQ(ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC), OT_ERR_VB_NO_BUF);
    // The failed init leaves no module pool behind; only the common pool remains.
    EXPECT_EQ(ss_mpi_test::leaks().vb_pools, 1U);
}

TEST_F(VbTest, ConcurrentHoldersLeaveNothingBehind) {
    start_media({{4096, 8}});
    // The log is off, so the 4 × 2000 loop iterations add no records.
    ss_mpi_test::enable_call_log(false);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ot_vb_blk b = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr);
                if (b == OT_VB_INVALID_HANDLE) continue;  // all held right now: drop
                ++taken;
                // Handed to a second holder, then both give it back.
                ASSERT_EQ(core::vb_add_ref(b), TD_SUCCESS);
                ASSERT_NE(ss_mpi_vb_handle_to_phys_addr(b), 0U);
                ASSERT_EQ(ss_mpi_vb_release_blk(b), TD_SUCCESS);
                // vb_release drops the second reference; both releases are needed to free the
                // block.
                ASSERT_EQ(core::vb_release(b), TD_SUCCESS);
            }
        });
    }
    for (auto& th : threads) th.join();
    // At least one get_blk must have succeeded, or the loop checked nothing.
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
    // Released blocks are reused, so no more than the pool's 8 blocks are ever made.
    EXPECT_LE(core::registry_size(), 8U);
    // Only true if every block went back to the pool.
    EXPECT_TRUE(stop_media());
}
