// The bounded image queue: limits, the full-queue refusal and its warning,
// first-in first-out order, pops on an empty queue, and ownership (the queue
// frees its nodes, never the images they point to).
#include "ai/img_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ai_log_capture.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_test.h"

namespace {

ot_svp_img image(td_u32 tag) {
    ot_svp_img img{};
    img.phys_addr[0] = 0x1000 + tag;
    img.width = tag;
    img.height = tag * 2;
    img.stride[0] = tag;
    img.type = OT_SVP_IMG_TYPE_U8C3_PACKAGE;
    return img;
}

// Zero and -2 are refused, while -1 makes a queue with no maximum: fifty pushes of the same record
// all succeed, it never reports full, and destroy sets the caller's pointer to null.
TEST(ImgQueue, CreateRefusesZeroAndBelowMinusOne) {
    EXPECT_EQ(iq_create_queue(0), nullptr);
    EXPECT_EQ(iq_create_queue(-2), nullptr);
    img_queue_t* q = iq_create_queue(-1);
    ASSERT_NE(q, nullptr);
    const ot_svp_img img = image(1);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(iq_add_queue_node(q, &img), IQ_SUCCESS);
    EXPECT_EQ(iq_is_queue_full(q), 0);  // no maximum: never full
    EXPECT_EQ(iq_queue_size(q), 50);
    iq_destory_queue(&q);
    EXPECT_EQ(q, nullptr);
}

// A queue of ten takes ten records and reports full. The eleventh push returns IQ_ERR_QUEUE_FULL
// and logs the current and maximum lengths, both 10 here.
TEST(ImgQueue, EleventhPushOntoTenIsRefusedWithWarning) {
    img_queue_t* q = iq_create_queue(10);
    ASSERT_NE(q, nullptr);
    ai_test::LogCapture log;
    log.start();
    for (td_u32 i = 0; i < 10; ++i) {
        const ot_svp_img img = image(i);
        ASSERT_EQ(iq_add_queue_node(q, &img), IQ_SUCCESS) << i;
    }
    EXPECT_EQ(iq_is_queue_full(q), 1);
    const ot_svp_img extra = image(99);
    EXPECT_EQ(iq_add_queue_node(q, &extra), IQ_ERR_QUEUE_FULL);
    const std::string out = log.stop();
    EXPECT_NE(out.find("queue is full, cur_queue_len:10, max_queue_len:10"), std::string::npos) << out;

    // The refused record changed nothing: the older ten are kept in order.
    EXPECT_EQ(iq_queue_size(q), 10);
    // Each image(i) has width i, so popping widths 0 through 9 in turn proves first-in first-out
    // order. The caller frees each popped node itself.
    for (td_u32 i = 0; i < 10; ++i) {
        img_queue_node_t* node = iq_get_queue_node(q);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->img.width, i);
        iq_free_queue_node(&node);
    }
    iq_destory_queue(&q);
}

