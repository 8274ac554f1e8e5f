#include "root.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace devroot {
namespace {

// During the build the host's tree is reachable under kOld and the new root
// is assembled under kNew; both live on a scratch tmpfs that is discarded.
constexpr const char* kOld = "/oldroot";
constexpr const char* kNew = "/newroot";

std::string old_path(const std::string& p) { return kOld + p; }
std::string new_path(const std::string& p) { return kNew + p; }

void do_mount(const std::string& src, const std::string& dst, const char* type,
              unsigned long flags, const char* data = nullptr) {
    if (mount(src.c_str(), dst.c_str(), type, flags, data) == -1)
        die("mount " + src + " on " + dst);
}

void mount_tmpfs(const std::string& dst, const char* mode) {
    std::string opts = std::string("mode=") + mode;
    do_mount("tmpfs", dst, "tmpfs", MS_NOSUID, opts.c_str());
}

// Creates the mount point `dst` (inside the new root) of the same kind as
// the host path `src`.
void make_mount_point(const std::string& src, const std::string& dst) {
    struct stat st {};
    check(stat(src.c_str(), &st), "stat " + src);
    if (S_ISDIR(st.st_mode)) {
        struct stat dst_st {};
        if (stat(dst.c_str(), &dst_st) == 0) return;
        make_dirs(dst, 0755);
    } else {
        std::string parent = std::filesystem::path(dst).parent_path();
        struct stat dst_st {};
        if (stat(parent.c_str(), &dst_st) != 0) make_dirs(parent, 0755);
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd == -1 && errno != EEXIST) die("create " + dst);
        if (fd >= 0) close(fd);
    }
}

// Makes the bind mount at `dst` read-only, keeping the flags it already has
// (inside a user namespace they are locked and must not be cleared).
void remount_read_only(const std::string& dst) {
    struct statvfs vfs {};
    check(statvfs(dst.c_str(), &vfs), "statvfs " + dst);
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID;
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_NODEV, MS_NODEV}, {ST_NOEXEC, MS_NOEXEC}, {ST_NOATIME, MS_NOATIME},
        {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (auto [st, ms] : kept)
        if (vfs.f_flag & st) flags |= ms;
    do_mount("none", dst, nullptr, flags);
}

// Binds host path `src` (given as seen from the build, under kOld or kNew)
// onto `dst`, optionally read-only.
void bind(const std::string& src, const std::string& dst, bool read_only, bool recursive) {
    make_mount_point(src, dst);
    do_mount(src, dst, nullptr, MS_BIND | (recursive ? MS_REC : 0));
    if (read_only) remount_read_only(dst);
}

// bin, sbin, lib, lib64 ... as the same symlinks as on the host.
void copy_top_level_symlinks() {
    DIR* d = opendir(kOld);
    if (!d) die(std::string("opendir ") + kOld);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        std::string host = old_path("/" + name);
        struct stat st {};
        if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        char target[4096];
        ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string t(target);
        // Only the merged-usr links; anything else on the host stays outside.
        if (t.rfind("usr/", 0) != 0 && t.rfind("/usr/", 0) != 0) continue;
        check(symlink(target, new_path("/" + name).c_str()), "symlink /" + name);
    }
    closedir(d);
}

void build_dev() {
    const std::string dev = new_path("/dev");
    make_dirs(dev, 0755);
    mount_tmpfs(dev, "0755");
    for (const char* node : {"null", "zero", "random", "urandom", "tty"})
        bind(old_path(std::string("/dev/") + node), dev + "/" + node, false, false);
    check(symlink("/proc/self/fd", (dev + "/fd").c_str()), "symlink /dev/fd");
    check(symlink("/proc/self/fd/0", (dev + "/stdin").c_str()), "symlink /dev/stdin");
    check(symlink("/proc/self/fd/1", (dev + "/stdout").c_str()), "symlink /dev/stdout");
    check(symlink("/proc/self/fd/2", (dev + "/stderr").c_str()), "symlink /dev/stderr");
    make_dirs(dev + "/shm", 01777);
    make_dirs(dev + "/pts", 0755);
    do_mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620");
    check(symlink("pts/ptmx", (dev + "/ptmx").c_str()), "symlink /dev/ptmx");
}

