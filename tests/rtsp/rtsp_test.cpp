// The RTSP server's entry points and the server object: port choice, the
// stream offered or not, log lines, restart, stop with waiting clients, the
// event thread and loop, the address in the URL prefix.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/oculon/ai_media_video.h"
#include "rtsp/rtsp.h"
#include "rtsp/rtsp_server.h"
#include "output_tap.h"
#include "rtsp_test_util.h"

using namespace rtsp_test;
using Lines = std::vector<std::string>;
using steady = std::chrono::steady_clock;

namespace {

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

class RtspEntry : public ::testing::Test {
protected:
    void SetUp() override { *get_ai_media_video_info() = ai_media_video_info_t{}; }
    void TearDown() override { SS_RtspServerStop(); }

    static void enable(int32_t payload_type) {
        auto& p = get_ai_media_video_info()->venc_param;
        p.payload_type = payload_type;
        p.rtsp_stream_enable = 1;
    }
};

// Names of this process's threads.
Lines thread_names() {
    Lines out;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        out.push_back(name);
    }
    if (d != nullptr) closedir(d);
    return out;
}

bool has_thread(const std::string& name) {
    auto names = thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST_F(RtspEntry, OpenMatchesTheStreamNamePrefixAndCloseNeedsAHandle) {
    struct Case {
        const char* name;
        bool found;
    };
    for (Case c : {Case{"video0", true}, Case{"video0/stream=0", true}, Case{"video1", false}, Case{"video", false},
                   Case{"", false}}) {
        StdoutCapture out;
        void* h = SS_OpenStream(c.name, nullptr);
        Lines logged = messages(out.text());
        EXPECT_EQ(h != nullptr, c.found) << c.name;
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], c.found ? "SS_OpenStream: 0" : "not found this stream, \"" + std::string(c.name) + "\"");
    }
    void* h = SS_OpenStream("video0", nullptr);
    EXPECT_EQ(h, SS_OpenStream("video0", nullptr));  // one stream, one handle
    EXPECT_EQ(SS_CloseStream(nullptr, nullptr), -1);
    StdoutCapture out;
    EXPECT_EQ(SS_CloseStream(h, nullptr), 0);
    EXPECT_EQ(messages(out.text()), Lines{"SS_CloseStream!"});
}

TEST_F(RtspEntry, WithoutTheStreamTheServerAnswersButOffersNothing) {
    {
        StdoutCapture out;
        ASSERT_EQ(SS_RtspServerStart(), 0);
        EXPECT_EQ(messages(out.text()), (Lines{"RTSP [0] not initializable!", "Rtsp server start!"}));
    }
    EXPECT_EQ(SS_RtspServerPort(), 554);
    EXPECT_EQ(request("OPTIONS", 554, "/video0"), 200);
    EXPECT_EQ(request("DESCRIBE", 554, "/video0"), 404);

    for (int i = 0; i < 2; ++i) {  // the second stop finds no server
        StdoutCapture out;
        EXPECT_EQ(SS_RtspServerStop(), 0);
        EXPECT_EQ(messages(out.text()), Lines{"Rtsp server stop!"});
    }
    EXPECT_EQ(SS_RtspServerPort(), 0);
    EXPECT_EQ(request("OPTIONS", 554), -1);  // nobody listens
}

TEST_F(RtspEntry, WithTheStreamTheUrlAndPayloadTypeAreLogged) {
    for (int32_t pt : {96, 265}) {
        enable(pt);
        StdoutCapture out;
        ASSERT_EQ(SS_RtspServerStart(), 0);
        EXPECT_EQ(messages(out.text()), (Lines{"================= RTSP [0]===================",
                                               "URL: [rtsp://192.168.144.60/video0] ",
                                               "Type: [" + std::to_string(pt) + "] ",
                                               "================= RTSP [0] ===================", "Rtsp server start!"}));
        SS_RtspServerStop();
    }
}

// Another listener on 554, on every address or on eth0's only: the server
// takes 555 and its URL shows it; once 554 is free a restart takes it back.
TEST_F(RtspEntry, PortInUseMovesToTheNextAndARestartTakes554Back) {
    enable(96);
    for (const char* addr : {"0.0.0.0", kEth0}) {
        {
            Listener other(addr, 554);
            ASSERT_TRUE(other.ok()) << addr;
            StdoutCapture out;
            ASSERT_EQ(SS_RtspServerStart(), 0);
            EXPECT_EQ(messages(out.text()).at(1), "URL: [rtsp://192.168.144.60:555/video0] ") << addr;
            EXPECT_EQ(SS_RtspServerPort(), 555);
            EXPECT_EQ(request("OPTIONS", 555), 200);
            SS_RtspServerStop();
        }
        ASSERT_EQ(SS_RtspServerStart(), 0);
        EXPECT_EQ(SS_RtspServerPort(), 554) << addr;
        SS_RtspServerStop();
    }
}

