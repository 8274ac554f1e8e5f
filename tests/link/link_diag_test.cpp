// Sequence-number loss statistics kept in periods.
#include <gtest/gtest.h>

#include <vector>

#include "link/link_diag.h"

namespace {

// Each case starts from this state. The tests show that its last sequence number starts at 0 and
// its smallest_size at 0xFFFF.
link_diag_t fresh() {
    link_diag_t d;
    link_diag_init(&d, "diag", 0xFFFF);
    return d;
}

// total, lost and repeats are checked before the closing tick and again as the period_ fields
// after it. rate is lost * 100 / total, truncated: 2 of 5 gives 40, and 998 of 1,000 gives 99.
struct SeqCase {
    const char* name;
    std::vector<uint16_t> before;  // fed, then the period is closed
    uint16_t last_seq_before;                // last sequence number kept across the close
    std::vector<uint16_t> seqs;
    std::vector<uint16_t> lost_each;  // what link_diag returns for each of seqs
    uint32_t total, lost, repeats;
    uint8_t rate;
    uint32_t delivered;
};

TEST(LinkDiag, SequenceCases) {
    const std::vector<SeqCase> cases = {
        {"1, 2, 5 after init", {}, 0, {1, 2, 5}, {0, 0, 2}, 5, 2, 0, 40, 3},
        {"a number twice in a row", {}, 0, {1, 1}, {0, 0}, 1, 0, 1, 0, 1},
        {"0xFFFF then 0: one frame, no loss", {0xFFFF}, 0xFFFF, {0}, {0}, 1, 0, 0, 0, 1},
        {"0xFFFE then 0: two frames, one lost", {0xFFFE}, 0xFFFE, {0}, {1}, 2, 1, 0, 50, 1},
        // 998 lost of 1,000: 99 %, which 16-bit arithmetic (99,800) gets wrong.
        {"998 lost", {}, 0, {1, 1000}, {0, 998}, 1000, 998, 0, 99, 10},
        {"first number 0 is a repeat of the initial 0", {}, 0, {0, 1}, {0, 0}, 1, 0, 1, 0, 1},
    };
    for (const SeqCase& c : cases) {
        SCOPED_TRACE(c.name);
        link_diag_t d = fresh();
        for (uint16_t s : c.before) link_diag(&d, s);
        // The period is closed even when before is empty, so each case is measured in a fresh
        // period. last_seq survives the close, which lets 0xFFFF followed by 0 count as
        // consecutive.
        link_diag_on_tick(&d);
        EXPECT_EQ(d.last_seq, c.last_seq_before);
        std::vector<uint16_t> lost;
        for (uint16_t s : c.seqs) lost.push_back(link_diag(&d, s));
        EXPECT_EQ(lost, c.lost_each);
        EXPECT_EQ(d.total, c.total);
        EXPECT_EQ(d.lost, c.lost);
        // Closing copies the running counters into the period_ fields and zeroes total, lost and
        // repeats.
        link_diag_on_tick(&d);
        EXPECT_EQ(d.period_total, c.total);
        EXPECT_EQ(d.period_lost, c.lost);
        EXPECT_EQ(d.period_repeats, c.repeats);
        EXPECT_EQ(get_pack_loss_rate(&d), c.rate);
        EXPECT_EQ(d.period_delivered, c.delivered);
        EXPECT_EQ(d.total, 0u);
        EXPECT_EQ(d.lost, 0u);
        EXPECT_EQ(d.repeats, 0u);
    }
}

// A period longer than 65,535 sequence numbers is counted whole.
TEST(LinkDiag, LongPeriodDoesNotWrap) {
    link_diag_t d = fresh();
    uint32_t fed = 0;
    for (int round = 0; round < 3; ++round) {
        // s takes 0, 2, …, 0xFFFE, so 32,768 numbers are fed per round. Going from 0xFFFE back to
        // 0 skips only 0xFFFF, which keeps the loss at one in two across rounds.
        for (uint32_t s = 0; s <= 0xFFFF; s += 2) {  // every other number lost
            link_diag(&d, static_cast<uint16_t>(s));
            ++fed;
        }
    }
    link_diag_on_tick(&d);
    EXPECT_GT(d.period_total, 0xFFFFu);
    EXPECT_EQ(d.period_loss_rate, 50);  // every other number lost
    // The first 0 is counted as a repeat, not as a delivered frame.
    EXPECT_EQ(d.period_total - d.period_lost, fed - 1) << "the first 0 repeats the initial 0";
}

TEST(LinkDiag, EmptyPeriodAndBytes) {
    link_diag_t d = fresh();
    EXPECT_EQ(d.smallest_size, 0xFFFF);
    link_diag(&d, 3);
    link_diag(&d, 9);
    link_diag_on_tick(&d);
    // After the initial 0, feeding 3 and then 9 skips 1, 2 and 4 to 8, so the rate is nonzero. The
    // next, number-free period must clear it.
    ASSERT_NE(d.period_loss_rate, 0);

    // A period without sequence numbers clears the results, bytes go on.
    for (uint16_t size : {40, 7, 300}) link_data_diag(&d, size);
    EXPECT_EQ(d.last_size, 300);
    EXPECT_EQ(d.largest_size, 300);
    EXPECT_EQ(d.smallest_size, 7);
    // The tick returns the period's bytes: 40 + 7 + 300 = 347. The following tick returns 0.
    EXPECT_EQ(link_diag_on_tick(&d), 347u);
    EXPECT_EQ(d.period_bytes, 347u);
    EXPECT_EQ(d.period_total, 0u);
    EXPECT_EQ(d.period_lost, 0u);
    EXPECT_EQ(d.period_delivered, 0u);
    EXPECT_EQ(get_pack_loss_rate(&d), 0);
    EXPECT_EQ(link_diag_on_tick(&d), 0u);
    EXPECT_EQ(d.largest_size, 300) << "sizes are kept across periods";
}

}  // namespace
