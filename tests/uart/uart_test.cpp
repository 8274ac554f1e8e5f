// The serial port: line set-up, the device's own port inside the sandbox
// (/dev/ttyAMA4, relayed to DEVROOT_SERIAL_SOCK), whole writes, and closing
// the port while it is in use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_limit.h"
#include "link/small_protocol_hal.h"
#include "link/link_test_util.h"
#include "thread_state.h"
#include "uart/uart.h"

using namespace link_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct Pty {
    Fd master, slave;
    std::string path;
    Pty() {
        int m = -1, s = -1;
        char name[64] = {};
        if (openpty(&m, &s, name, nullptr, nullptr) == 0) {
            master.fd = m;
            slave.fd = s;
            path = name;
        }
    }
};

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A pseudo-terminal always keeps 8 data bits and no parity whatever is
// asked, so the accepted cases check what it does keep: stop bits, flow
// control, input parity checking, speed and raw mode.
struct SettingCase {
    const char* name;
    int baud, flow, databits, stopbits, parity;
    const char* error;  // nullptr: accepted
    tcflag_t cflag_set, cflag_clear, iflag_set;
    speed_t speed;
};

const SettingCase kSettings[] = {
    {"9 data bits", 115200, 0, 9, 1, 'N', "Unsupported data size", 0, 0, 0, 0},
    {"4 data bits", 115200, 0, 4, 1, 'N', "Unsupported data size", 0, 0, 0, 0},
    {"parity X", 115200, 0, 8, 1, 'X', "Unsupported parity", 0, 0, 0, 0},
    {"3 stop bits", 115200, 0, 8, 3, 'N', "Unsupported stop bits", 0, 0, 0, 0},
    {"0 stop bits", 115200, 0, 8, 0, 'N', "Unsupported stop bits", 0, 0, 0, 0},
    {"8N1", 115200, 0, 8, 1, 'N', nullptr, CREAD | CLOCAL, CSTOPB | CRTSCTS, 0, B115200},
    {"7E2 with RTS/CTS", 57600, 1, 7, 2, 'e', nullptr, CSTOPB | CRTSCTS | CREAD | CLOCAL, 0, INPCK, B57600},
    {"8O1", 9600, 0, 8, 1, 'o', nullptr, CREAD | CLOCAL, CSTOPB | CRTSCTS, INPCK, B9600},
    {"5S1: space set as no parity", 2500000, 0, 5, 1, 'S', nullptr, CREAD | CLOCAL, CSTOPB, 0, B2500000},
    {"6N2 at 300", 300, 0, 6, 2, 'n', nullptr, CSTOPB, CRTSCTS, 0, B300},
    {"a rate outside the table keeps the speed", 38400, 0, 8, 1, 'N', nullptr, CREAD, 0, 0, B115200},
};

TEST(UartSet, TableOfSettings) {
    for (const SettingCase& c : kSettings) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_GE(pty.slave.fd, 0);
        termios start{};
        tcgetattr(pty.slave.fd, &start);
        cfsetspeed(&start, B115200);
        tcsetattr(pty.slave.fd, TCSANOW, &start);
        StdoutCapture cap;
        const int r = uart_set(pty.slave.fd, c.baud, c.flow, c.databits, c.stopbits, c.parity);
        const std::string& text = cap.text();
        if (c.error != nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(count_lines(text, c.error), 1) << text;
            EXPECT_TRUE(is_error_line(line_with(text, c.error)));
            continue;
        }
        EXPECT_EQ(r, 0) << text;
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave.fd, &t), 0);
        EXPECT_EQ(t.c_cflag & c.cflag_set, c.cflag_set);
        EXPECT_EQ(t.c_cflag & c.cflag_clear, 0u);
        EXPECT_EQ(t.c_iflag & INPCK, c.iflag_set);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
}

TEST(UartSet, NotATerminal) {
    Fd null(open("/dev/null", O_RDWR));
    StdoutCapture cap;
    EXPECT_EQ(uart_set(null.fd, 115200, 0, 8, 1, 'N'), -1);
    EXPECT_EQ(count_lines(cap.text(), "SetupSerial 1: "), 1) << cap.text();
}

TEST(UartPort, MissingDeviceLeavesThePortClosed) {
    uart_port_info_t* port = get_uart_init_info(0);
    const char* saved = port->path;
    port->path = "/dev/ttyAMA9";
    StdoutCapture cap;
    EXPECT_EQ(uart_init(), -1);
    port->path = saved;
    const std::string& text = cap.text();
    EXPECT_EQ(count_lines(text, "uart_open /dev/ttyAMA9 faild"), 1) << text;
    EXPECT_EQ(count_lines(text, "Can't Open Serial Port: No such file or directory"), 1) << text;
    uint8_t buf[16];
    EXPECT_EQ(uart_read(0, buf, sizeof buf), 0);
    EXPECT_EQ(uart_write(0, buf, sizeof buf), 0);
    EXPECT_EQ(port->open, 0u);
    EXPECT_EQ(get_uart_init_info(1), nullptr);
}

