#include "misc/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "misc/config_ini/ip_config.h"
#include "misc/custom_misc_func.h"
#include "misc/msg/ipc_msg.h"

namespace {

constexpr const char* kMountPoint = "/mnt";
constexpr const char* kDcimPath = "/mnt/DCIM";
constexpr const char* kRecordPath = "/mnt/DCIM/record";
constexpr const char* kCapturePath = "/mnt/DCIM/capture";
constexpr const char* kUpgradeFile = "/mnt/QARO_Oculon.bin";
constexpr const char* kUpgradeDir = "/run";
constexpr const char* kUpgradeCopy = "/run/QARO_Oculon.bin";
// The copy is made under this name and renamed when whole.
constexpr const char* kUpgradeCopyTemp = "/run/.QARO_Oculon.bin.tmp";
constexpr const char* kPartitions = "/proc/partitions";
constexpr int kUpgradeMsgKey = 0x5555;
constexpr size_t kDevNameSize = 16;
constexpr size_t kUeventMax = 1024;  // longest datagram looked at

// "/dev/" followed by the 16-byte device name; only "storage_task" (and a
// test calling in while the thread is stopped) writes it.
char storage_dev_path[5 + kDevNameSize] = "/dev/";
char* const storage_dev_name = storage_dev_path + 5;

std::atomic<int> storage_mounted{0};
int storage_fs_type = 2;
std::atomic<int> storage_detect_stop{1};
int storage_format_flag = 0;  // set by a card format, which this system never runs
std::thread storage_thread;

// A thread still running when the program's static objects go is stopped
// and joined (a joinable thread object there would abort the program).
struct storage_thread_joiner {
    ~storage_thread_joiner() {
        storage_detect_stop.store(1);
        if (storage_thread.joinable()) storage_thread.join();
    }
} thread_joiner;

// The upgrade request: message type 1, body {u32 2, u32 1, 24 zero bytes}.
struct upgrade_msg {
    long type;
    uint8_t body[32];
};
static_assert(sizeof(upgrade_msg) == 40);

int sys_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
              const void* data) {
    return ::mount(source, target, fstype, flags, data);
}
int sys_umount2(const char* target, int flags) { return ::umount2(target, flags); }

std::atomic<int (*)(const char*, const char*, const char*, unsigned long, const void*)> mount_fn{sys_mount};
std::atomic<int (*)(const char*, int)> umount_fn{sys_umount2};

void put_u32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text from the match to the end of the line, without the line end.
void copy_to_line_end(char* dst, size_t size, const char* from) {
    size_t n = std::strcspn(from, "\r\n");
    std::snprintf(dst, size, "%.*s", static_cast<int>(n), from);
}

// Creates the DCIM folders in order; the first that cannot be made ends the
// work.
void make_dcim_folders() {
    for (const char* dir : {kDcimPath, kRecordPath, kCapturePath}) {
        DIR* d = opendir(dir);
        if (d != nullptr) {
            closedir(d);
            continue;
        }
        if (mkdir(dir, 0755) != 0) {
            SYS_LOGE("mkdir: %s", std::strerror(errno));
            return;
        }
    }
}

// Copies src to dst through kUpgradeCopyTemp, renamed over dst only when
// whole, so a failed copy (a full /run, an unreadable card) leaves no part
// of the image behind. 0, or the errno of the step that failed.
int copy_whole(const char* src, const char* dst) {
    const int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const int out = open(kUpgradeCopyTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        for (ssize_t done = 0; err == 0 && done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) err = w < 0 ? errno : ENOSPC;
            else done += w;
        }
        if (err != 0) break;
    }
    close(in);
    if (err == 0 && fsync(out) != 0) err = errno;
    if (close(out) != 0 && err == 0) err = errno;
    if (err == 0 && rename(kUpgradeCopyTemp, dst) != 0) err = errno;
    if (err != 0) unlink(kUpgradeCopyTemp);
    return err;
}

// Copies the upgrade image into /run under its own name and announces it.
// A failed copy leaves no upgrade under way: the flag is cleared again, so
// the reset button works, and nothing is announced.
void start_upgrade() {
    custom_misc_func_info_t* info = get_custom_misc_func_info();
    info->upgrade = 1;
    SYS_LOGD("Found upgrade file, starting upgrade process...");
    if (const int err = copy_whole(kUpgradeFile, kUpgradeCopy); err != 0) {
        SYS_LOGE("Failed to copy upgrade file to %s: %s", kUpgradeDir, std::strerror(err));
        info->upgrade = 0;
        return;
    }
    SendUpgradeMsg();
}