TEST(ImgQueue, FirstInFirstOutAndEmptyAfterTheLastPop) {
    img_queue_t* q = iq_create_queue(10);
    ASSERT_NE(q, nullptr);
    for (td_u32 tag : {7u, 8u, 9u}) {
        const ot_svp_img img = image(tag);
        ASSERT_EQ(iq_add_queue_node(q, &img), IQ_SUCCESS);
    }
    // The head pointer returned by the peek still counts in the size of 3.
    EXPECT_EQ(iq_get_queue_head_node(q)->img.width, 7u);  // a look does not remove
    EXPECT_EQ(iq_queue_size(q), 3);
    for (td_u32 tag : {7u, 8u, 9u}) {
        img_queue_node_t* node = iq_get_queue_node(q);
        ASSERT_NE(node, nullptr);
        // The node is its image record: the whole 72 bytes came through.
        const ot_svp_img want = image(tag);
        // The node is compared from its first byte against a freshly built image(tag), so every
        // field of the record must match, not only the width.
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(node), &want, sizeof(want)), 0);
        iq_free_queue_node(&node);
        EXPECT_EQ(node, nullptr);
    }
    // A pop on the empty queue returns null rather than failing, and the tail is reset as well as
    // the head.
    EXPECT_EQ(iq_get_queue_node(q), nullptr);
    EXPECT_EQ(iq_is_queue_empty(q), 1);
    EXPECT_EQ(q->tail, nullptr);
    EXPECT_EQ(iq_queue_size(q), 0);

    // After the queue ran empty a push makes the new node both ends.
    const ot_svp_img img = image(5);
    ASSERT_EQ(iq_add_queue_node(q, &img), IQ_SUCCESS);
    // One node after the queue ran empty must be both head and tail, or the next pop would leave a
    // stale tail.
    EXPECT_EQ(q->head, q->tail);
    EXPECT_EQ(iq_is_queue_empty(q), 0);
    // Clearing frees the remaining node and leaves the same empty state that popping the last node
    // gives.
    iq_clear_queue(q);
    EXPECT_EQ(iq_is_queue_empty(q), 1);
    EXPECT_EQ(q->tail, nullptr);
    EXPECT_EQ(iq_queue_size(q), 0);
    iq_destory_queue(&q);
}

// Each entry point takes null: adds return IQ_ERR_NULL_PTR, and reads answer empty, not full, size
// 0 or null.
TEST(ImgQueue, NullArgumentsAreHarmless) {
    const ot_svp_img img = image(1);
    img_queue_t* q = iq_create_queue(2);
    EXPECT_EQ(iq_add_queue_node(nullptr, &img), IQ_ERR_NULL_PTR);
    EXPECT_EQ(iq_add_queue_node(q, nullptr), IQ_ERR_NULL_PTR);
    EXPECT_EQ(iq_get_queue_node(nullptr), nullptr);
    EXPECT_EQ(iq_is_queue_empty(nullptr), 1);
    EXPECT_EQ(iq_is_queue_full(nullptr), 0);
    EXPECT_EQ(iq_queue_size(nullptr), 0);
    EXPECT_EQ(iq_get_queue_head_node(nullptr), nullptr);
    // Free and destroy take both a null handle and a handle that points to null.
    iq_free_queue_node(nullptr);
    img_queue_node_t* none = nullptr;
    iq_free_queue_node(&none);
    iq_clear_queue(nullptr);
    iq_destory_queue(nullptr);
    img_queue_t* null_queue = nullptr;
    iq_destory_queue(&null_queue);
    iq_destory_queue(&q);
}

// Three device-memory blocks of 64 x 64 x 3 bytes each are queued by address and the queue is
// destroyed. The block count stays three above its start value until the caller frees them.
TEST(ImgQueue, DestroyFreesNodesButLeavesTheImages) {
    ss_mpi_test::reset();
    // The count is read after the reset and compared relative to it, so blocks from earlier tests
    // do not matter.
    const std::size_t before = ss_mpi_test::leaks().mmz_blocks;
    struct block {
        td_phys_addr_t phys = 0;
        td_void* virt = nullptr;
    };
    std::vector<block> blocks(3);
    img_queue_t* q = iq_create_queue(10);
    ASSERT_NE(q, nullptr);
    for (block& b : blocks) {
        ASSERT_EQ(ss_mpi_sys_mmz_alloc(&b.phys, &b.virt, nullptr, nullptr, 64 * 64 * 3), TD_SUCCESS);
        ot_svp_img img = image(64);
        img.phys_addr[0] = b.phys;
        img.virt_addr[0] = reinterpret_cast<td_u64>(b.virt);
        ASSERT_EQ(iq_add_queue_node(q, &img), IQ_SUCCESS);
    }
    iq_destory_queue(&q);
    EXPECT_EQ(q, nullptr);
    // Every block is still live: the caller still owns and frees them.
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, before + blocks.size());
    for (const block& b : blocks) EXPECT_EQ(ss_mpi_sys_mmz_free(b.phys, b.virt), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, before);
}

}  // namespace
