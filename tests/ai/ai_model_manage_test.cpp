// The model-management protocol: negotiation, pieces, stop and cancel, the
// monitor's stall on an injected clock, and the worker's answers read back
// from the TCP 37256 transmit ring. Installation itself is tested in
// ai_model_install_test.cpp.
#include "ai/ai_model_manage.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_port.h"
#include "ai/ai_system_op.h"
#include "link/long_protocol.h"
#include "link/long_protocol_tcp_server.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "model_manage_test_util.h"
#include "output_tap.h"
#include "thread_state.h"

namespace fs = std::filesystem;
using namespace link_sdk_test;
using namespace amm_test;

namespace {

// The injected clock: the monotonic clock plus an offset the test moves.
std::atomic<long> g_offset{0};
void shifted_clock(struct timespec* ts) {
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += g_offset.load();
}

class ModelManageTest : public LinkSdkTest {
protected:
    static void SetUpTestSuite() {
        amm_set_clock(shifted_clock);
        model_manage_init();
    }
    static void TearDownTestSuite() {
        model_manage_deinit();
        amm_set_clock(nullptr);
    }
    void SetUp() override {
        LinkSdkTest::SetUp();
        g_offset = 0;
        pending_.clear();
        // The worker made its folders at start.
        ASSERT_TRUE(wait_until([] { return fs::is_directory(AMM_DOWNLOAD_DIR); }, 5.0));
    }

    // Negotiates an ON_LINE plate task; its new id, or 0 when refused.
    static uint16_t negotiate_online(const std::string& name, uint64_t size, uint16_t client_id = 77,
                                     const std::string& md5 = kMd5) {
        const Answer a = call(CMD_NEGOTIATE, client_id, negotiation(0, ON_LINE, "v1", name, "pw", md5, size));
        if (a.result != 0 || a.data.size() != 6) return 0;
        EXPECT_EQ(a.data[0], 0);
        EXPECT_EQ(u16(a.data, 3), client_id);
        EXPECT_EQ(a.data[5], 0);
        return u16(a.data, 1);
    }

    // n ON_LINE tasks that have each received their first piece (tasks that
    // keep their place in the table); their ids.
    static std::vector<uint16_t> receiving_tasks(int n, const std::string& name) {
        std::vector<uint16_t> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(negotiate_online(name, 100));
            EXPECT_NE(ids.back(), 0);
            EXPECT_EQ(call(CMD_TRANMISSION, ids.back(), piece(1, "a")).result, 0);
        }
        return ids;
    }

    static std::string tmp_path(const std::string& name, uint16_t id) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ".%05d", id);
        return std::string(AMM_DOWNLOAD_DIR) + "/" + name + suffix;
    }

    // Waits for `want` frames of cmd 0xF1 from the worker on TCP 37256.
    std::vector<Frame> worker_answers(size_t want, double seconds) {
        std::vector<Frame> got;
        wait_until(
            [&] {
                for (Frame& f : take_frames(kClientRing)) got.push_back(f);
                return got.size() >= want;
            },
            seconds);
        return got;
    }

    std::vector<Frame> pending_;
};

// A task that gives way keeps its id from the negotiations that follow: a
// client still holding it (nothing told it its task was dropped) finds no
// task under it, and the new task's file gets none of its pieces. (First in
// the suite, so the ids are those of a freshly started module.)
TEST_F(ModelManageTest, ATaskThatGivesWayDoesNotHandItsIdOn) {
    const uint16_t x = negotiate_online("x.7z", 4);
    ASSERT_NE(x, 0);
    OutputTap out;
    // At most eight tasks live and idle ones give way oldest first: after
    // eight more negotiations x has given way, whatever the table held.
    std::vector<uint16_t> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(negotiate_online("o" + std::to_string(i) + ".7z", 4, 77, md5_hex("OOOO")));
        ASSERT_NE(others.back(), 0);
    }
    ASSERT_TRUE(out.wait_for_line("the taskID(" + std::to_string(x) + ") has received nothing", 2.0)) << out.text();
    for (uint16_t id : others) EXPECT_NE(id, x);

    // x's client sends its first piece: refused, no answer.
    EXPECT_EQ(call(CMD_TRANMISSION, x, piece(1, "XXXX")).result, -1);
    EXPECT_TRUE(out.wait_for_line("task_id(" + std::to_string(x) + ") nonexistent", 2.0)) << out.text();
    // The last task's upload is its own: its file holds exactly its piece,
    // so its MD5 passes (0; as it is no archive the unpacking fails, 3).
    const uint16_t last = others.back();
    others.pop_back();
    const Answer a = call(CMD_TRANMISSION, last, piece(1, "OOOO"));
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(u16(a.data, 3), 1);
    EXPECT_FALSE(fs::exists(tmp_path("x.7z", x)));
    EXPECT_EQ(call(CMD_STOP, last, {0}).result, 1);
    const auto answers = worker_answers(2, 20.0);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].data, stop_answer(last, 0));
    EXPECT_EQ(answers[1].data, stop_answer(last, 3));
    for (uint16_t id : others) call(CMD_STOP, id, {1});
}