TEST(UartPort, InitSetsTheLineOfTheDevicePort) {
    ASSERT_EQ(uart_init(), 0);
    const std::string out = run("stty -F /dev/ttyAMA4 -a");
    uart_deinit();
    std::set<std::string> tokens;
    std::string flat = out;
    for (char& c : flat) {
        if (c == ';' || c == '\n') c = ' ';
    }
    std::istringstream in(flat);
    for (std::string t; in >> t;) tokens.insert(t);
    for (const char* want : {"115200", "cs8", "-parenb", "-cstopb", "-crtscts", "clocal", "cread", "-icanon", "-echo",
                             "-isig", "-opost"}) {
        EXPECT_TRUE(tokens.count(want)) << want << "\n" << out;
    }
    EXPECT_NE(out.find("speed 115200 baud"), std::string::npos) << out;
    EXPECT_NE(out.find("min = 1"), std::string::npos) << out;
    EXPECT_NE(out.find("time = 1"), std::string::npos) << out;
}

int connect_serial() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char* path = std::getenv("DEVROOT_SERIAL_SOCK");
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path ? path : "/run/devroot/serial.sock");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Bytes read_n(int fd, size_t n, std::chrono::milliseconds limit) {
    Bytes out;
    const auto deadline = Clock::now() + limit;
    while (out.size() < n && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// A 1,024-byte frame each way between a peer on the relayed serial line and
// small link 0.
TEST(UartPort, LargestFrameRoundTripThroughThePseudoTerminal) {
    ASSERT_EQ(uart_init(), 0);
    Fd peer(connect_serial());
    ASSERT_GE(peer.fd, 0);
    small_link_entity* link = get_small_link_info(0);
    link->lookup = record_all;
    received.clear();

    const Bytes in_data = pattern(1014, 3);
    const Bytes in_frame = small_frame(0x0B, in_data, 77);
    ASSERT_EQ(in_frame.size(), 1024u);
    ASSERT_EQ(write(peer.fd, in_frame.data(), in_frame.size()), 1024);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (received.empty() && Clock::now() < deadline) small_prot_run_unpack_item(0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, in_data);
    EXPECT_EQ(received[0].seq, 77);

    const Bytes out_data = pattern(1014, 9);
    prot_msg m{};
    m.link = 0;
    m.cmd = 0x0C;
    m.len = 1014;
    m.data = out_data.data();
    m.prot_type = PROT_TYPE_SMALL;
    small_protocol_send(&m);
    EXPECT_EQ(read_n(peer.fd, 1024, std::chrono::seconds(10)), small_frame(0x0C, out_data, link->tx_seq));

    link->lookup = nullptr;
    uart_deinit();
}

// Closing the port while the serial pump reads and a sender writes: both
// see the port closed (0) and never touch a closed or reused descriptor.
TEST(UartPort, DeinitWhileReadingAndWriting) {
    ASSERT_EQ(uart_init(), 0);
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        uint8_t buf[64];
        while (!stop) uart_read(0, buf, sizeof buf);
    });
    std::thread sender([&] {
        const uint8_t b[8] = {};
        while (!stop) uart_write(0, b, sizeof b);
    });
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uart_deinit();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(uart_init(), 0);
    }
    uart_deinit();
    uint8_t buf[4];
    const auto t0 = Clock::now();
    EXPECT_EQ(uart_read(0, buf, sizeof buf), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5));  // closed: no wait at all
    EXPECT_EQ(uart_write(0, buf, sizeof buf), 0);
    stop = true;
    pump.join();
    sender.join();
    EXPECT_EQ(get_uart_init_info(0)->fd, -1);
}

// The serial pump's wait for input: it ends when the peer writes, on
// uart_wake, and when the port is closed under it (uart_deinit does not wait
// behind it); on a closed port only the wake-up or the time-out ends it.
TEST(UartPort, WaitForInputEndsOnInputWakeAndClose) {
    ASSERT_EQ(uart_init(), 0);
    Fd peer(connect_serial());
    ASSERT_GE(peer.fd, 0);
    uart_wait_input(0, 0);  // takes the wake-up that uart_init posted
    EXPECT_EQ(uart_wait_input(0, 0), 0);

    ASSERT_EQ(write(peer.fd, "x", 1), 1);
    EXPECT_EQ(uart_wait_input(0, 10000), 1);
    uint8_t b = 0;
    EXPECT_EQ(uart_read(0, &b, 1), 1);
    EXPECT_EQ(b, 'x');

    // A waiter without a time-out, blocked in poll, ended by a wake-up and
    // then by closing the port.
    auto blocked_waiter = [](std::atomic<int>& result, std::thread& t) {
        std::atomic<pid_t> tid{0};
        t = std::thread([&result, &tid] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            result = uart_wait_input(0, -1);
        });
        const auto until = Clock::now() + std::chrono::seconds(10);
        while ((tid.load() == 0 || !thread_state::blocked_in(tid.load(), {SYS_poll, SYS_ppoll})) &&
               Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return thread_state::blocked_in(tid.load(), {SYS_poll, SYS_ppoll});
    };
    for (const bool close_port : {false, true}) {
        SCOPED_TRACE(close_port ? "closed" : "woken");
        std::atomic<int> result{-1};
        std::thread waiter;
        EXPECT_TRUE(blocked_waiter(result, waiter));
        if (close_port) {
            uart_deinit();
        } else {
            uart_wake(0);
        }
        waiter.join();
        EXPECT_EQ(result.load(), 0);
    }
    EXPECT_EQ(get_uart_init_info(0)->fd, -1);
    ASSERT_EQ(write(peer.fd, "y", 1), 1);  // a closed port is not looked at
    EXPECT_EQ(uart_wait_input(0, 20), 0);
}

