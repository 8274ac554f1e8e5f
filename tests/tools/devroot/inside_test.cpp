// What a sandboxed test may rely on, checked from inside the device root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// `environ` is handed to posix_spawnp in `spawn`, so helpers such as nsenter and socat get this
// process's environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file in binary mode, so the text comes back byte for byte with its trailing
// newline; checks such as "in\n" and "devroot-init\n" depend on that.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed before the check so that the assertion also covers the flush. A write that
// a read-only or fake file refuses then fails at `path`. ASSERT_TRUE only leaves spit, so the
// calling test goes on unless the call is wrapped in ASSERT_NO_FATAL_FAILURE.
void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    ASSERT_TRUE(out) << path;
}

// Owns one descriptor and closes it when destroyed; copying is deleted so it is closed at most
// once. Tests that close early set `fd` to -1 so the destructor skips it.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Every descriptor the tests use is non-blocking and every wait below has a
// deadline, so a fault shows as a failed expectation instead of a hang.

// Reads from `fd` until `want` bytes arrived or `timeout` passed.
std::string read_n(int fd, size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    // Polls in 50 ms slices so the deadline is looked at again even while nothing arrives. End of
    // file or a hard error stops early and returns the bytes read so far.
    while (got.size() < want && Clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        // Asks only for what is still missing so bytes meant for a later read stay queued. For
        // example, with want 256 and 100 bytes already read, the next read asks for min(4096, 156)
        // = 156.
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Writes all of `data` to the non-blocking `fd` within `timeout`.
void write_all(int fd, const std::string& data,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t done = 0;
    auto deadline = Clock::now() + timeout;
    while (done < data.size()) {
        // The deadline is checked before every attempt, so a peer that never drains fails the test
        // instead of looping forever.
        ASSERT_LT(Clock::now(), deadline) << "write blocked; " << done << " of " << data.size()
                                          << " bytes written";
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p {fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        // Zero, or an error other than EAGAIN/EINTR, fails here.
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

// O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK suits the polling
// loops of read_n and write_all.
int open_tty() { return open("/dev/ttyAMA4", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// Connects a non-blocking client to the serial relay; -1 on failure. The
// connection is queued by the kernel even while the relay serves another
// client, so this only waits while the listen backlog is full.
int connect_serial() {
    // Non-blocking, so a full backlog makes connect fail with EAGAIN instead of blocking; the loop
    // below then retries every 20 ms until the deadline.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", std::getenv("DEVROOT_SERIAL_SOCK"));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        // Any other error, such as a missing socket file, gives up at once.
        if (errno != EAGAIN || Clock::now() >= deadline) break;
        usleep(20000);
    }
    close(fd);
    return -1;
}

// Ends a helper process: SIGTERM, then SIGKILL when it has not gone within
// `grace` (socat, for one, may swallow a SIGTERM that arrives at the wrong
// moment and go on waiting for traffic). Returns true when it is reaped.
bool end_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    // Reaping is polled with WNOHANG every 10 ms. False means the child was still not reaped 10 s
    // after SIGKILL.
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(10000);
    }
    return false;
}

// argv points into the strings of `args`, which must outlive the call. posix_spawnp looks argv[0]
// up in PATH. The child is not reaped here; callers end it with end_process.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

std::string source_dir() { return OCULON_SOURCE_DIR; }

TEST(DevrootProcess, RunsAsChildOfTheSandboxInit) {
    EXPECT_NE(getpid(), 1);
    // The test must run directly under pid 1, whose command name is devroot-init.
    EXPECT_EQ(getppid(), 1);
    EXPECT_EQ(slurp("/proc/1/comm"), "devroot-init\n");
    char host[64] = {};
    gethostname(host, sizeof host);
    EXPECT_STREQ(host, "oculon");
}

TEST(DevrootProcess, HasTheFixedEnvironment) {
    EXPECT_STREQ(std::getenv("DEVROOT"), "1");
    EXPECT_STREQ(std::getenv("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_STREQ(std::getenv("HOME"), "/root");
    EXPECT_STREQ(std::getenv("LANG"), "C.UTF-8");
    EXPECT_STREQ(std::getenv("DEVROOT_CAMERA_NETNS"), "/run/devroot/camera.netns");
    EXPECT_STREQ(std::getenv("DEVROOT_SERIAL_SOCK"), "/run/devroot/serial.sock");
    // With TZ unset, localtime uses the system zone, so a zero tm_gmtoff shows that zone is UTC.
    EXPECT_EQ(std::getenv("TZ"), nullptr);
    // Local time is UTC.
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_gmtoff, 0);
}

TEST(DevrootFiles, DeviceImageBeforeFirstStart) {
    ASSERT_TRUE(fs::is_directory("/app/log/raw_log"));
    EXPECT_TRUE(fs::is_empty("/app/log/raw_log"));

    struct stat st {};
    ASSERT_EQ(stat("/app/cfg/keys/log.key", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string key = slurp("/app/cfg/keys/log.key");
    // The key is 32 printable characters followed by one newline.
    ASSERT_EQ(key.size(), 33u);
    EXPECT_EQ(key.back(), '\n');
    // The cast to unsigned char keeps negative char values away from std::isprint.
    for (size_t i = 0; i < 32; ++i) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(key[i]))) << i;

    // Every file of the sandbox's key folder is there, with mode 0600.
    for (const auto& e : fs::directory_iterator(fs::path(source_dir()) / "tools/devroot/keys")) {
        // Each key file of the source tree's tools/devroot/keys folder is matched by name, mode
        // and content against its copy under /app/cfg/keys.
        fs::path copy = fs::path("/app/cfg/keys") / e.path().filename();
        ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << copy;
        EXPECT_EQ(slurp(copy), slurp(e.path())) << copy;
    }
}

TEST(DevrootFiles, FreshWritableDirectories) {
    for (const char* dir : {"/mnt", "/run", "/tmp", "/app"}) {
        SCOPED_TRACE(dir);
        // The probe is removed each time, so /mnt can still be checked empty afterwards.
        std::string probe = std::string(dir) + "/devroot-probe";
        spit(probe, "x");
        EXPECT_EQ(slurp(probe), "x");
        EXPECT_EQ(unlink(probe.c_str()), 0);
    }
    EXPECT_TRUE(fs::is_empty("/mnt"));
    // The host's system is there but read-only.
    EXPECT_TRUE(fs::exists("/usr/bin/python3"));
    EXPECT_EQ(open("/usr/devroot-probe", O_WRONLY | O_CREAT, 0644), -1);
    // errno is read straight after the failed open; EROFS means the file system is read-only
    // rather than lacking permission.
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(open("/etc/devroot-probe", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
}

TEST(DevrootFiles, SourceTreeReadOnlyBuildTreeWritable) {
    std::string src = source_dir();
    std::string bin = OCULON_BINARY_DIR;
    EXPECT_TRUE(fs::exists(fs::path(src) / "CMakeLists.txt"));
    std::string in_src = src + "/devroot-probe";
    EXPECT_EQ(open(in_src.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    // The pid in the name keeps concurrent runs from clashing in the shared build tree.
    std::string in_bin = bin + "/devroot-probe-" + std::to_string(getpid());
    spit(in_bin, "x");
    EXPECT_EQ(unlink(in_bin.c_str()), 0);
}

TEST(DevrootFiles, KernelSettingsAreWritableFakes) {
    for (const char* name : {"drop_caches", "dirty_ratio", "dirty_background_ratio",
                             "dirty_expire_centisecs", "dirty_writeback_centisecs"}) {
        SCOPED_TRACE(name);
        std::string path = std::string("/proc/sys/vm/") + name;
        std::string before = slurp(path);
        // Only the format of drop_caches is left unchecked; like the others it must keep what is
        // written.
        if (std::string(name) != "drop_caches") {
            EXPECT_TRUE(std::regex_match(before, std::regex("[0-9]+\n")));
        }
        spit(path, "10\n");
        EXPECT_EQ(slurp(path), "10\n");
    }
}

TEST(DevrootFiles, GpioTree) {
    struct Pin {
        int n;
        const char* value;
    };
    // Pin 41 starts at "1\n" and pins 42 and 43 at "0\n"; each pin is set to "1\n" and then put
    // back.
    for (Pin pin : {Pin{41, "1\n"}, Pin{42, "0\n"}, Pin{43, "0\n"}}) {
        SCOPED_TRACE(pin.n);
        std::string dir = "/sys/class/gpio/gpio" + std::to_string(pin.n);
        EXPECT_EQ(slurp(dir + "/direction"), "in\n");
        EXPECT_EQ(slurp(dir + "/value"), pin.value);
        spit(dir + "/value", "1\n");
        EXPECT_EQ(slurp(dir + "/value"), "1\n");
        spit(dir + "/value", pin.value);  // as found, for the next test or repeat
    }
    // export and unexport read back exactly what was written, without a newline.
    spit("/sys/class/gpio/export", "41");
    EXPECT_EQ(slurp("/sys/class/gpio/export"), "41");
    spit("/sys/class/gpio/unexport", "41");
    EXPECT_EQ(slurp("/sys/class/gpio/unexport"), "41");
}

TEST(DevrootPrivileges, ClockCannotBeSet) {
    timeval tv {};
    gettimeofday(&tv, nullptr);
    // errno is cleared so that EPERM can only come from settimeofday.
    errno = 0;
    EXPECT_EQ(settimeofday(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    EXPECT_EQ(clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(DevrootPrivileges, RebootIsRecordedOnly) {
    // While this marker exists, reboot only writes a time stamp. Both commands must exit 0 and add
    // one line each.
    spit("/run/devroot/reboot-record-only", "");
    timespec before {}, after {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_EQ(std::system("reboot"), 0);
    ASSERT_EQ(std::system("/usr/local/sbin/reboot -f"), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);

    std::string log = slurp("/run/devroot/reboot.log");
    // Each line holds seconds and nine digits of nanoseconds, which are compared with
    // CLOCK_MONOTONIC readings taken around the two calls.
    std::regex line("([0-9]+)\\.([0-9]{9})\n");
    std::vector<double> times;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        times.push_back(std::stod((*it)[1].str() + "." + (*it)[2].str()));
    ASSERT_EQ(times.size(), 2u) << log;
    // Widened by 1 µs on each side for double rounding. Before = 12 s 500 ns gives lo =
    // 11.9999995.
    double lo = before.tv_sec + before.tv_nsec / 1e9 - 1e-6;
    double hi = after.tv_sec + after.tv_nsec / 1e9 + 1e-6;
    for (double t : times) {
        EXPECT_GE(t, lo);
        EXPECT_LE(t, hi);
    }
    // Both files are removed so a repeat starts with an empty log and real reboot handling.
    unlink("/run/devroot/reboot.log");
    unlink("/run/devroot/reboot-record-only");
}

TEST(DevrootNetwork, Eth0HoldsTheDeviceAddressAndNoDefaultRoute) {
    ifaddrs* ifs = nullptr;
    ASSERT_EQ(getifaddrs(&ifs), 0);
    std::vector<std::string> names;
    bool found = false;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        // Entries without an address and non-IPv4 entries are skipped.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        names.push_back(std::string(i->ifa_name) + "=" + buf);
        if (std::string(i->ifa_name) == "eth0" && std::string(buf) == "192.168.144.60") {
            found = true;
            char mask[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
            EXPECT_STREQ(mask, "255.255.255.0");
        }
    }
    freeifaddrs(ifs);
    EXPECT_TRUE(found);
    // Only lo and eth0: nothing of the host's network is here.
    std::sort(names.begin(), names.end());
    // Sorted, so the order from getifaddrs does not matter; exactly these two entries may exist.
    EXPECT_EQ(names, (std::vector<std::string>{"eth0=192.168.144.60", "lo=127.0.0.1"}));
    // The product adds its own default route.
    std::istringstream routes(slurp("/proc/net/route"));
    std::string line;
    // The first line of /proc/net/route holds column names.
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        fields >> iface >> destination;
        // The destination is hex, and 00000000 marks a default route.
        EXPECT_NE(destination, "00000000") << line;
    }
}

TEST(DevrootNetwork, PeerInTheCameraNamespaceIsReachable) {
    pid_t peer = spawn({"nsenter", "--net=/run/devroot/camera.netns", "socat",
                        "TCP-LISTEN:37256,bind=192.168.144.25,reuseaddr", "EXEC:cat"});
    ASSERT_GT(peer, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(37256);
    inet_pton(AF_INET, "192.168.144.25", &addr.sin_addr);
    Fd s;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A bounded connect; the socket turns non-blocking once connected.
        timeval limit {1, 0};
        // On Linux, SO_SNDTIMEO also bounds a blocking connect, here to one second per attempt.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            s.fd = fd;
            break;
        }
        close(fd);
        usleep(20000);
    }
    // The peer is ended before the assertion leaves the test, so it is not left running.
    if (s.fd < 0) end_process(peer);
    ASSERT_GE(s.fd, 0) << "no connection to 192.168.144.25:37256";
    sockaddr_in local {};
    socklen_t len = sizeof local;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len);
    char buf[INET_ADDRSTRLEN];
    // Traffic to the camera peer must leave from eth0's address.
    EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf), "192.168.144.60");
    write_all(s.fd, "ping\n");
    EXPECT_EQ(read_n(s.fd, 5, std::chrono::seconds(10)), "ping\n");
    close(s.fd);
    // Already closed, so the Fd destructor must not close it again.
    s.fd = -1;
    EXPECT_TRUE(end_process(peer));
}

// Every byte value from 0 to 255 in order, so a byte that is changed, dropped or taken as a
// control character shows up as a mismatch.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(DevrootSerial, BytesPassUnchangedBothWays) {
    Fd tty(open_tty());
    ASSERT_GE(tty.fd, 0) << std::strerror(errno);
    EXPECT_TRUE(isatty(tty.fd));
    Fd client(connect_serial());
    ASSERT_GE(client.fd, 0) << std::strerror(errno);

    // Client to port first: those bytes wait until the relay has taken the
    // client, and once they arrive the client is attached.
    const std::string bytes = all_bytes();
    // connect_serial returns once the connection is queued; these bytes only reach the port after
    // the relay has taken this client.
    write_all(client.fd, bytes);
    EXPECT_EQ(read_n(tty.fd, bytes.size(), std::chrono::seconds(10)), bytes);
    write_all(tty.fd, bytes);
    EXPECT_EQ(read_n(client.fd, bytes.size(), std::chrono::seconds(10)), bytes);
}

TEST(DevrootSerial, OutputWithNoClientIsDiscardedAndOneClientAtATime) {
    Fd tty(open_tty());
    ASSERT_GE(tty.fd, 0);
    // With nobody attached the line never blocks: far more than any tty
    // buffer holds goes through.
    std::string junk(1 << 20, 'L');
    // Needed because write_all's assertion only leaves write_all.
    ASSERT_NO_FATAL_FAILURE(write_all(tty.fd, junk));

    Fd first(connect_serial());
    ASSERT_GE(first.fd, 0);
    write_all(first.fd, "A");  // arrives once the relay has taken `first`
    ASSERT_EQ(read_n(tty.fd, 1, std::chrono::seconds(10)), "A");
    // Returns once queued in the backlog; the relay takes it only after `first` has gone.
    Fd second(connect_serial());  // waits until the first has gone
    ASSERT_GE(second.fd, 0);
    write_all(second.fd, "B");
    // The first client gets the port's output (maybe after the tail of the
    // junk that was still on its way); the second gets nothing yet.
    write_all(tty.fd, "1");
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Reads one byte per 100 ms try until the '1' appears, passing over any trailing 'L' bytes.
    while (got.find('1') == std::string::npos && Clock::now() < deadline)
        got += read_n(first.fd, 1, std::chrono::milliseconds(100));
    ASSERT_NE(got.find('1'), std::string::npos);
    EXPECT_EQ(read_n(second.fd, 1, std::chrono::milliseconds(200)), "");
    // What `second` wrote must not reach the port while `first` is attached.
    EXPECT_EQ(read_n(tty.fd, 1, std::chrono::milliseconds(200)), "");

    close(first.fd);
    first.fd = -1;
    got.clear();
    deadline = Clock::now() + std::chrono::seconds(10);
    while (got.empty() && Clock::now() < deadline) {
        write_all(tty.fd, "2");
        got = read_n(second.fd, 64, std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.find_first_not_of('2'), std::string::npos) << got;
    // What the second client sent while waiting reaches the port now.
    EXPECT_EQ(read_n(tty.fd, 1, std::chrono::seconds(10)), "B");
}

} // namespace