TEST_F(ModelManageTest, NegotiationLengthAndFields) {
    struct Case {
        const char* what;
        Bytes body;
        bool accepted;
        const char* message;
    };
    Bytes exact = negotiation(0, BUILT_IN, "", "", "", kMd5, 0);
    Bytes short_one(exact.begin(), exact.end() - 1);
    Bytes long_one = exact;
    long_one.push_back(0);
    Bytes unterminated = {0, ON_LINE};
    unterminated.insert(unterminated.end(), 43, 'x');
    const Case cases[] = {
        {"45 bytes, three empty texts", exact, true, nullptr},
        {"44 bytes", short_one, false, "data len(44) is < 1 + 1 + 3 + 32 + 8 is invalid"},
        {"46 bytes", long_one, false, "the input data len(46) != parse(45)"},
        {"texts without terminator", unterminated, false, "unterminated text"},
        {"task type 3", negotiation(3, BUILT_IN, "", "", "", kMd5, 0), false, "unsupported task_type(3)"},
        {"load type 4", negotiation(0, 4, "", "", "", kMd5, 0), false, "unsupported load_type(4)"},
        {"password of 33", negotiation(0, BUILT_IN, "", "", std::string(33, 'p'), kMd5, 0), false, "password"},
        {"password of 32", negotiation(0, BUILT_IN, "", "", std::string(32, 'p'), kMd5, 0), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutputTap out;
        const Answer a = call(CMD_NEGOTIATE, 0x1234, c.body);
        if (c.accepted) {
            ASSERT_EQ(a.result, 0);
            ASSERT_EQ(a.data.size(), 6u);
            EXPECT_EQ(a.data[0], 0);
            EXPECT_NE(u16(a.data, 1), 0);
            EXPECT_EQ(u16(a.data, 3), 0x1234);
            EXPECT_EQ(a.data[5], 1);  // BUILT_IN needs no transmission
            EXPECT_EQ(call(CMD_STOP, u16(a.data, 1), {1}).result, 0);
        } else {
            EXPECT_EQ(a.result, -1);
            EXPECT_TRUE(a.data.empty());
            EXPECT_TRUE(out.wait_for_line(c.message, 2.0)) << out.text();
        }
    }
}

TEST_F(ModelManageTest, FileNamesFromTheWireStayInTheirFolders) {
    struct Case {
        uint8_t load_type;
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {ON_LINE, "plate.7z", true},
        {ON_LINE, std::string(249, 'n'), true},  // 255 with the ".00001" of the temporary file
        {ON_LINE, std::string(256, 'n'), false},
        {ON_LINE, "../plate.7z", false},
        {ON_LINE, "sub/plate.7z", false},
        {ON_LINE, "..", false},
        {ON_LINE, ".", false},
        {ON_LINE, "", false},
        {TF_CAED, "pkg/plate.bin", true},
        {TF_CAED_BI, "plate.bin", true},
        {TF_CAED, "../etc/passwd", false},
        {TF_CAED, "pkg/../../x", false},
        {TF_CAED_BI, "/plate.bin", false},
        {TF_CAED, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = call(CMD_NEGOTIATE, 1, negotiation(0, c.load_type, "v", c.name, "pw", kMd5, 10));
        EXPECT_EQ(a.result, c.accepted ? 0 : -1);
        if (a.result == 0) {
            const uint16_t id = u16(a.data, 1);
            if (c.load_type == ON_LINE) {
                // The file is made by the first piece.
                EXPECT_FALSE(fs::exists(tmp_path(c.name, id)));
                EXPECT_EQ(call(CMD_TRANMISSION, id, piece(1, "x")).result, 0);
                EXPECT_TRUE(fs::exists(tmp_path(c.name, id)));
            }
            EXPECT_EQ(call(CMD_STOP, id, {1}).result, 0);
            if (c.load_type == ON_LINE) {
                EXPECT_FALSE(fs::exists(tmp_path(c.name, id)));
            }
        }
    }
    // Nothing was made outside the download folder.
    EXPECT_FALSE(fs::exists("/run/ai/plate.7z.00001"));
}

TEST_F(ModelManageTest, PiecesInOrderOnlyAreWritten) {
    const std::string content = "<1><2><3>";
    const uint16_t id = negotiate_online("order.7z", content.size(), 77, md5_hex(content));
    ASSERT_NE(id, 0);
    // {serial sent, serial answered}: a repeat and a gap are answered with
    // the last accepted serial and write nothing.
    const std::pair<uint16_t, uint16_t> steps[] = {{1, 1}, {2, 2}, {2, 2}, {4, 2}, {3, 3}};
    OutputTap err(STDERR_FILENO, false);
    for (const auto& [sent, answered] : steps) {
        const Answer a = call(CMD_TRANMISSION, id, piece(sent, "<" + std::to_string(sent) + ">"));
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(a.data.size(), 5u);
        EXPECT_EQ(a.data[0], 1);
        EXPECT_EQ(u16(a.data, 1), id);
        EXPECT_EQ(u16(a.data, 3), answered) << "sent " << sent;
    }
    EXPECT_TRUE(err.wait_for_line(
        "\33[0;34m[AI-VERBOSE][ai_model_manage][amm_transmission_handle][398] taskID[" + std::to_string(id) +
            "]> recv: seq(4) datalen(3) ack: sqe(2)\33[0m",
        2.0))
        << err.text();
    EXPECT_TRUE(err.wait_for("[AI-VERBOSE]", 5, 2.0)) << err.text();
    // The file holds exactly pieces 1, 2, 3: its MD5 passes (0), and as it
    // is no archive the unpacking fails (3).
    EXPECT_EQ(call(CMD_STOP, id, {0}).result, 1);
    const auto answers = worker_answers(2, 20.0);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].data, stop_answer(id, 0));
    EXPECT_EQ(answers[1].data, stop_answer(id, 3));
    EXPECT_FALSE(fs::exists(tmp_path("order.7z", id)));
}