// /dev/ttyAMA4: the slave of a pseudo-terminal of the private devpts.
SerialPty build_serial() {
    const std::string dev = new_path("/dev");
    SerialPty pty;
    pty.master = Fd(check(open((dev + "/pts/ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC),
                          "open ptmx"));
    int unlock = 0;
    check(ioctl(pty.master.get(), TIOCSPTLCK, &unlock), "unlock pty");
    unsigned index = 0;
    check(ioctl(pty.master.get(), TIOCGPTN, &index), "pty index");
    pty.slave = Fd(check(ioctl(pty.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC),
                         "open pty slave"));
    // Bytes pass unchanged until the product sets its own line settings.
    termios tio {};
    check(tcgetattr(pty.slave.get(), &tio), "tcgetattr");
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    check(tcsetattr(pty.slave.get(), TCSANOW, &tio), "tcsetattr");
    bind(dev + "/pts/" + std::to_string(index), dev + "/ttyAMA4", false, false);
    return pty;
}

void build_sys() {
    const std::string sys = new_path("/sys");
    make_dirs(sys, 0755);
    mount_tmpfs(sys, "0755");
    // The host's processor and memory-node layout, read only: thread pools
    // (libx265's, through libnuma) read it to place their threads, and fail
    // without it when the process may use only some processors (taskset).
    const std::string system = old_path("/sys/devices/system");
    struct stat st {};
    if (stat(system.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) bind(system, sys + "/devices/system", true, false);
    const std::string gpio = sys + "/class/gpio";
    make_dirs(gpio, 0755);
    write_file(gpio + "/export", "", 0644);
    write_file(gpio + "/unexport", "", 0644);
    // The reset button on gpio41 is active low: "1" is not pressed.
    for (auto [n, value] : {std::pair{41, "1\n"}, {42, "0\n"}, {43, "0\n"}}) {
        std::string dir = gpio + "/gpio" + std::to_string(n);
        make_dirs(dir, 0755);
        write_file(dir + "/direction", "in\n", 0644);
        write_file(dir + "/value", value, 0644);
    }
}

// /proc for the new pid namespace, with the vm settings that the start-up
// writes replaced by plain files that hold the host's values.
void build_proc() {
    const std::string proc = new_path("/proc");
    make_dirs(proc, 0555);
    do_mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    const std::string vm = new_path(std::string(kRunDir) + "/vm");
    make_dirs(vm, 0755);
    for (const char* name : {"drop_caches", "dirty_ratio", "dirty_background_ratio",
                             "dirty_expire_centisecs", "dirty_writeback_centisecs"}) {
        std::string real = proc + "/sys/vm/" + name;
        std::string value = std::string(name) == "drop_caches" ? "0\n" : read_file(real);
        std::string fake = vm + "/" + name;
        write_file(fake, value, 0644);
        do_mount(fake, real, nullptr, MS_BIND);
    }
}

void build_app(const std::string& keys_dir) {
    make_dirs(new_path("/app/log/raw_log"), 0755);
    const std::string keys = new_path("/app/cfg/keys");
    make_dirs(keys, 0700);
    namespace fs = std::filesystem;
    const fs::path from = old_path(keys_dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::path to = fs::path(keys) / fs::relative(it->path(), from);
        if (it->is_directory())
            make_dirs(to, 0700);
        else if (it->is_regular_file())
            write_file(to, read_file(it->path()), 0600);
    }
    if (ec) {
        errno = ec.value();
        die("copy keys from " + keys_dir);
    }
#ifdef DEVROOT_AICPU_LIB
    // A copy, not a bind: a test may take it away to see the library missing.
    const std::string aicpu = old_path(DEVROOT_AICPU_LIB);
    if (access(aicpu.c_str(), R_OK) == 0) {
        make_dirs(new_path("/app/libs"), 0755);
        write_file(new_path("/app/libs/libdrv_aicpu.so"), read_file(aicpu), 0755);
    }
#endif
}

// Local time inside is UTC: where the host's /etc/localtime says
// otherwise, the zone file it names is replaced by UTC's in the root.
void localtime_utc() {
    const std::string utc = old_path("/usr/share/zoneinfo/Etc/UTC");
    const std::string local = new_path("/etc/localtime");
    if (access(local.c_str(), F_OK) != 0 || access(utc.c_str(), R_OK) != 0) return;
    if (read_file(local) == read_file(utc)) return;
    do_mount(utc, local, nullptr, MS_BIND);
}

void build_usr(const std::string& self_exe) {
    bind(old_path("/usr"), new_path("/usr"), true, true);
    bind(old_path("/etc"), new_path("/etc"), true, true);
    localtime_utc();
    const std::string sbin = new_path("/usr/local/sbin");
    mount_tmpfs(sbin, "0755");
    bind(old_path(self_exe), sbin + "/reboot", true, false);
}

void pivot(const std::string& new_root, const std::string& put_old) {
    if (syscall(SYS_pivot_root, new_root.c_str(), put_old.c_str()) == -1)
        die("pivot_root " + new_root);
}

} // namespace

SerialPty build_root(const RootSpec& plan) {
    // Nothing done here may propagate back to the host.
    do_mount("none", "/", nullptr, MS_REC | MS_PRIVATE);

    // Scratch root: the host's tree moves to /oldroot, the new root is
    // assembled in /newroot. Mounting it over /tmp hides nothing, because
    // after the pivot the host's /tmp is seen again under /oldroot/tmp.
    mount_tmpfs("/tmp", "0755");
    make_dirs(std::string("/tmp") + kOld, 0755);
    make_dirs(std::string("/tmp") + kNew, 0755);
    check(chdir("/tmp"), "chdir /tmp");
    pivot(".", kOld + 1);
    check(chdir("/"), "chdir /");

    mount_tmpfs(kNew, "0755");
    copy_top_level_symlinks();
    for (const char* d : {"/mnt", "/run", "/app"}) make_dirs(new_path(d), 0755);
    make_dirs(new_path("/tmp"), 01777);
    make_dirs(new_path("/root"), 0700);
    make_dirs(new_path(kRunDir), 0755);

    build_usr(plan.self_exe);
    build_app(plan.keys_dir);
    build_dev();
    SerialPty pty = build_serial();
    build_sys();
    build_proc();

    bind(old_path(plan.source_dir), new_path(plan.source_dir), true, false);
    bind(old_path(plan.binary_dir), new_path(plan.binary_dir), false, false);
    for (const std::string& p : plan.binds) bind(old_path(p), new_path(p), false, true);

    // Into the new root; the scratch root and the host's tree go away.
    check(chdir(kNew), "chdir new root");
    pivot(".", ".");
    check(umount2(".", MNT_DETACH), "detach old root");
    check(chdir("/"), "chdir /");
    return pty;
}

} // namespace devroot