// Stop with clients connected, one of them waiting for the media (no frame
// comes from the encoder): stop returns at once, every client's connection
// is closed, and the restarted server binds 554 again.
TEST_F(RtspEntry, StopWithClientsReturnsAndTheRestartGets554) {
    enable(96);
    ASSERT_EQ(SS_RtspServerStart(), 0);
    int idle = connect_to(kEth0, 554);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(request_on(idle, "OPTIONS", "rtsp://192.168.144.60/video0"), 200);
    int waiting = connect_to(kEth0, 554);
    ASSERT_GE(waiting, 0);
    OutputTap out;
    std::thread describe([&] {
        EXPECT_NE(request_on(waiting, "DESCRIBE", "rtsp://192.168.144.60/video0", 30000), 0);  // answered or closed
    });
    // The server has taken the DESCRIBE and opened the stream for it.
    EXPECT_TRUE(out.wait_for("SS_OpenStream: 0", 1, 20.0));

    auto t = steady::now();
    EXPECT_EQ(SS_RtspServerStop(), 0);
    EXPECT_LT(seconds_since(t), 2.0);
    describe.join();
    EXPECT_LT(seconds_since(t), 3.0);
    char c;
    EXPECT_EQ(recv(idle, &c, 1, 0), 0);  // closed by the server
    close(idle);
    close(waiting);

    ASSERT_EQ(SS_RtspServerStart(), 0);
    EXPECT_EQ(SS_RtspServerPort(), 554);
    EXPECT_EQ(request("OPTIONS"), 200);
}

// Without a frame from the encoder (no channel at all here), a DESCRIBE is
// answered 503 after the 5 s wait for the parameter sets.
TEST_F(RtspEntry, DescribeWithoutFramesFailsWithinTheBound) {
    enable(265);
    ASSERT_EQ(SS_RtspServerStart(), 0);
    auto t = steady::now();
    EXPECT_EQ(request("DESCRIBE", 554, "/video0", 30000), 503);
    EXPECT_GE(seconds_since(t), 4.5);
    EXPECT_LT(seconds_since(t), 7.5);
}

TEST_F(RtspEntry, SigpipeIsIgnoredFromTheStartOn) {
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(SS_RtspServerStart(), 0);
    struct sigaction sa{};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

// The event thread is named after the URL prefix, cut to the 15 characters
// the kernel takes; it is gone after the stop.
TEST_F(RtspEntry, EventThreadNamedAfterTheUrlPrefix) {
    ASSERT_EQ(SS_RtspServerStart(), 0);
    auto t = steady::now();
    while (!has_thread("rtsp://192.168.") && seconds_since(t) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(has_thread("rtsp://192.168."));
    SS_RtspServerStop();
    EXPECT_FALSE(has_thread("rtsp://192.168."));
}

// A failing poll in the event loop is reported on standard error with the
// watched descriptors, and the loop goes on serving.
TEST(RtspEventLoop, PollFailureIsReportedAndTheLoopGoesOn) {
    RtspServer server;
    ASSERT_EQ(server.SetRTSPServerPort(554), 0);
    ASSERT_EQ(server.Start(), 0);
    ASSERT_EQ(request("OPTIONS"), 200);

    // poll() refuses more descriptors than the open-file limit allows.
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    std::string err;
    {
        OutputTap tap(STDERR_FILENO);
        rlimit tiny = old;
        tiny.rlim_cur = 1;
        setrlimit(RLIMIT_NOFILE, &tiny);
        g_main_context_wakeup(server.GetUsageEnvironmentObj());
        tap.wait_for_line("socket numbers used in the select() call:", 10.0);
        setrlimit(RLIMIT_NOFILE, &old);
        err = tap.text();
    }

    EXPECT_NE(err.find("BasicTaskScheduler::SingleStep(): select() fails: Invalid argument\n"
                       "socket numbers used in the select() call:"),
              std::string::npos)
        << err.substr(0, 300);
    EXPECT_EQ(request("OPTIONS"), 200);
    EXPECT_EQ(server.Join(), 0);
}

TEST(RtspEventLoop, PollFailureNamesTheWatchedDescriptors) {
    ::testing::internal::CaptureStderr();
    GPollFD fds[2] = {{7, G_IO_IN, 0}, {9, G_IO_IN, 0}};
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tiny = old;
    tiny.rlim_cur = 1;
    setrlimit(RLIMIT_NOFILE, &tiny);
    EXPECT_EQ(rtsp_event_poll(fds, 2, 0), 0);
    setrlimit(RLIMIT_NOFILE, &old);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("socket numbers used in the select() call: 7 9\n"), std::string::npos) << err;
}

// The host's own address is the source address towards other hosts; when
// that comes out as 0.0.0.0 (no route) or 127.0.0.1 (a route through lo),
// eth0's address stands instead, and 0.0.0.0 when eth0 has none either.
TEST(RtspAddress, OwnAddressFallsBackToEth0) {
    struct Case {
        const char* setup;
        const char* undo;
        const char* want;
    };
    const Case cases[] = {
        {"true", "true", kEth0},  // the sandbox has no route to other hosts
        {"ip route add 224.0.0.0/4 dev lo", "ip route del 224.0.0.0/4 dev lo", kEth0},
        {"ip route add default dev eth0", "ip route del default dev eth0", kEth0},
        {"ip addr del 192.168.144.60/24 dev eth0", "ip addr add 192.168.144.60/24 dev eth0", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::system(c.setup), 0) << c.setup;
        EXPECT_EQ(rtsp_own_address(), c.want) << c.setup;
        ASSERT_EQ(std::system(c.undo), 0) << c.undo;
    }
}