TEST_F(ModelManageTest, PiecesPastTheAnnouncedSizeAreRefused) {
    const uint16_t id = negotiate_online("size.7z", 5);
    ASSERT_NE(id, 0);
    EXPECT_EQ(call(CMD_TRANMISSION, id, piece(1, "abc")).result, 0);
    OutputTap out;
    EXPECT_EQ(call(CMD_TRANMISSION, id, piece(2, "def")).result, -1);
    EXPECT_TRUE(out.wait_for_line("runs past the package size(5)", 2.0)) << out.text();
    const Answer ok = call(CMD_TRANMISSION, id, piece(2, "de"));
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(u16(ok.data, 3), 2);
    EXPECT_EQ(call(CMD_STOP, id, {1}).result, 0);
}

TEST_F(ModelManageTest, Serial65535IsTheLastPiece) {
    const uint16_t id = negotiate_online("long.7z", 70000);
    ASSERT_NE(id, 0);
    OutputTap err(STDERR_FILENO, false);  // one trace line per piece
    for (uint32_t s = 1; s <= 65535; ++s) {
        const Answer a = call(CMD_TRANMISSION, id, piece(static_cast<uint16_t>(s), "x"));
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(u16(a.data, 3), s);
    }
    // The serial after 65535 wraps to 0, which never follows: refused with
    // the last serial, nothing written.
    for (uint16_t s : {0, 1, 65535}) {
        const Answer a = call(CMD_TRANMISSION, id, piece(s, "y"));
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(u16(a.data, 3), 65535);
    }
    err.close();
    // Finish: the file the worker got holds exactly the accepted pieces; a
    // wrong MD5 is answered 1 (and with status 1 nothing was installed).
    EXPECT_EQ(call(CMD_STOP, id, {0}).result, 1);
    const auto answers = worker_answers(1, 20.0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cmd, 0xF1);
    EXPECT_EQ(answers[0].data, stop_answer(id, 1));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(tmp_path("long.7z", id)); }, 5.0));
}