// Frames that reach small link 0's handler, counted from the pump thread.
std::atomic<int> pumped_frames{0};
void count_frame(prot_msg*) { ++pumped_frames; }
link_action_func count_all(uint8_t, uint8_t) { return count_frame; }

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The serial pump, run as "uart_rec" runs it, while the process has no
// descriptor to spare: its wait for input needs a descriptor of its own, and
// without one the pump still reads the port at its pace, so frames written
// during the shortage and after it are parsed.
TEST(UartPort, PumpKeepsReadingAtTheDescriptorLimit) {
    ASSERT_EQ(uart_init(), 0);
    Fd peer(connect_serial());
    ASSERT_GE(peer.fd, 0);
    small_link_entity* link = get_small_link_info(0);
    link->lookup = count_all;
    pumped_frames = 0;
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread pump([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop) {
            small_prot_run_unpack_item(0);
            small_prot_pump_wait(0, -1);
        }
    });
    // Idle: waiting for input on a descriptor of its own.
    EXPECT_TRUE(wait_until([&] { return tid != 0 && thread_state::blocked_in(tid, {SYS_poll, SYS_ppoll}); },
                           std::chrono::seconds(10)));
    const Bytes frame = small_frame(0xFF, {}, 1, 1);
    const SwitchCount sleeps(tid);  // opened while descriptors are still free
    {
        DescriptorsExhausted full;
        ASSERT_EQ(full.error(), EMFILE);
        // The descriptor the pump waits on, once closed, cannot be had again.
        full.lower_to(3);
        ASSERT_EQ(write(peer.fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        EXPECT_TRUE(wait_until([&] { return pumped_frames == 1; }, std::chrono::seconds(10)));
        // The pump has gone to sleep and looked again a few times since (a
        // pump deaf to the port sleeps twice after the frame, then waits
        // for a wake-up alone).
        const long switches = sleeps.now();
        EXPECT_TRUE(wait_until([&] { return sleeps.now() >= switches + 6; }, std::chrono::seconds(5)));
        ASSERT_EQ(write(peer.fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        EXPECT_TRUE(wait_until([&] { return pumped_frames == 2; }, std::chrono::seconds(10)));
    }
    // Descriptors are back: the pump still reads.
    ASSERT_EQ(write(peer.fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(wait_until([&] { return pumped_frames == 3; }, std::chrono::seconds(10)));
    stop = true;
    small_prot_pump_wake(0);
    pump.join();
    link->lookup = nullptr;
    uart_deinit();
}

void on_signal(int) {}

// Writes interrupted by signals come back short; every byte still goes out,
// in order.
TEST(UartSend, ShortWritesAreContinued) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd rd(p[0]), wr(p[1]);
    struct sigaction sa{};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns what it wrote
    sigaction(SIGUSR1, &sa, nullptr);

    const Bytes data = pattern(1 << 20, 5);
    std::atomic<bool> writing{true};
    int result = 0;
    std::thread writer([&] {
        result = uart_send(wr.fd, data.data(), static_cast<int>(data.size()));
        writing = false;
    });
    const pthread_t wt = writer.native_handle();
    std::thread kicker([&] {
        while (writing) {
            pthread_kill(wt, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Bytes got;
    while (got.size() < data.size()) {
        uint8_t buf[4096];
        const ssize_t n = read(rd.fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    writer.join();
    kicker.join();
    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_TRUE(got == data);
}

TEST(UartSend, ErrorIsReported) {
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    Fd wr(p[1]);
    const uint8_t b[10] = {};
    StdoutCapture cap;
    EXPECT_EQ(uart_send(wr.fd, b, sizeof b), -1);
    EXPECT_EQ(count_lines(cap.text(), "send error: Broken pipe(errno: 32)"), 1) << cap.text();
    EXPECT_EQ(count_lines(cap.text(), "sned error:0 10"), 1) << cap.text();
}

}  // namespace
