// The SD-card module inside the device sandbox: the card scan over a fake
// /proc/partitions, file-system detection on real images, mounts through the
// recorder, the upgrade hand-off on queue 0x5555, and hot plug with uevents
// injected from a separate process.
#include "misc/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "misc/custom_misc_func.h"
#include "misc/misc_test_util.h"
#include "misc/msg/ipc_msg.h"
#include "misc/storage/storage_test_util.h"

namespace {

using namespace storage_test;
using namespace std::chrono_literals;

struct upgrade_record {
    long type;
    uint8_t body[32];
};

std::vector<uint8_t> expected_upgrade_body() {
    std::vector<uint8_t> body(32, 0);
    body[0] = 2;
    body[4] = 1;
    return body;
}

// Empties queue 0x5555 (it lives as long as the sandbox's ipc namespace).
void drain_upgrade_queue() {
    int qid = msgget(0x5555, 0);
    if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file("/run/devroot/reboot-record-only", "");
        MountRecorder::get().install();
        MountRecorder::get().reset();
        reset_card();
        set_card_device(card_image("fat32"));
        set_partitions(kPartitionsCard);
        for (const char* f : {"/run/QARO_Oculon.bin"}) fs::remove_all(f);
        drain_upgrade_queue();
        get_custom_misc_func_info()->upgrade = 0;
        get_custom_misc_func_info()->factory_reset = 0;
    }
    void TearDown() override {
        StorageStopDetectThread();
        if (StorageIsMounted()) StorageUnMount();
        reset_card();
        drain_upgrade_queue();
        get_custom_misc_func_info()->upgrade = 0;
        get_custom_misc_func_info()->factory_reset = 0;
    }
    misc_test::LogCapture log_;
};

// ---- the card scan ----------------------------------------------------------

TEST_F(StorageTest, FindsTheCardInProcPartitions) {
    const std::string long_prefix = "  179        0     65536 " + std::string(260, 'x');
    struct Case {
        const char* what;
        std::string table;
        int result;
        const char* dev_path;
    } cases[] = {
        {"disk with partition", kPartitionsCard, 0, "/dev/mmcblk1p1"},
        {"disk alone", "major minor  #blocks  name\n\n 179 0 15558144 mmcblk0\n", 0, "/dev/mmcblk0"},
        {"no card", kPartitionsNoCard, -1, "/dev/"},
        {"empty file", "", -1, "/dev/"},
        {"mmcblk0 before mmcblk1",
         "major minor  #blocks  name\n\n 179 0 100 mmcblk0\n 179 1 99 mmcblk0p1\n 179 96 65536 mmcblk1\n", 0,
         "/dev/mmcblk0p1"},
        // The first 255 characters hold no name; the rest of the line is
        // read as a line of its own and names the disk.
        {"over-long disk line", long_prefix + " mmcblk1\n 179 97 65535 mmcblk1p1\n", 0, "/dev/mmcblk1p1"},
        // A name longer than the 15-character field is cut.
        {"over-long partition name", " 179 96 65536 mmcblk1\n 179 97 1 mmcblk1p1_with_a_long_tail\n", 0,
         "/dev/mmcblk1p1_with_"},
        {"line end without newline", " 179 96 65536 mmcblk1\n 179 97 65535 mmcblk1p1", 0, "/dev/mmcblk1p1"},
    };
    for (const Case& c : cases) {
        set_partitions(c.table);
        EXPECT_EQ(storage_find_mmcblk(), c.result) << c.what;
        EXPECT_STREQ(get_storage_dev_path(), c.dev_path) << c.what;
    }
}

// ---- file-system detection on real images -----------------------------------