TEST_F(ModelManageTest, CancelRemovesThePartialFileAndEndsTheTask) {
    const uint16_t id = negotiate_online("cancel.7z", 100);
    ASSERT_NE(id, 0);
    ASSERT_EQ(call(CMD_TRANMISSION, id, piece(1, "partial")).result, 0);
    ASSERT_TRUE(fs::exists(tmp_path("cancel.7z", id)));
    const Answer a = call(CMD_STOP, id, {1});
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.data, stop_answer(id, 5));
    EXPECT_FALSE(fs::exists(tmp_path("cancel.7z", id)));
    OutputTap out;
    EXPECT_EQ(call(CMD_TRANMISSION, id, piece(2, "more")).result, -1);
    EXPECT_EQ(call(CMD_STOP, id, {1}).result, -1);
    EXPECT_TRUE(out.wait_for("task_id(" + std::to_string(id) + ") nonexistent", 2, 2.0)) << out.text();
    // The id is given back but handed out again last: the next negotiation
    // gets another one, and a late piece for the cancelled id finds no task.
    const uint16_t next = negotiate_online("cancel.7z", 100);
    EXPECT_NE(next, 0);
    EXPECT_NE(next, id);
    EXPECT_EQ(call(CMD_TRANMISSION, id, piece(2, "more")).result, -1);
    EXPECT_EQ(call(CMD_STOP, next, {1}).result, 0);
}

TEST_F(ModelManageTest, AStalledTransferIsDroppedAfterSixtySeconds) {
    const uint16_t receiving = negotiate_online("stall.7z", 100);
    ASSERT_NE(receiving, 0);
    ASSERT_EQ(call(CMD_TRANMISSION, receiving, piece(1, "abc")).result, 0);
    OutputTap out;
    g_offset = 61;
    const std::string warning = "the taskID(" + std::to_string(receiving) + ") is transmission timeout 60s";
    ASSERT_TRUE(out.wait_for_line(warning, 5.0)) << out.text();
    EXPECT_TRUE(out.wait_for_line("monitor: id_manage.release, map.erase(" + std::to_string(receiving) + ")", 5.0));
    EXPECT_FALSE(fs::exists(tmp_path("stall.7z", receiving)));
    EXPECT_EQ(call(CMD_TRANMISSION, receiving, piece(2, "def")).result, -1);
}

// A negotiated task that never gets a piece (whatever it is: a package to
// send, one that needs no sending, a type that is not served) is dropped
// like a stalled one, 60 s after its negotiation; a task that got a piece
// since is not.
TEST_F(ModelManageTest, ATaskThatGetsNoPieceIsDroppedAfterSixtySeconds) {
    const uint16_t online = negotiate_online("never.7z", 100);
    const uint16_t fresh = negotiate_online("late.7z", 100);
    const Answer built_in = call(CMD_NEGOTIATE, 2, negotiation(0, BUILT_IN, "v", "", "", kMd5, 0));
    const Answer unserved = call(CMD_NEGOTIATE, 3, negotiation(TASK_MODEL_PUBLIC, ON_LINE, "v", "m.bin", "", kMd5, 9));
    ASSERT_NE(online, 0);
    ASSERT_NE(fresh, 0);
    ASSERT_EQ(built_in.result, 0);
    ASSERT_EQ(unserved.result, 0);
    const uint16_t idle[] = {online, u16(built_in.data, 1), u16(unserved.data, 1)};
    OutputTap out;
    g_offset = 59;
    ASSERT_EQ(call(CMD_TRANMISSION, fresh, piece(1, "abc")).result, 0);  // at 59 s: its time starts again
    g_offset = 61;
    for (uint16_t id : idle) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(out.wait_for_line("the taskID(" + std::to_string(id) + ") is transmission timeout 60s", 5.0))
            << out.text();
        EXPECT_TRUE(out.wait_for_line("monitor: id_manage.release, map.erase(" + std::to_string(id) + ")", 5.0));
        EXPECT_EQ(call(CMD_STOP, id, {0}).result, -1);  // "nonexistent": no answer, no worker
    }
    EXPECT_EQ(out.count_in_text("the taskID(" + std::to_string(fresh) + ")"), 0);
    EXPECT_EQ(call(CMD_TRANMISSION, fresh, piece(2, "d")).result, 0);
    EXPECT_EQ(call(CMD_STOP, fresh, {1}).result, 0);
}

