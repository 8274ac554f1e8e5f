// Helpers of the SD-card and log-encryption tests, run inside the device
// sandbox as root: card images made by the real mkfs tools, a fake
// /proc/partitions bound over the real one, a mount recorder in the storage
// module's mount seam that shows a folder as the card's contents, and the
// uevent injector run as a separate process.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "misc/misc_test_util.h"
#include "misc/storage/storage.h"

namespace storage_test {

namespace fs = std::filesystem;

inline const std::string kImageDir = "/tmp/card_images";
inline const std::string kCardDir = "/run/card";  // what the "card" holds while mounted
inline const std::string kPartitionsFake = "/run/partitions.fake";
inline const std::string kCardDev = "/dev/mmcblk1p1";

using misc_test::read_file;
using misc_test::write_file;

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A sparse 64 MiB image formatted by the named tool (empty: all zeros).
// Images are made once per process and reused.
inline std::string card_image(const std::string& kind) {
    const std::string path = kImageDir + "/" + kind + ".img";
    if (fs::exists(path)) return path;
    fs::create_directories(kImageDir);
    EXPECT_EQ(run("truncate -s 64M " + path), 0);
    std::string mkfs;
    if (kind == "fat32") mkfs = "mkfs.vfat -F 32 " + path;
    else if (kind == "fat16") mkfs = "mkfs.vfat " + path;
    else if (kind == "exfat") mkfs = "mkfs.exfat " + path;
    else if (kind == "ext4") mkfs = "mkfs.ext4 -q -F " + path;
    if (!mkfs.empty()) {
        EXPECT_EQ(run(mkfs + " >/dev/null 2>&1"), 0) << mkfs;
    }
    return path;
}

// Makes /dev/mmcblk1p1 the given image (a symbolic link), or removes it.
inline void set_card_device(const std::string& image) {
    std::error_code ec;
    fs::remove(kCardDev, ec);
    if (!image.empty()) fs::create_symlink(image, kCardDev);
}

// /proc/partitions shows the fake file from the first call on; the contents
// are rewritten in place so the bind keeps showing them.
inline void set_partitions(const std::string& text) {
    static bool bound = false;
    write_file(kPartitionsFake, text);
    if (!bound) {
        ASSERT_EQ(mount(kPartitionsFake.c_str(), "/proc/partitions", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        bound = true;
    }
}

inline const char* kPartitionsCard =
    "major minor  #blocks  name\n\n"
    "   8        0   1000000 sda\n"
    "   8        1    999000 sda1\n"
    " 179       96     65536 mmcblk1\n"
    " 179       97     65535 mmcblk1p1\n";
inline const char* kPartitionsNoCard =
    "major minor  #blocks  name\n\n"
    "   8        0   1000000 sda\n"
    "   8        1    999000 sda1\n";

struct mount_call {
    std::string source, target, fstype, data;
    unsigned long flags;
};

// The mount seam's recorder. A successful "mount" binds kCardDir on /mnt, so
// the card's contents appear there; the unmount is the real one.
class MountRecorder {
public:
    static MountRecorder& get() {
        static MountRecorder r;
        return r;
    }
    void install() {
        static const storage_mount_ops ops{do_mount, do_umount};
        storage_set_mount_ops(&ops);
    }
    void reset(int fail_errno = 0) {
        std::lock_guard<std::mutex> l(lock_);
        mounts_.clear();
        umounts_ = 0;
        fail_errno_ = fail_errno;
    }
    std::vector<mount_call> mounts() {
        std::lock_guard<std::mutex> l(lock_);
        return mounts_;
    }
    int umounts() {
        std::lock_guard<std::mutex> l(lock_);
        return umounts_;
    }

private:
    static int do_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
                        const void* data) {
        MountRecorder& r = get();
        std::lock_guard<std::mutex> l(r.lock_);
        r.mounts_.push_back({source, target, fstype ? fstype : "", data ? static_cast<const char*>(data) : "", flags});
        if (r.fail_errno_ != 0) {
            errno = r.fail_errno_;
            return -1;
        }
        return ::mount(kCardDir.c_str(), target, nullptr, MS_BIND, nullptr);
    }
    static int do_umount(const char* target, int flags) {
        MountRecorder& r = get();
        {
            std::lock_guard<std::mutex> l(r.lock_);
            ++r.umounts_;
        }
        return ::umount2(target, flags);
    }

    std::mutex lock_;
    std::vector<mount_call> mounts_;
    int umounts_ = 0;
    int fail_errno_ = 0;
};

// A fresh, empty card folder; anything left mounted on /mnt is detached.
inline void reset_card() {
    while (::umount2("/mnt", MNT_DETACH) == 0) {
    }
    std::error_code ec;
    fs::remove_all(kCardDir, ec);
    fs::create_directories(kCardDir);
}

// Sends one uevent from a separate process (the storage thread's socket is
// bound to this process's id).
inline void inject_uevent(const std::string& action, const std::string& devpath) {
    const std::string tool = std::string(OCULON_SOURCE_DIR) + "/tools/uevent/uevent_inject.py";
    ASSERT_EQ(run("/usr/bin/python3 " + tool + " " + action + " " + devpath), 0);
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace storage_test