// True when a file system is mounted on "/mnt" (as the mount table shows
// it; true as well when the table cannot be read).
bool mount_point_in_use() {
    FILE* fp = std::fopen("/proc/self/mountinfo", "re");
    if (fp == nullptr) return true;
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, fp) != nullptr) {
        // Fields: mount id, parent id, major:minor, root, mount point, ...
        char point[256];
        if (std::sscanf(line, "%*s %*s %*s %*s %255s", point) == 1) found = std::strcmp(point, kMountPoint) == 0;
    }
    std::fclose(fp);
    return found;
}

// On "storage_task": a card counts as mounted while its mount is still on
// "/mnt"; one that someone else unmounted counts as removed, so that the
// next insertion mounts it again.
bool card_still_mounted() {
    if (storage_mounted.load() == 0) return false;
    if (mount_point_in_use()) return true;
    SYS_LOGW("%s holds no mount any more: the card counts as removed", kMountPoint);
    storage_mounted.store(0);
    return false;
}

int init_hotplug_sock() {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        SYS_LOGE("error getting socket: %s", std::strerror(errno));
        return -1;
    }
    int rcvbuf = 16 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    timeval timeout{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<uint32_t>(getpid());
    addr.nl_groups = 1;  // the kernel's object events
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        SYS_LOGE("bind failed: %s", std::strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

void StorageDetectTask() {
    int sock = init_hotplug_sock();
    if (sock < 0) return;

    StorageUnMount();
    // A copy cut short by the end of an earlier run of the process.
    unlink(kUpgradeCopyTemp);
    if (storage_find_mmcblk() == 0 && access(storage_dev_path, F_OK) == 0) {
        SYS_LOGW("[%s] Exist", storage_dev_path);
        StorageMount();
    }

    char msg[kUeventMax];
    while (storage_detect_stop.load() == 0) {
        const ssize_t n = recv(sock, msg, sizeof msg, 0);
        if (n <= 0) continue;  // time-out or error: look at the flag
        storage_handle_uevent(msg, static_cast<size_t>(n));
    }
    close(sock);
}

}  // namespace

void storage_set_mount_ops(const storage_mount_ops* ops) {
    mount_fn.store(ops != nullptr && ops->mount != nullptr ? ops->mount : sys_mount);
    umount_fn.store(ops != nullptr && ops->umount2 != nullptr ? ops->umount2 : sys_umount2);
}

void storage_handle_uevent(const char* datagram, size_t length) {
    // One byte more than is looked at keeps the event text terminated.
    char msg[kUeventMax + 1] = {};
    std::memcpy(msg, datagram, std::min(length, kUeventMax));

    // The action ends at the first at sign (or apostrophe).
    char action[16] = {};
    std::sscanf(msg, "%15[^'@]", action);

    if (!card_still_mounted()) {
        if (std::strcmp(action, "add") == 0 && storage_find_mmcblk() == 0 &&
            std::strstr(msg, storage_dev_name) != nullptr) {
            StorageMount();
        }
    } else if (std::strcmp(action, "remove") == 0 && storage_dev_name[0] != '\0' &&
               std::strstr(msg, storage_dev_name) != nullptr) {
        if (StorageUnMount() != 0) card_still_mounted();
        storage_dev_name[0] = '\0';
    }
}

int storage_find_mmcblk(void) {
    storage_dev_name[0] = '\0';
    FILE* fp = std::fopen(kPartitions, "re");
    if (fp == nullptr) return -1;

    // A line is read in pieces of at most 255 characters.
    char line[256];
    char disk[256] = {};
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        const char* hit = std::strstr(line, "mmcblk0");
        if (hit == nullptr) hit = std::strstr(line, "mmcblk1");
        if (hit != nullptr) {
            copy_to_line_end(disk, sizeof disk, hit);
            break;
        }
    }
    if (disk[0] == '\0') {
        std::fclose(fp);
        return -1;
    }
    // The first later line naming the disk is its first partition.
    char device[256];
    copy_to_line_end(device, sizeof device, disk);
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        const char* hit = std::strstr(line, disk);
        if (hit != nullptr) {
            copy_to_line_end(device, sizeof device, hit);
            break;
        }
    }
    std::fclose(fp);
    // At most 15 characters and the terminator.
    size_t n = std::min(std::strlen(device), kDevNameSize - 1);
    std::memcpy(storage_dev_name, device, n);
    storage_dev_name[n] = '\0';
    return 0;
}

const char* get_storage_dev_path(void) { return storage_dev_path; }

const char* detect_filesystem(const char* device) {
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SYS_LOGE("无法打开设备: %s", std::strerror(errno));
        return "unknown";
    }
    // Up to and including the ext superblock magic at offsets 1080 and 1081.
    uint8_t head[1082];
    size_t got = 0;
    errno = 0;
    while (got < sizeof head) {
        ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    int read_errno = errno;
    close(fd);
    if (got < sizeof head) {
        SYS_LOGE("读取扇区失败: %s", std::strerror(read_errno));
        return "unknown";
    }
    if (std::memcmp(head + 82, "FAT32", 5) == 0) return "vfat";
    if (std::memcmp(head + 3, "EXFAT", 5) == 0) return "exfat";
    if (head[1080] == 0x53 && head[1081] == 0xEF) return "ext4";
    return "unknown";
}