namespace {

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The negotiation answer of a refusal for a full table: task id 0, sta 6.
void expect_refused(const Answer& a, uint16_t client_id) {
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.data.size(), 6u);
    EXPECT_EQ(a.data[0], 0);
    EXPECT_EQ(u16(a.data, 1), 0);
    EXPECT_EQ(u16(a.data, 3), client_id);
    EXPECT_EQ(a.data[5], 6);
}

// An accepted negotiation for a package to receive (a task id, sta 0); the
// task is then stopped without a package.
void expect_accepted_then_stop(const Answer& a) {
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.data.size(), 6u);
    EXPECT_NE(u16(a.data, 1), 0);
    EXPECT_EQ(a.data[5], 0);
    EXPECT_EQ(call(CMD_STOP, u16(a.data, 1), {1}).result, 0);
}

}  // namespace

// A negotiation opens nothing: the temporary file and its descriptor come
// with the first piece, so negotiations that never send cost no descriptor.
TEST_F(ModelManageTest, ATaskHoldsNoFileUntilItsFirstPiece) {
    const size_t before = open_descriptors();
    std::vector<uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(negotiate_online("nofile.7z", 100));
        ASSERT_NE(ids.back(), 0);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
    ASSERT_EQ(call(CMD_TRANMISSION, ids[0], piece(1, "abc")).result, 0);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(fs::exists(tmp_path("nofile.7z", ids[0])));
    for (uint16_t id : ids) EXPECT_EQ(call(CMD_STOP, id, {1}).result, 0);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
}

// At most eight tasks live at once. Tasks that are receiving keep their
// place: a negotiation beyond them is answered as refused (task id 0, sta
// 6), of any load or task type. Tasks that have received nothing give way
// to a new negotiation, oldest first, so a burst of negotiations that never
// send (any number: ids never run out) keeps no later upload out.
TEST_F(ModelManageTest, TheTaskTableHoldsEightTasks) {
    std::vector<uint16_t> receiving = receiving_tasks(8, "full.7z");
    ASSERT_FALSE(HasFailure());
    {
        OutputTap out;
        expect_refused(call(CMD_NEGOTIATE, 0x4321, negotiation(0, ON_LINE, "v", "more.7z", "", kMd5, 10)), 0x4321);
        expect_refused(call(CMD_NEGOTIATE, 0x4322, negotiation(0, BUILT_IN, "v", "", "", kMd5, 0)), 0x4322);
        expect_refused(call(CMD_NEGOTIATE, 0x4323, negotiation(TASK_MODEL_PRIVATE, ON_LINE, "v", "m", "", kMd5, 1)),
                       0x4323);
        EXPECT_TRUE(out.wait_for_line("8 tasks are live, no room for another", 2.0)) << out.text();
    }
    // The refusals took nothing: one place freed is one task more.
    EXPECT_EQ(call(CMD_STOP, receiving.back(), {1}).result, 0);
    receiving.pop_back();
    OutputTap out;
    ASSERT_NE(negotiate_online("idle.7z", 100), 0);
    // The idle task gives way to the next negotiation, and that one to the
    // next: a thousand negotiations in all, every one answered with a task.
    for (int i = 0; i < 1000; ++i) {
        const Answer a = call(CMD_NEGOTIATE, 7, negotiation(1 + i % 2, ON_LINE, "v", "m.bin", "", kMd5, 10));
        ASSERT_EQ(a.result, 0);
        ASSERT_NE(u16(a.data, 1), 0) << i;
        ASSERT_EQ(a.data[5], 0) << i;
    }
    // The receiving tasks were never touched.
    for (uint16_t id : receiving) {
        const Answer a = call(CMD_TRANMISSION, id, piece(2, "b"));
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(u16(a.data, 3), 2);
    }
    // A genuine upload still gets in, and receives.
    const uint16_t upload = negotiate_online("after.7z", 3);
    ASSERT_NE(upload, 0);
    EXPECT_EQ(u16(call(CMD_TRANMISSION, upload, piece(1, "abc")).data, 3), 1);
    EXPECT_TRUE(out.wait_for("has received nothing, released for a new task", 1001, 5.0));
    for (uint16_t id : receiving) EXPECT_EQ(out.count_in_text("the taskID(" + std::to_string(id) + ") has"), 0);
    for (uint16_t id : receiving) EXPECT_EQ(call(CMD_STOP, id, {1}).result, 0);
    EXPECT_EQ(call(CMD_STOP, upload, {1}).result, 0);
}

