// MMZ memory and mappings: only registered, live ranges map; stale, foreign
// and overrunning addresses never do.
#include <cstring>

#include "platform/mpi/mpi_fixture.h"
#include "platform/mpi/src/mpi_core.h"

namespace core = ss_mpi_core;

class MemoryTest : public MpiTest {};

TEST_F(MemoryTest, MmzBlockMapsInsideItsRangeOnly) {
    td_phys_addr_t phys = 0;
    td_void* virt = nullptr;
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, 1000), TD_SUCCESS);
    // Above 4 GiB: an address cut to 32 bits finds nothing.
    EXPECT_GE(phys, 0x100000000ULL);
    const auto* bytes = static_cast<const td_u8*>(virt);
    EXPECT_TRUE(std::all_of(bytes, bytes + 1000, [](td_u8 b) { return b == 0; }));

    // Mapping the whole block gives back the allocation's own virtual address; a sub-range maps at
    // the matching offset.
    void* whole = ss_mpi_sys_mmap(phys, 1000);
    EXPECT_EQ(whole, virt);
    void* tail = ss_mpi_sys_mmap(phys + 900, 100);
    EXPECT_EQ(tail, bytes + 900);
    // 900 + 101 = 1001 runs one byte past the 1000-byte block.
    EXPECT_EQ(ss_mpi_sys_mmap(phys + 900, 101), nullptr);  // runs past the end
    EXPECT_EQ(ss_mpi_sys_mmap(phys + 1000, 1), nullptr);   // the gap after the block
    EXPECT_EQ(ss_mpi_sys_mmap(static_cast<td_u32>(phys), 1), nullptr);
    EXPECT_EQ(ss_mpi_sys_mmap(0x1234, 16), nullptr);  // never registered
    // A zero length never maps, even at a valid address.
    EXPECT_EQ(ss_mpi_sys_mmap(phys, 0), nullptr);
    // Only the two successful maps count; the refused ones add no mapping.
    EXPECT_EQ(ss_mpi_test::leaks().mappings, 2U);

    // Unmapping needs the exact length that was mapped, and a second unmap of the same mapping is
    // refused.
    EXPECT_EQ(ss_mpi_sys_munmap(whole, 999), OT_ERR_SYS_ILLEGAL_PARAM);  // not what was mapped
    EXPECT_EQ(ss_mpi_sys_munmap(whole, 1000), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_sys_munmap(whole, 1000), OT_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_sys_munmap(tail, 100), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().mappings, 0U);

    // Freeing needs the exact physical and virtual pair; after a free, a second free reports
    // UNEXIST and even a 1-byte map fails.
    EXPECT_EQ(ss_mpi_sys_mmz_free(phys, bytes + 1), OT_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_sys_mmz_free(phys, virt), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_sys_mmz_free(phys, virt), OT_ERR_SYS_UNEXIST);
    EXPECT_EQ(ss_mpi_sys_mmap(phys, 1), nullptr);  // stale
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
}

TEST_F(MemoryTest, MmzAllocationChecksItsArguments) {
    td_phys_addr_t phys = 0;
    td_void* virt = nullptr;
    EXPECT_EQ(ss_mpi_sys_mmz_alloc(nullptr, &virt, nullptr, nullptr, 16), OT_ERR_SYS_NULL_PTR);
    EXPECT_EQ(ss_mpi_sys_mmz_alloc(&phys, nullptr, nullptr, nullptr, 16), OT_ERR_SYS_NULL_PTR);
    EXPECT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, 0), OT_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
}

TEST_F(MemoryTest, BlocksStayApartAndAddressesAreNeverReused) {
    td_phys_addr_t a = 0;
    td_phys_addr_t b = 0;
    td_void* va = nullptr;
    td_void* vb = nullptr;
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&a, &va, nullptr, nullptr, 4096), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_mmz_free(a, va), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&b, &vb, nullptr, nullptr, 4096), TD_SUCCESS);
    // The second block starts beyond the first block's range, not at its freed address, and that
    // address stays unmappable.
    EXPECT_GT(b, a + 4096);
    EXPECT_EQ(ss_mpi_sys_mmap(a, 16), nullptr);
    EXPECT_EQ(ss_mpi_sys_mmz_free(b, vb), TD_SUCCESS);
}

TEST_F(MemoryTest, VbBlockMapsOnlyWhileHeld) {
    // One pool with one 4096-byte block.
    start_media({{4096, 1}});
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr);
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(blk);
    void* virt = ss_mpi_sys_mmap(phys, 4096);
    ASSERT_NE(virt, nullptr);
    td_phys_addr_t found = 0;
    // Maps a virtual range back to physical: virt + 10 gives phys + 10, while 10 + 4087 = 4097
    // runs one byte past the block.
    EXPECT_TRUE(core::registry_check_virt(static_cast<td_u8*>(virt) + 10, 100, &found));
    EXPECT_EQ(found, phys + 10);
    EXPECT_FALSE(core::registry_check_virt(static_cast<td_u8*>(virt) + 10, 4087));
    EXPECT_EQ(ss_mpi_sys_munmap(virt, 4096), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    // A free block is registered memory nobody may touch.
    EXPECT_EQ(ss_mpi_sys_mmap(phys, 4096), nullptr);
    EXPECT_EQ(core::registry_virt(phys, 1), nullptr);
    EXPECT_FALSE(core::registry_check_virt(virt, 1));
}