int StorageMount(void) {
    if (storage_dev_name[0] == '\0') return -1;
    if (access(storage_dev_path, F_OK) != 0) SYS_LOGD("dev name is invalid!");

    const char* fs = detect_filesystem(storage_dev_path);
    SYS_LOGD("Detected filesystem: %s", fs);
    const char* type;
    if (strcasecmp(fs, "vfat") == 0 || strcasecmp(fs, "fat32") == 0) {
        SYS_LOGD("tf filesystem : vfat/fat32");
        storage_fs_type = 0;
        type = "vfat";
    } else if (strcasecmp(fs, "exfat") == 0) {
        SYS_LOGD("tf filesystem : exfat");
        storage_fs_type = 1;
        type = "exfat";
    } else {
        SYS_LOGE("ERROR: Unsupported filesystem type");
        storage_fs_type = 1;
        type = "exfat";
    }

    int ret = mount_fn.load()(storage_dev_path, kMountPoint, type, MS_NOATIME | MS_NODIRATIME, "umask=077");
    SYS_LOGD("mount %s ", storage_dev_path);
    if (ret != 0) {
        SYS_LOGE("mount error: %s", std::strerror(errno));
        return ret;
    }
    SYS_LOGD("mount ok");
    make_dcim_folders();

    struct statfs st{};
    if (statfs(kMountPoint, &st) != 0) {
        SYS_LOGE("statfs fail: %s", std::strerror(errno));
        StorageUnMount();
        return -1;
    }
    SYS_LOGD("statfs ok");
    storage_mounted.store(1);
    using u64 = unsigned long long;
    u64 bsize = static_cast<u64>(st.f_bsize);
    SYS_LOGD("total size [%llu]", bsize * static_cast<u64>(st.f_blocks));
    SYS_LOGD("used  size [%llu]", bsize * (static_cast<u64>(st.f_blocks) - static_cast<u64>(st.f_bavail)));
    SYS_LOGD("free  size [%llu]", bsize * static_cast<u64>(st.f_bavail));

    if (get_custom_misc_func_info()->factory_reset) return 0;
    IP_SDCard_Mount_rw_ontick();
    if (access(kUpgradeFile, F_OK) == 0) start_upgrade();
    return 0;
}

int StorageUnMount(void) {
    int ret = umount_fn.load()(kMountPoint, MNT_DETACH);
    if (ret == 0) {
        SYS_LOGD("unmount ok");
        storage_mounted.store(0);
    } else {
        SYS_LOGE("unmount error: %s", std::strerror(errno));
    }
    return ret;
}

int StorageIsMounted(void) { return storage_mounted.load() != 0 && mount_point_in_use() ? 1 : 0; }

int SendUpgradeMsg(void) {
    int qid = IpcMsgInit(kUpgradeMsgKey);
    if (qid < 0) {
        SYS_LOGD("%s %d Qid %d < 0", "SendUpgradeMsg", 264, qid);
        return -1;
    }
    upgrade_msg msg{};
    msg.type = 1;
    put_u32le(msg.body, 2);
    put_u32le(msg.body + 4, 1);
    // Never wait for room: with no upgrade program reading, a full queue
    // would hold this thread, and with it the shut-down, for ever.
    if (IpcMsgSend(qid, &msg, static_cast<int>(sizeof msg), IPC_NOWAIT) != 0) {
        SYS_LOGE("upgrade message not sent: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int StorageStartDetectThread(void) {
    if (storage_detect_stop.load() != 1) {
        SYS_LOGD("alread start");
        return 0;
    }
    storage_detect_stop.store(0);
    int ret = 0;
    try {
        storage_thread = std::thread(StorageDetectTask);
        pthread_setname_np(storage_thread.native_handle(), "storage_task");
    } catch (const std::system_error&) {
        // No thread to stop later: the flag tells shut-down so.
        storage_detect_stop.store(1);
        SYS_LOGD("pthread_create failed");
        ret = -1;
    }
    SYS_LOGD("storage detect thread start!");
    return ret;
}

int StorageStopDetectThread(void) {
    storage_detect_stop.store(1);
    if (storage_thread.joinable()) storage_thread.join();
    SYS_LOGD("storage detect thread exit");
    return 0;
}

int* Get_storage_info(void) { return &storage_fs_type; }
int GetStorageFormatFlag(void) { return storage_format_flag; }
const char* get_capture_path(void) { return kCapturePath; }
const char* get_record_path(void) { return kRecordPath; }