// The free-space check counts what the live tasks may still write: of three
// packages of 0.9 x the free space, only the first is taken while it
// receives; the others are answered as refused. A task that has received
// nothing yet gives its share to a new one.
TEST_F(ModelManageTest, TheFreeSpaceCheckCountsWhatLiveTasksMayStillWrite) {
    small_download_dir dir("8m");
    ASSERT_TRUE(dir.mounted());
    const uint64_t size = free_bytes(AMM_DOWNLOAD_DIR) / 10 * 9;
    const uint16_t first = negotiate_online("first.7z", size);
    ASSERT_NE(first, 0);
    ASSERT_EQ(call(CMD_TRANMISSION, first, piece(1, "abc")).result, 0);
    for (const char* name : {"second.7z", "third.7z"}) {
        SCOPED_TRACE(name);
        OutputTap out;
        expect_refused(call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "v", name, "pw", kMd5, size)), 1);
        EXPECT_TRUE(out.wait_for_line("exceeds the free space", 2.0)) << out.text();
    }
    // Small packages still fit beside it.
    const uint16_t small = negotiate_online("small.7z", 1000);
    EXPECT_NE(small, 0);
    EXPECT_EQ(call(CMD_STOP, small, {1}).result, 0);
    EXPECT_EQ(call(CMD_STOP, first, {1}).result, 0);

    // Negotiated but never sent: the next large package takes its place.
    const uint16_t idle = negotiate_online("idle.7z", size);
    ASSERT_NE(idle, 0);
    OutputTap out;
    const uint16_t next = negotiate_online("next.7z", size);
    ASSERT_NE(next, 0);
    EXPECT_TRUE(out.wait_for_line("the taskID(" + std::to_string(idle) + ") has received nothing", 2.0)) << out.text();
    EXPECT_EQ(call(CMD_STOP, next, {1}).result, 0);
    if (next != idle) {
        EXPECT_EQ(call(CMD_STOP, idle, {1}).result, -1);
    }
}

