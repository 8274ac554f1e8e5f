// Log file output: rotation of ai.log into ai.log.0 .. ai.log.3, a rotation
// that fails, and the System V semaphore shared by processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/log/elog_test_util.h"
#include "thread_state.h"

using namespace elog_test;
namespace fs = std::filesystem;

namespace {

const std::string kErrorHead = "\033[1;31m[SYS-ERROR][2025-01-07 10:00:00][t][f][1] ";
const std::string kEnd = "\033[0m\n";
constexpr std::size_t kMiB = 1024 * 1024;

std::string log_error(const std::string& msg) {
    elog_output(0, ELOG_LVL_ERROR, "SYS", "t", "f", 1, "%s", msg.c_str());
    return kErrorHead + msg + kEnd;
}

// A file of exactly size bytes that starts with a marker.
std::string sized(const std::string& marker, std::size_t size) {
    std::string s = marker + "\n";
    s.resize(size, '.');
    return s;
}

// The log directory as name -> content; a directory shows as "<dir>".
std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(kLogDir)) {
        m[e.path().filename()] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return m;
}

void make_files(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        if (content == "<dir>") {
            fs::create_directories(kLogDir / name / "keep");
        } else {
            write_file(kLogDir / name, content);
        }
    }
}

class ElogFile : public LoggerTest {};

TEST_F(ElogFile, RotationTable) {
    // ai.log starts at exactly 1 MiB: line A still goes into it (the write
    // that crosses 1 MiB is appended), line B finds it above and rotates.
    const std::string big = sized("old ai.log", kMiB);
    const std::string A = kErrorHead + "line A" + kEnd;
    const std::string B = kErrorHead + "line B" + kEnd;
    const std::string C = kErrorHead + "line C" + kEnd;
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // besides ai.log
        std::map<std::string, std::string> after;   // besides ai.log.0 (big + A) and ai.log (B + C)
    };
    const std::vector<Case> cases = {
        {"only ai.log", {}, {}},
        {"full set: .3 removed, the others move up",
         {{"ai.log.0", "old .0\n"}, {"ai.log.1", "old .1\n"}, {"ai.log.2", "old .2\n"}, {"ai.log.3", "old .3\n"}},
         {{"ai.log.1", "old .0\n"}, {"ai.log.2", "old .1\n"}, {"ai.log.3", "old .2\n"}}},
        {"gaps .0 and .2", {{"ai.log.0", "old .0\n"}, {"ai.log.2", "old .2\n"}},
         {{"ai.log.1", "old .0\n"}, {"ai.log.3", "old .2\n"}}},
        {"gaps .1 and .3", {{"ai.log.1", "old .1\n"}, {"ai.log.3", "old .3\n"}}, {{"ai.log.2", "old .1\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log_dir();
        make_files(c.before);
        write_file(kLogPath, big);
        start();
        log_error("line A");
        EXPECT_EQ(file_size_or_zero(kLogPath), kMiB + A.size()) << "the crossing write is appended";
        log_error("line B");
        log_error("line C");
        stop();
        auto expected = c.after;
        expected["ai.log.0"] = big + A;
        expected["ai.log"] = B + C;
        EXPECT_EQ(snapshot(), expected);
    }
}

TEST_F(ElogFile, StartingAbove1MiBRotatesBeforeTheFirstWrite) {
    const std::string big = sized("2 MiB at start", 2 * kMiB);
    write_file(kLogPath, big);
    start();
    const std::string first = log_error("first");
    stop();
    EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"ai.log.0", big}, {"ai.log", first}}));
}

TEST_F(ElogFile, AnotherProcessRotatedMeanwhile) {
    const std::string big = sized("old ai.log", kMiB);
    struct Case {
        const char* name;
        std::function<void()> other;  // what the other process did to the files
        std::map<std::string, std::string> after_without_b;
        std::string ai_log_before_b;
    };
    const std::string A = kErrorHead + "line A" + kEnd;
    const std::vector<Case> cases = {
        {"rotated: the small new file is reopened, no second rotation",
         [] {
             fs::rename(kLogPath, kLogPath + ".0");
             write_file(kLogPath, "other\n");
         },
         {{"ai.log.0", big + A}}, "other\n"},
        {"removed: a new file is opened", [] { fs::remove(kLogPath); }, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log_dir();
        write_file(kLogPath, big);
        start();
        log_error("line A");  // this stream is now above 1 MiB
        c.other();
        const std::string B = log_error("line B");
        stop();
        auto expected = c.after_without_b;
        expected["ai.log"] = c.ai_log_before_b + B;
        EXPECT_EQ(snapshot(), expected);
    }
}

TEST_F(ElogFile, FailedRenameEndsFileOutputButNotTheConsole) {
    // ai.log.3 is a directory that cannot be removed, so moving ai.log.2 onto
    // it fails at the first step of the rotation.
    const std::string big = sized("old ai.log", kMiB);
    make_files({{"ai.log.2", "old .2\n"}, {"ai.log.3", "<dir>"}});
    write_file(kLogPath, big);
    start();
    const std::string A = log_error("line A");
    const std::string B = log_error("line B");
    const std::string C = log_error("line C");
    elog_output(0, ELOG_LVL_DEBUG, "SYS", "t", "f", 1, "line D");
    const std::string D = "\033[0;37m[SYS-DEBUG][2025-01-07 10:00:00][t][f][1] line D" + kEnd;
    std::string out = stop();
    EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{
                              {"ai.log", big + A}, {"ai.log.2", "old .2\n"}, {"ai.log.3", "<dir>"}}));
    EXPECT_EQ(out, A + B + C + D);
}