TEST_F(StorageTest, DetectsFileSystemsOnImages) {
    const std::string short_file = kImageDir + "/short.img";
    write_file(short_file, std::string(1081, '\0'));  // one byte short of the ext magic
    struct Case {
        std::string device;
        const char* expected;
        const char* log;
    } cases[] = {
        {card_image("fat32"), "vfat", nullptr},
        {card_image("exfat"), "exfat", nullptr},
        {card_image("ext4"), "ext4", nullptr},
        {card_image("zeros"), "unknown", nullptr},
        // Without -F 32 a 64 MiB image is FAT16, which carries no "FAT32".
        {card_image("fat16"), "unknown", nullptr},
        {short_file, "unknown", "读取扇区失败: "},
        {"/dev/mmcblk9p9", "unknown", "无法打开设备: No such file or directory"},
    };
    for (const Case& c : cases) {
        log_.start();
        EXPECT_STREQ(detect_filesystem(c.device.c_str()), c.expected) << c.device;
        std::string out = log_.stop();
        if (c.log != nullptr) {
            EXPECT_NE(out.find(c.log), std::string::npos) << c.device << "\n" << out;
        }
    }
}

// ---- mounting -----------------------------------------------------------------

TEST_F(StorageTest, MountsEachKindWithItsTypeFlagsAndUmask) {
    struct Case {
        const char* image;
        const char* type;
        int fs_type;
    } cases[] = {{"fat32", "vfat", 0}, {"exfat", "exfat", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        MountRecorder::get().reset();
        reset_card();
        set_card_device(card_image(c.image));
        ASSERT_EQ(storage_find_mmcblk(), 0);
        ASSERT_EQ(StorageMount(), 0);
        auto mounts = MountRecorder::get().mounts();
        ASSERT_EQ(mounts.size(), 1u);
        EXPECT_EQ(mounts[0].source, "/dev/mmcblk1p1");
        EXPECT_EQ(mounts[0].target, "/mnt");
        EXPECT_EQ(mounts[0].fstype, c.type);
        EXPECT_EQ(mounts[0].flags, static_cast<unsigned long>(MS_NOATIME | MS_NODIRATIME));
        EXPECT_EQ(mounts[0].data, "umask=077");
        EXPECT_EQ(StorageIsMounted(), 1);
        EXPECT_EQ(*Get_storage_info(), c.fs_type);
        // The DCIM folders are on the card, and the address exchange ran.
        for (const char* dir : {"/DCIM", "/DCIM/record", "/DCIM/capture"})
            EXPECT_TRUE(fs::is_directory(kCardDir + dir)) << dir;
        EXPECT_TRUE(fs::exists(kCardDir + "/setip.txt"));
        EXPECT_TRUE(fs::exists(kCardDir + "/curip.txt"));

        ASSERT_EQ(StorageUnMount(), 0);
        EXPECT_EQ(StorageIsMounted(), 0);
        EXPECT_FALSE(fs::exists("/mnt/DCIM"));
    }
}

TEST_F(StorageTest, Ext4CardIsTriedAsExfatAndFails) {
    set_card_device(card_image("ext4"));
    MountRecorder::get().reset(ENODEV);  // no exFAT driver would take an ext4 card
    ASSERT_EQ(storage_find_mmcblk(), 0);
    log_.start();
    EXPECT_EQ(StorageMount(), -1);
    std::string out = log_.stop();
    EXPECT_NE(out.find("Detected filesystem: ext4"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Unsupported filesystem type"), std::string::npos) << out;
    EXPECT_NE(out.find("mount error: No such device"), std::string::npos) << out;
    auto mounts = MountRecorder::get().mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].fstype, "exfat");
    EXPECT_EQ(StorageIsMounted(), 0);
    EXPECT_EQ(*Get_storage_info(), 1);
}

TEST_F(StorageTest, NoDeviceMeansNoMount) {
    set_partitions(kPartitionsNoCard);
    EXPECT_EQ(storage_find_mmcblk(), -1);
    EXPECT_EQ(StorageMount(), -1);
    EXPECT_TRUE(MountRecorder::get().mounts().empty());
}

// ---- upgrade hand-off -----------------------------------------------------------

TEST_F(StorageTest, UpgradeImageIsCopiedAndAnnounced) {
    const std::string image = "upgrade image \x01\x02\x03 body";
    write_file(kCardDir + "/QARO_Oculon.bin", image);
    ASSERT_EQ(storage_find_mmcblk(), 0);
    ASSERT_EQ(StorageMount(), 0);

    EXPECT_EQ(get_custom_misc_func_info()->upgrade.load(), 1);
    EXPECT_EQ(read_file("/run/QARO_Oculon.bin"), image);
    int qid = msgget(0x5555, 0);
    ASSERT_GE(qid, 0);
    upgrade_record rec{};
    ssize_t n = msgrcv(qid, &rec, sizeof rec.body, 1, IPC_NOWAIT);
    ASSERT_EQ(n, 32);
    EXPECT_EQ(rec.type, 1);
    EXPECT_EQ(std::vector<uint8_t>(rec.body, rec.body + 32), expected_upgrade_body());
    // Exactly one message.
    EXPECT_EQ(msgrcv(qid, &rec, sizeof rec.body, 0, IPC_NOWAIT), -1);
}

// A copy that fails leaves no part of the image in /run, sends nothing and
// clears the upgrade flag (no upgrade is under way: the reset button works).
TEST_F(StorageTest, FailedUpgradeCopyLeavesNothingBehind) {
    const struct {
        const char* name;
        bool small_run;  // /run has room for less than the image
        const char* cause;
    } cases[] = {
        {"a folder in the way", false, "Is a directory"},
        {"/run full", true, "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Mounts made for the case, undone in reverse order.
        std::vector<std::string> mounted;
        struct unmount_all {
            std::vector<std::string>& points;
            ~unmount_all() {
                StorageUnMount();
                for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
            }
        } undo{mounted};
        std::string image = "image";
        if (c.small_run) {
            // A 256 KiB /run, with the card's folder on a file system of its own.
            ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
            mounted.push_back("/run");
            fs::create_directories(kCardDir);
            ASSERT_EQ(mount("tmpfs", kCardDir.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
            mounted.push_back(kCardDir);
            image.assign(1 << 20, 'i');
        } else {
            fs::create_directories("/run/QARO_Oculon.bin");
        }
        write_file(kCardDir + "/QARO_Oculon.bin", image);
        ASSERT_EQ(storage_find_mmcblk(), 0);
        log_.start();
        EXPECT_EQ(StorageMount(), 0);
        const std::string out = log_.stop();
        EXPECT_NE(out.find(std::string("Failed to copy upgrade file to /run: ") + c.cause), std::string::npos) << out;
        EXPECT_EQ(get_custom_misc_func_info()->upgrade.load(), 0);
        EXPECT_FALSE(fs::exists("/run/.QARO_Oculon.bin.tmp"));
        EXPECT_EQ(fs::is_directory("/run/QARO_Oculon.bin"), !c.small_run);
        EXPECT_EQ(fs::exists("/run/QARO_Oculon.bin"), !c.small_run);
        EXPECT_LT(msgget(0x5555, 0), 0) << "no message without the image in /run";
        if (c.small_run) {
            struct statfs st {};
            ASSERT_EQ(statfs("/run", &st), 0);
            EXPECT_EQ(st.f_bfree, st.f_blocks) << "the partial copy is gone";
        }
        fs::remove_all("/run/QARO_Oculon.bin");
    }
}

TEST_F(StorageTest, FactoryResetSkipsExchangeAndUpgrade) {
    get_custom_misc_func_info()->factory_reset = 1;
    write_file(kCardDir + "/QARO_Oculon.bin", "image");
    ASSERT_EQ(storage_find_mmcblk(), 0);
    ASSERT_EQ(StorageMount(), 0);
    EXPECT_EQ(StorageIsMounted(), 1);
    EXPECT_TRUE(fs::is_directory(kCardDir + "/DCIM/capture"));
    EXPECT_FALSE(fs::exists(kCardDir + "/setip.txt"));
    EXPECT_FALSE(fs::exists(kCardDir + "/curip.txt"));
    EXPECT_EQ(get_custom_misc_func_info()->upgrade.load(), 0);
    EXPECT_FALSE(fs::exists("/run/QARO_Oculon.bin"));
}

// With nobody reading queue 0x5555 it fills up; the announcement then fails
// at once instead of holding the storage thread, which still stops.
TEST_F(StorageTest, FullUpgradeQueueNeitherBlocksNorHoldsShutdown) {
    int qid = IpcMsgInit(0x5555);
    ASSERT_GE(qid, 0);
    upgrade_record filler{1, {}};
    int queued = 0;
    while (msgsnd(qid, &filler, sizeof filler.body, IPC_NOWAIT) == 0) ++queued;
    ASSERT_GT(queued, 0);

    log_.start();
    EXPECT_EQ(SendUpgradeMsg(), -1);
    std::string out = log_.stop();
    EXPECT_NE(out.find("upgrade message not sent: Resource temporarily unavailable"), std::string::npos) << out;

    // The start-up scan finds the card with an image and announces it.
    write_file(kCardDir + "/QARO_Oculon.bin", "image");
    ASSERT_EQ(StorageStartDetectThread(), 0);
    ASSERT_TRUE(wait_until([] { return get_custom_misc_func_info()->upgrade.load() == 1; }, 5s));
    ASSERT_TRUE(wait_until([] { return fs::exists("/run/QARO_Oculon.bin"); }, 5s));
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    StorageStopDetectThread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// ---- hot plug -------------------------------------------------------------------

TEST_F(StorageTest, HotPlugMountsAndUnmountsOnInjectedEvents) {
    const std::string card_devpath = "/devices/platform/soc/mmc1/mmc_host/mmc1/mmc1:aaaa/block/mmcblk1/mmcblk1p1";
    set_partitions(kPartitionsNoCard);
    auto& rec = MountRecorder::get();

    // A copy cut short when an earlier run of the process ended.
    write_file("/run/.QARO_Oculon.bin.tmp", "part of an image");
    ASSERT_EQ(StorageStartDetectThread(), 0);
    // The thread unmounts "/mnt" once its socket is bound.
    ASSERT_TRUE(wait_until([&] { return rec.umounts() >= 1; }, 5s));
    EXPECT_TRUE(rec.mounts().empty()) << "no card at start";
    EXPECT_TRUE(wait_until([] { return !fs::exists("/run/.QARO_Oculon.bin.tmp"); }, 5s));
    log_.start();
    EXPECT_EQ(StorageStartDetectThread(), 0);
    EXPECT_NE(log_.stop().find("alread start"), std::string::npos);

    // A USB disk is not the card.
    inject_uevent("add", "/devices/pci0000:00/usb1/1-1/host0/block/sda/sda1");
    // The card arrives.
    set_partitions(kPartitionsCard);
    inject_uevent("add", card_devpath);
    ASSERT_TRUE(wait_until([] { return StorageIsMounted() == 1; }, 5s));
    ASSERT_EQ(rec.mounts().size(), 1u) << "the sda event mounted nothing";
    EXPECT_EQ(rec.mounts()[0].source, "/dev/mmcblk1p1");
    EXPECT_TRUE(fs::is_directory("/mnt/DCIM/record"));

    // A second "add" while mounted changes nothing; "remove" of another
    // device neither.
    inject_uevent("add", card_devpath);
    inject_uevent("remove", "/devices/pci0000:00/usb1/1-1/host0/block/sda/sda1");
    const int umounts_before = rec.umounts();
    set_partitions(kPartitionsNoCard);
    inject_uevent("remove", card_devpath);
    ASSERT_TRUE(wait_until([] { return StorageIsMounted() == 0; }, 5s));
    EXPECT_EQ(rec.umounts(), umounts_before + 1);
    EXPECT_EQ(rec.mounts().size(), 1u);
    EXPECT_FALSE(fs::exists("/mnt/DCIM"));

    // Stopping returns within the 1 s receive time-out (with margin).
    auto t0 = std::chrono::steady_clock::now();
    StorageStopDetectThread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_STREQ(get_storage_dev_path(), "/dev/") << "the removed card is forgotten";

    // Started again, the thread sees the card inserted again.
    const int umounts_at_start = rec.umounts();
    ASSERT_EQ(StorageStartDetectThread(), 0);
    ASSERT_TRUE(wait_until([&] { return rec.umounts() > umounts_at_start; }, 5s));
    set_partitions(kPartitionsCard);
    inject_uevent("add", card_devpath);
    ASSERT_TRUE(wait_until([] { return StorageIsMounted() == 1; }, 5s));
    EXPECT_EQ(rec.mounts().size(), 2u);
    t0 = std::chrono::steady_clock::now();
    StorageStopDetectThread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Someone else unmounts "/mnt" before the card is pulled: from then on the
// card counts as removed (nothing is written into the bare folder), and the
// next insertion mounts it again.
TEST_F(StorageTest, CardUnmountedBySomeoneElseCountsAsRemoved) {
    const std::string card_devpath = "/devices/platform/soc/mmc1/mmc_host/mmc1/mmc1:aaaa/block/mmcblk1/mmcblk1p1";
    auto& rec = MountRecorder::get();
    ASSERT_EQ(StorageStartDetectThread(), 0);
    ASSERT_TRUE(wait_until([] { return StorageIsMounted() == 1; }, 5s)) << "the card is in at start";

    ASSERT_EQ(::umount2("/mnt", MNT_DETACH), 0);
    EXPECT_EQ(StorageIsMounted(), 0);
    log_.start();
    set_partitions(kPartitionsNoCard);
    inject_uevent("remove", card_devpath);
    ASSERT_TRUE(log_.wait_for_line("holds no mount any more: the card counts as removed", 5.0));

    set_partitions(kPartitionsCard);
    inject_uevent("add", card_devpath);
    ASSERT_TRUE(wait_until([&] { return rec.mounts().size() == 2u; }, 5s)) << log_.stop();
    EXPECT_TRUE(wait_until([] { return StorageIsMounted() == 1; }, 5s));
    EXPECT_TRUE(fs::is_directory("/mnt/DCIM/record"));
    log_.stop();
    StorageStopDetectThread();
}

// ---- queue wrappers -------------------------------------------------------------

TEST(IpcMsgTest, SizesCountTheTypeAndKillRemovesTheQueue) {
    int qid = IpcMsgInit(0x1234);
    ASSERT_GE(qid, 0);
    EXPECT_EQ(IpcMsgInit(0x1234), qid) << "an existing queue is opened";
    upgrade_record out{7, {}};
    for (int i = 0; i < 32; ++i) out.body[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(IpcMsgSend(qid, &out, sizeof out), 0);
    upgrade_record in{};
    EXPECT_EQ(IpcMsgRecv(qid, 7, &in, sizeof in), 32);
    EXPECT_EQ(in.type, 7);
    EXPECT_EQ(std::memcmp(in.body, out.body, 32), 0);

    // Send, then the reply of type 9 into the same record: a peer answers.
    std::thread peer([qid] {
        upgrade_record req{};
        if (msgrcv(qid, &req, sizeof req.body, 8, 0) == 32) {
            upgrade_record reply{9, {}};
            reply.body[0] = static_cast<uint8_t>(req.body[0] + 1);
            msgsnd(qid, &reply, sizeof reply.body, 0);
        }
    });
    upgrade_record req{8, {41}};
    EXPECT_EQ(IpcMsgSendRecv(qid, 9, &req, sizeof req), 32);
    peer.join();
    EXPECT_EQ(req.type, 9);
    EXPECT_EQ(req.body[0], 42);

    EXPECT_EQ(IpcMsgKill(qid), 0);
    struct msqid_ds ds {};
    EXPECT_EQ(msgctl(qid, IPC_STAT, &ds), -1);
}

}  // namespace