// A negotiation of a package that cannot be served is answered at once as
// refused (task id 0, sta 6) and reserves nothing: one larger than the free
// space of the download folder, and one larger than any package may be (the
// bound of what a package may unpack to), whatever the free space.
TEST_F(ModelManageTest, APackageThatCannotBeServedIsAnsweredRefused) {
    struct Case {
        const char* what;
        bool small_dir;  // the download folder on an 8 MiB file system
        uint64_t size;   // with small_dir: bytes beyond its free space
        const char* refusal;  // nullptr: a task is given
    };
    const Case cases[] = {
        {"1 MiB beyond the free space", true, 1u << 20, "exceeds the free space"},
        {"just the free space", true, 0, nullptr},
        {"1 TiB", false, 1ull << 40, "package size(1099511627776) exceeds the largest package(134217728)"},
        {"the largest size there is", false, UINT64_MAX, "exceeds the largest package"},
        {"a byte beyond the largest package", false, ASO_PACKAGE_MAX_UNPACKED + 1, "exceeds the largest package"},
        {"the largest package", false, ASO_PACKAGE_MAX_UNPACKED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<small_download_dir> dir;
        if (c.small_dir) {
            dir = std::make_unique<small_download_dir>("8m");
            ASSERT_TRUE(dir->mounted());
        }
        const uint64_t size = c.small_dir ? free_bytes(AMM_DOWNLOAD_DIR) + c.size : c.size;
        OutputTap out;
        const Answer a = call(CMD_NEGOTIATE, 0x5151, negotiation(0, ON_LINE, "v", "big.7z", "pw", kMd5, size));
        if (c.refusal != nullptr) {
            expect_refused(a, 0x5151);
            EXPECT_TRUE(out.wait_for_line(c.refusal, 2.0)) << out.text();
        } else {
            expect_accepted_then_stop(a);
        }
        EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
    }
    // The sizes only a package to receive uses: for a task that receives
    // nothing (here, a package from the card) none is refused for its size.
    const Answer card = call(CMD_NEGOTIATE, 2, negotiation(0, TF_CAED, "v", "big.bin", "", kMd5, 1ull << 40));
    ASSERT_EQ(card.result, 0);
    EXPECT_EQ(card.data[5], 1);
    EXPECT_EQ(call(CMD_STOP, u16(card.data, 1), {1}).result, 0);
}

// A package sent over the link is recorded in configs.json under its name
// and password, and that file holds UTF-8 text only: a negotiation with
// either in another encoding is answered as refused at once (task id 0, sta
// 6), before anything is sent. UTF-8 beyond ASCII is taken.
TEST_F(ModelManageTest, NamesAndPasswordsConfigsJsonCannotHoldAreRefused) {
    struct Case {
        const char* what;
        std::string name;
        std::string password;
        bool refused;
    };
    const Case cases[] = {
        {"a name that is not UTF-8", "\xff\xfeplate_b.7z", "pw", true},
        {"a Latin-1 password", "plate_b.7z", "caf\xe9", true},
        {"a UTF-8 name and password", "plaque_\xc3\xa9t\xc3\xa9.7z", "caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutputTap out;
        const Answer a = call(CMD_NEGOTIATE, 0x6161, negotiation(0, ON_LINE, "v", c.name, c.password, kMd5, 10));
        if (c.refused) {
            expect_refused(a, 0x6161);
            EXPECT_TRUE(out.wait_for_line("file name or password is not UTF-8", 2.0)) << out.text();
        } else {
            expect_accepted_then_stop(a);
        }
        EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
    }
}

// The worker gives a task's id back only once the task's last answer has
// gone: while that answer waits for the link, the task keeps its id and its
// place in the table. The test holds the link's send lock to keep the
// answer waiting.
TEST_F(ModelManageTest, TheWorkerGivesTheIdBackAfterTheLastAnswer) {
    // Seven tasks receiving and one to finish: the table is full of tasks
    // that do not give way.
    const std::vector<uint16_t> receiving = receiving_tasks(7, "r.7z");
    ASSERT_FALSE(HasFailure());
    const Answer unserved = call(CMD_NEGOTIATE, 3, negotiation(TASK_MODEL_PUBLIC, ON_LINE, "v", "m.bin", "", kMd5, 9));
    ASSERT_EQ(unserved.result, 0);
    const uint16_t id = u16(unserved.data, 1);
    std::mutex& send_lock = get_long_link_tcp_server_tab(0)->send_lock;
    std::unique_lock<std::mutex> hold(send_lock);
    {
        OutputTap out;
        ASSERT_EQ(call(CMD_STOP, id, {0}).result, 1);
        ASSERT_TRUE(wait_until([&] { return thread_state::some_thread_waits_on(&send_lock); }, 10.0))
            << "the worker never came to send";
        EXPECT_EQ(out.count_in_text("id_manage.release(" + std::to_string(id) + ")"), 0) << out.text();
        expect_refused(call(CMD_NEGOTIATE, 0x4444, negotiation(0, ON_LINE, "v", "more.7z", "", kMd5, 10)), 0x4444);
    }
    // Tapped before the worker may send: the release follows at once.
    OutputTap out;
    hold.unlock();
    const auto answers = worker_answers(1, 10.0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].data, stop_answer(id, 2));
    EXPECT_TRUE(out.wait_for_line("id_manage.release(" + std::to_string(id) + ")", 5.0)) << out.text();
    const uint16_t more = negotiate_online("more.7z", 10);
    EXPECT_NE(more, 0);
    EXPECT_NE(more, id);
    EXPECT_EQ(call(CMD_STOP, more, {1}).result, 0);
    for (uint16_t r : receiving) EXPECT_EQ(call(CMD_STOP, r, {1}).result, 0);
}

TEST_F(ModelManageTest, UnservedTaskTypesAreAnsweredDone) {
    for (uint8_t type : {TASK_MODEL_PUBLIC, TASK_MODEL_PRIVATE}) {
        SCOPED_TRACE(static_cast<int>(type));
        const Answer a = call(CMD_NEGOTIATE, 5, negotiation(type, ON_LINE, "v", "model.bin", "pw", kMd5, 10));
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(a.data[5], 0);
        const uint16_t id = u16(a.data, 1);
        OutputTap out;
        EXPECT_EQ(call(CMD_TRANMISSION, id, piece(1, "x")).result, -1);
        EXPECT_TRUE(out.wait_for_line("fp is null!", 2.0));
        EXPECT_EQ(call(CMD_STOP, id, {0}).result, 1);
        const auto answers = worker_answers(1, 10.0);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].data, stop_answer(id, 2));
        EXPECT_TRUE(out.wait_for_line("Task(" + std::to_string(type) + ") not supported", 2.0));
    }
}