int sem_id() { return semget(ELOG_FILE_SEM_KEY, 1, 0); }

int sem_value() { return semctl(sem_id(), 0, GETVAL); }

// Ends the child of a fork with the status of a check (no gtest there).
[[noreturn]] void child_exit(bool ok) { _exit(ok ? 0 : 1); }

void write_byte(int fd) {
    char c = 1;
    ASSERT_EQ(write(fd, &c, 1), 1);
}

bool read_byte(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
}

TEST_F(ElogFile, TwoProcessesWriteAtOnceEveryLineIntact) {
    constexpr int kLines = 4000;  // about 3.3 MiB in all: three rotations, nothing removed
    auto lines_of = [](const std::string& who) {
        std::vector<std::string> v;
        for (int i = 0; i < kLines; ++i) {
            v.push_back(kErrorHead + who + " line " + std::to_string(i) + " " + std::string(380, who[0]) + kEnd);
        }
        return v;
    };
    auto write_all = [&](const std::string& who) {
        elog_get_dev_info(0)->console_enabled = 0;
        log_file_init();
        for (int i = 0; i < kLines; ++i) {
            elog_output(0, ELOG_LVL_ERROR, "SYS", "t", "f", 1, "%s line %d %s", who.c_str(), i,
                        std::string(380, who[0]).c_str());
        }
        log_file_deinit();
        elog_get_dev_info(0)->console_enabled = 1;
    };
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        bool ok = read_byte(go[0]);
        write_all("child");
        child_exit(ok);
    }
    close(go[0]);
    write_byte(go[1]);
    write_all("parent");
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string all;  // oldest first
    for (const char* name : {"ai.log.3", "ai.log.2", "ai.log.1", "ai.log.0", "ai.log"}) {
        all += read_file(kLogDir / name);
    }
    EXPECT_TRUE(fs::exists(kLogDir / "ai.log.2")) << "the writers must have rotated several times";
    expect_whole_lines(all, {lines_of("parent"), lines_of("child")});
}

std::atomic<int> signals_seen{0};
void on_signal(int) { signals_seen.fetch_add(1); }

// True while tid waits for a System V semaphore.
bool waits_for_semaphore(pid_t tid) { return thread_state::blocked_in(tid, {SYS_semop, SYS_semtimedop}); }

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(ElogFile, SignalWhileWaitingForTheSemaphoreKeepsTheLock) {
    // A child holds the semaphore; a logging thread waits for it and gets a
    // signal (handlers are installed without restart, as the process does).
    int go[2], held[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    start();
    ASSERT_EQ(sem_value(), 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sembuf take = {0, -1, SEM_UNDO};
        bool ok = semop(semget(ELOG_FILE_SEM_KEY, 1, 0), &take, 1) == 0;
        char c = 1;
        ok = write(held[1], &c, 1) == 1 && ok;
        ok = read(go[0], &c, 1) == 1 && ok;
        child_exit(ok);  // SEM_UNDO gives the semaphore back
    }
    ASSERT_TRUE(read_byte(held[0]));
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::string line;
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = gettid();
        line = log_error("waited for the semaphore");
    });
    // The writer waits for the semaphore, takes the signal, and waits again.
    // The signal breaks the wait: the thread wakes (one more switch) and is
    // back in the wait. (Under ThreadSanitizer the handler itself runs only
    // once the thread next enters the runtime, after the wait; it is checked
    // below.)
    EXPECT_TRUE(wait_until([&] { return writer_tid != 0 && waits_for_semaphore(writer_tid); }, std::chrono::seconds(20)));
    const long switches = thread_state::voluntary_switches(writer_tid);
    const int seen = signals_seen.load();
    pthread_kill(writer.native_handle(), SIGUSR1);
    EXPECT_TRUE(wait_until(
        [&] { return thread_state::voluntary_switches(writer_tid) > switches && waits_for_semaphore(writer_tid); },
        std::chrono::seconds(20)));
    EXPECT_EQ(sem_value(), 0) << "the child still holds it";
    EXPECT_EQ(read_file(kLogPath), "") << "written without the lock";

    write_byte(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    writer.join();
    EXPECT_GT(signals_seen.load(), seen) << "the handler never ran";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sem_value(), 1);
    sigaction(SIGUSR1, &old, nullptr);
    stop();
    EXPECT_EQ(read_file(kLogPath), line);
    for (int fd : {go[0], go[1], held[0], held[1]}) close(fd);
}

TEST_F(ElogFile, SemaphoreNeverMadeReadyIsGivenUp) {
    // Another process created the semaphore and never finished setting it up:
    // the logger waits briefly, then writes without it.
    if (sem_id() >= 0) semctl(sem_id(), 0, IPC_RMID);
    int id = semget(ELOG_FILE_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    start();
    const std::string line = log_error("without the semaphore");
    stop();
    EXPECT_EQ(read_file(kLogPath), line);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0) << "the logger must not touch a semaphore it gave up";
    semctl(id, 0, IPC_RMID);
}

}  // namespace