TEST_F(ModelManageTest, TheTaskLogMasksThePassword) {
    OutputTap out;
    const Answer a = call(CMD_NEGOTIATE, 9, negotiation(0, ON_LINE, "v9", "mask.7z", "s3cr3tPw", kMd5, 10));
    ASSERT_EQ(a.result, 0);
    const uint16_t id = u16(a.data, 1);
    ASSERT_TRUE(out.wait_for_line("--------------end--------------", 3.0));
    const std::string text = out.text();
    EXPECT_NE(text.find("password:         '******'"), std::string::npos) << text;
    EXPECT_NE(text.find("version:          'v9'"), std::string::npos);
    EXPECT_NE(text.find("md5_sign:         '" + std::string(kMd5) + "'"), std::string::npos);
    EXPECT_NE(text.find("file_size:        10 Byte"), std::string::npos);
    EXPECT_NE(text.find("pkg_seq:          00000"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3tPw"), std::string::npos);
    EXPECT_EQ(call(CMD_STOP, id, {1}).result, 0);
}

TEST_F(ModelManageTest, OtherOperationsAreRefused) {
    OutputTap out;
    EXPECT_EQ(call(3, 1, {0}).result, -1);
    EXPECT_TRUE(out.wait_for_line("cmd_type is error: 3", 2.0));
    EXPECT_EQ(amm_negotiate_handle(CMD_STOP, 1, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(call(CMD_STOP, 4242, {0}).result, -1);
}

// The command row 0xF1 of TCP 37256: the answer goes back on the link.
TEST_F(ModelManageTest, TheCommandRowAnswersOnTheLink) {
    Bytes data{CMD_NEGOTIATE, 0x34, 0x12};
    const Bytes body = negotiation(0, BUILT_IN, "", "", "", kMd5, 0);
    data.insert(data.end(), body.begin(), body.end());
    feed_client(frame(0xF1, data, 7, 1));
    const auto frames = take_frames(kClientRing);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0xF1);
    EXPECT_TRUE(frames[0].is_ack());
    ASSERT_EQ(frames[0].data.size(), 6u);
    EXPECT_EQ(u16(frames[0].data, 3), 0x1234);
    EXPECT_EQ(call(CMD_STOP, u16(frames[0].data, 1), {1}).result, 0);
}

}  // namespace
