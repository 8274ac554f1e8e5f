// Installation of plate packages through the model-management protocol:
// real password-protected archives made with 7zz at test time, SD-card
// packages with their JSON header, the worker's answers read from the TCP
// 37256 transmit ring, configs.json, the kept package, and the plate model
// reading a plate with the keys in force after every outcome.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_configs.h"
#include "ai/ai_model_manage.h"
#include "ai/ai_process.h"
#include "ai/ai_model_install.h"
#include "ai/ai_system_op.h"
#include "ai/img_opencv_process.h"
#include "ai/plate_processes.h"
#include "log/elog/elog.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "model_manage_test_util.h"
#include "output_tap.h"
#include "platform/npu/npu_fixture.h"

namespace fs = std::filesystem;
using namespace link_sdk_test;
using namespace amm_test;

namespace {

constexpr const char* kConfigs = "/app/cfg/ai/configs/configs.json";
constexpr const char* kModelsKey = "/app/cfg/keys/models.key";
constexpr const char* kCardKey = "cardpasswd";  // the fixed archive password of this sandbox

// A package's folder: config.json naming model_file, keys of alphabet B,
// the font, and model bytes at model_path (nothing when empty).
std::string package_dir(const std::string& name, const std::string& model_file, const std::string& model_path,
                        const std::string& model_bytes) {
    const std::string dir = std::string(kWork) + "/" + name + ".d";
    fs::remove_all(dir);
    write_file(dir + "/config.json",
               R"({"key_file": "keys.txt", "fonts_file": "platech.ttf", "model_file": ")" + model_file + R"("})");
    write_file(dir + "/keys.txt", keys_of(kAlphaB));
    fs::copy_file(debian_font(), dir + "/platech.ttf");
    if (!model_path.empty()) write_file(dir + "/" + model_path, model_bytes);
    return dir;
}

// 7zz a run inside dir (so members are named as given), header-encrypted;
// the archive's bytes.
std::string pack(const std::string& name, const std::string& dir, const std::string& password,
                 const std::vector<std::string>& switches, const std::vector<std::string>& members) {
    const std::string archive = std::string(kWork) + "/" + name;
    fs::remove(archive);
    const fs::path here = fs::current_path();
    fs::current_path(dir);
    std::vector<std::string> argv{"/usr/bin/7zz", "a", "-p" + password, "-mhe=on", "-mx=1"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("--");
    argv.push_back(archive);
    argv.insert(argv.end(), members.begin(), members.end());
    EXPECT_EQ(run(argv), 0) << name;
    fs::current_path(here);
    return slurp(archive);
}

const std::vector<std::string> kGoodMembers{"config.json", "keys.txt", "platech.ttf", "plate_rec.om"};

// Whether the overlay draws text with the font in force.
bool overlay_draws_text() {
    cv::Mat img(64, 256, CV_8UC3, cv::Scalar(0, 0, 0));
    iop_putText_use_freetype(img, "A12", {10, 40}, 30, cv::Scalar(255, 255, 255), -1, 16, true);
    return cv::countNonZero(img.reshape(1)) > 0;
}

// The folder of configs.json on a file system of its own, full, while the
// object lives: no save of configs.json gets through. configs.json itself
// is copied in first, so the readers see what they saw.
class full_configs_dir {
public:
    full_configs_dir() {
        const std::string dir = fs::path(kConfigs).parent_path();
        const std::string text = slurp(kConfigs);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
        if (!mounted_) return;
        write_file(kConfigs, text);
        const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    ~full_configs_dir() {
        if (mounted_) ::umount2(fs::path(kConfigs).parent_path().c_str(), MNT_DETACH);
    }
    full_configs_dir(const full_configs_dir&) = delete;
    full_configs_dir& operator=(const full_configs_dir&) = delete;

private:
    bool mounted_ = false;
};

uint64_t run_used_bytes() {
    struct statvfs st {};
    if (::statvfs("/run", &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}
class ModelInstallTest : public LinkSdkTest {
protected:
    static void SetUpTestSuite() {
        reader_.start();
        if (HasFatalFailure()) return;

        write_file(kConfigs, R"({"plate_info": {"load_type": "BUILT_IN"}, "FUN_PLATE": true})");
        ASSERT_EQ(ai_config.loadConfig(), 0);
        write_file(kModelsKey, std::string(kCardKey) + "\n");
        ::chmod(kModelsKey, 0600);

        fs::create_directories(kWork);
        pkg_a_ = make_archive("plate_a.7z", {.keys = keys_of(kAlphaA)}, "pwA");
        pkg_b_ = make_archive("plate_b.7z", {.keys = keys_of(kAlphaB)}, "pwB");
        pkg_c_card_ = make_archive("plate_c.7z", {.keys = keys_of(kAlphaC)}, kCardKey);
        pkg_no_keys_ = make_archive("no_keys.7z", {}, "pwN");
        pkg_no_font_ = make_archive(
            "no_font.7z",
            {.config = R"({"key_file": "keys.txt", "model_file": "plate_rec.om"})", .keys = keys_of(kAlphaC)}, "pwF");
        // Files named for roles they cannot serve.
        pkg_keys_as_font_ = make_archive(
            "keys_as_font.7z",
            {.config = R"({"key_file": "keys.txt", "fonts_file": "keys.txt", "model_file": "plate_rec.om"})",
             .keys = keys_of(kAlphaC)},
            "pwR");
        pkg_model_as_keys_ = make_archive(
            "model_as_keys.7z",
            {.config = R"({"key_file": "plate_rec.om", "fonts_file": "platech.ttf", "model_file": "plate_rec.om"})",
             .keys = keys_of(kAlphaC)},
            "pwR");
        pkg_font_as_keys_ = make_archive(
            "font_as_keys.7z",
            {.config = R"({"key_file": "platech.ttf", "fonts_file": "platech.ttf", "model_file": "plate_rec.om"})",
             .keys = keys_of(kAlphaC)},
            "pwR");
        make_bad_packages();
        model_manage_init();
    }
    static void TearDownTestSuite() {
        model_manage_deinit();
        reader_.stop();
    }

    void SetUp() override {
        LinkSdkTest::SetUp();
        // Every case starts from package A installed over the link.
        if (installed_ != "A") {
            // {2} alone when package A is still kept and recorded.
            const Bytes st = upload("plate_a.7z", pkg_a_, "pwA");
            ASSERT_FALSE(st.empty());
            ASSERT_EQ(st.back(), 2);
            installed_ = "A";
        }
        ASSERT_EQ(read_plate_prefix(), first_letters(kAlphaA));
    }

    static std::string read_plate_prefix() { return reader_.read_prefix(); }

    // Negotiates an SD-card task for /mnt/<name> and finishes it.
    Bytes from_card(uint8_t load_type, const std::string& name) {
        const Answer a = call(CMD_NEGOTIATE, 1, negotiation(0, load_type, "", name, "", "", 0));
        EXPECT_EQ(a.result, 0);
        if (a.result != 0) return {};
        EXPECT_EQ(a.data[5], 1);
        const uint16_t id = u16(a.data, 1);
        EXPECT_EQ(call(CMD_STOP, id, {0}).result, 1);
        const auto st = statuses(id);
        return Bytes(st.begin(), st.end());
    }

    static std::vector<std::string> kept_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(AMM_ML_MODEL_DIR)) out.push_back(e.path().filename().string());
        return out;
    }

    static nlohmann::json saved_config() { return nlohmann::json::parse(slurp(kConfigs)); }

    // Packages that the next start could not use, and packages whose
    // listing is refused: each holds an otherwise working package.
    static void make_bad_packages() {
        const std::string model = slurp(npu_fixture::model_dir() + "plate_rec_acl.om");
        pkg_no_model_ = pack("no_model.7z", package_dir("no_model.7z", "nothere.om", "plate_rec.om", model), "pwX",
                             {}, kGoodMembers);
        pkg_not_a_model_ = pack("not_a_model.7z", package_dir("not_a_model.7z", "plate_rec.om", "plate_rec.om",
                                                              "this is no model at all"),
                                "pwX", {}, kGoodMembers);
        const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/plate_rec.om";
        pkg_deep_model_ = pack("deep.7z", package_dir("deep.7z", deep, deep, model), "pwX", {},
                               {"config.json", "keys.txt", "platech.ttf", std::string(120, 'a')});
        const std::string good = package_dir("good.7z", "plate_rec.om", "plate_rec.om", model);
        write_file(std::string(kWork) + "/evil.txt", "evil");
        std::vector<std::string> with_absolute = kGoodMembers;
        with_absolute.push_back(std::string(kWork) + "/evil.txt");
        pkg_absolute_ = pack("absolute.7z", good, "pwX", {"-spf"}, with_absolute);
        std::vector<std::string> with_dotdot = kGoodMembers;
        with_dotdot.push_back("../evil.txt");
        pkg_dotdot_ = pack("dotdot.7z", good, "pwX", {"-spf"}, with_dotdot);
        fs::create_symlink("/etc/passwd", good + "/keys_link");
        std::vector<std::string> with_link = kGoodMembers;
        with_link.push_back("keys_link");
        pkg_link_ = pack("link.7z", good, "pwX", {"-snl"}, with_link);
        fs::remove(good + "/keys_link");
        // 1 GiB of zeros (a sparse file) beside a working package: a few
        // hundred KiB packed.
        {
            std::ofstream(good + "/zeros.bin", std::ios::binary).close();
        }
        fs::resize_file(good + "/zeros.bin", 1ull << 30);
        std::vector<std::string> with_zeros = kGoodMembers;
        with_zeros.push_back("zeros.bin");
        pkg_gib_ = pack("gib.7z", good, "pwX", {"-mmt=2"}, with_zeros);
        fs::remove(good + "/zeros.bin");
        pkg_good_ = pack("good.7z", good, "pwX", {}, kGoodMembers);
    }

    static inline plate_reader_fixture reader_;
    static inline std::string pkg_a_, pkg_b_, pkg_c_card_, pkg_no_keys_, pkg_no_font_;
    static inline std::string pkg_keys_as_font_, pkg_model_as_keys_, pkg_font_as_keys_;
    static inline std::string pkg_no_model_, pkg_not_a_model_, pkg_deep_model_, pkg_absolute_, pkg_dotdot_, pkg_link_,
        pkg_gib_, pkg_good_;
    static inline std::string installed_;
};

TEST_F(ModelInstallTest, AnUploadedPackageIsCheckedInstalledKeptAndRecorded) {
    EXPECT_EQ(upload("plate_b.7z", pkg_b_, "pwB"), (Bytes{0, 2}));
    installed_ = "B";
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaB));
    EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_b.7z"});
    EXPECT_EQ(slurp(std::string(AMM_ML_MODEL_DIR) + "/plate_b.7z"), pkg_b_);
    EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));

    const nlohmann::json c = saved_config();
    EXPECT_EQ(c["plate_info"]["load_type"], "ON_LINE");
    EXPECT_EQ(c["plate_info"]["pkg_md5"], md5_hex(pkg_b_));
    EXPECT_EQ(c["plate_info"]["path_7z"], "/app/models/ML_Model/plate_b.7z");
    EXPECT_EQ(c["plate_info"]["passwd_7z"], "pwB");
    EXPECT_EQ(c["plate_info"]["ttf_path"], "/run/ai/ml_plate/platech.ttf");
    EXPECT_EQ(c["model_info"]["model"]["5"]["model_path"], "/run/ai/ml_plate/plate_rec.om");
    EXPECT_EQ(c["FUN_PLATE"], true);  // the rest of the file stays
    const ai_info_t* ai = get_ai_info();
    EXPECT_STREQ(ai->pkg_md5, md5_hex(pkg_b_).c_str());
    EXPECT_STREQ(ai->path_7z, "/app/models/ML_Model/plate_b.7z");
    EXPECT_STREQ(ai->model_info[PLATE_REC].model_path, "/run/ai/ml_plate/plate_rec.om");
    EXPECT_EQ(ai->load_type.load(), ON_LINE);
}

// Each failure leaves package A reading plates, kept and recorded as it was.
TEST_F(ModelInstallTest, AFailedInstallLeavesThePreviousPackageInForce) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        std::string password;
        std::string md5;
        Bytes statuses;
    };
    const Case cases[] = {
        {"MD5 mismatch", "plate_b.7z", pkg_b_, "pwB", md5_hex("other"), {1}},
        {"wrong password: the unpacking fails", "plate_b.7z", pkg_b_, "wrong", "", {0, 3}},
        {"not an archive", "junk.7z", "no archive at all", "pwB", "", {0, 3}},
        {"no key file", "no_keys.7z", pkg_no_keys_, "pwN", "", {0, 3}},
        {"no fonts_file", "no_font.7z", pkg_no_font_, "pwF", "", {0, 3}},
        // Each named file is checked for its role: the font opens as a font,
        // the key file reads as keys.
        {"the key file named as the font", "keys_as_font.7z", pkg_keys_as_font_, "pwR", "", {0, 3}},
        {"the model named as the key file", "model_as_keys.7z", pkg_model_as_keys_, "pwR", "", {0, 3}},
        {"the font named as the key file", "font_as_keys.7z", pkg_font_as_keys_, "pwR", "", {0, 3}},
        // What the next start would not get through is refused now.
        {"the configuration names a model the package lacks", "no_model.7z", pkg_no_model_, "pwX", "", {0, 3}},
        {"the model file is no model", "not_a_model.7z", pkg_not_a_model_, "pwX", "", {0, 3}},
        {"the model's path does not fit its field", "deep.7z", pkg_deep_model_, "pwX", "", {0, 3}},
        {"the kept path does not fit configs.json's field", std::string(240, 'n') + ".7z", pkg_good_, "pwX", "", {3}},
        {"the name of the module's own copy", ".incoming", pkg_good_, "pwX", "", {3}},
        {"the module's second name of the package in force", ".previous", pkg_good_, "pwX", "", {3}},
        // The archive's own listing is checked before anything is unpacked.
        {"1 GiB unpacked", "gib.7z", pkg_gib_, "pwX", "", {0, 3}},
        {"a member with an absolute path", "absolute.7z", pkg_absolute_, "pwX", "", {0, 3}},
        {"a member with ..", "dotdot.7z", pkg_dotdot_, "pwX", "", {0, 3}},
        {"a symbolic link", "link.7z", pkg_link_, "pwX", "", {0, 3}},
    };
    const std::string configs_before = slurp(kConfigs);
    const std::vector<std::string> keys_before = pp_get_ml_keys();
    const uint64_t run_used = run_used_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload(c.name, c.bytes, c.password, c.md5), c.statuses);
        EXPECT_LT(run_used_bytes(), run_used + (16u << 20));
        EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));
        EXPECT_EQ(pp_get_ml_keys(), keys_before);
        EXPECT_TRUE(overlay_draws_text());
        EXPECT_EQ(slurp(kConfigs), configs_before);
        EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_a.7z"});
        EXPECT_TRUE(fs::exists("/run/ai/ml_plate/platech.ttf"));
        EXPECT_FALSE(fs::exists("/run/ai/ml_plate.new"));
        EXPECT_FALSE(fs::exists("/run/ai/ml_plate.old"));
        EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
    }
}

// The negotiation compares the announced MD5 with the one in force on the
// link's thread while the worker records a new one: the race checker sees
// both under one lock. The asker names the package being installed, so its
// comparisons run from the moment that package is kept. The logger is
// silenced meanwhile: its lock, taken by both threads for every line,
// would order the two for the checker and hide a missing lock.
TEST_F(ModelInstallTest, NegotiationsDuringAnInstallReadTheMd5InForceSafely) {
    const uint8_t output = elog_get_output_enabled();
    elog_set_output_enabled(0);
    std::atomic<bool> done{false};
    std::atomic<int> compared{0};
    std::thread asker([&] {
        while (!done.load()) {
            const Answer a =
                call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "1.0", "plate_b.7z", "pwB", md5_hex(pkg_b_), 0));
            if (a.result != 0) continue;
            if (a.data[5] == 1) compared.fetch_add(1);
            EXPECT_EQ(call(CMD_STOP, u16(a.data, 1), {1}).result, 0);
        }
    });
    EXPECT_EQ(upload("plate_b.7z", pkg_b_, "pwB"), (Bytes{0, 2}));
    installed_ = "B";
    wait_until([&] { return compared.load() > 0; }, 10.0);
    done = true;
    asker.join();
    elog_set_output_enabled(output);
    EXPECT_GT(compared.load(), 0);
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaB));
}

// An installation that cannot save configs.json (its file system full)
// answers failure and leaves the previous package in force: in this run
// (model, keys, font), on the flash and in configs.json. For every kind of
// installation that records itself.
TEST_F(ModelInstallTest, AnInstallWhoseSettingsAreNotSavedLeavesThePreviousPackageInForce) {
    write_file("/mnt/plate_c.bin", sd_package(sd_header("ML_PLATE", "plate_c.7z", pkg_c_card_), pkg_c_card_));
    struct Case {
        const char* what;
        std::function<Bytes()> install;
        Bytes statuses;
    };
    const Case cases[] = {
        {"an upload under another name", [&] { return upload("plate_b.7z", pkg_b_, "pwB"); }, {0, 3}},
        {"an upload under the name in force", [&] { return upload("plate_a.7z", pkg_b_, "pwB"); }, {0, 3}},
        {"a card package to keep", [&] { return from_card(TF_CAED_BI, "plate_c.bin"); }, {0, 3}},
        {"the built-in models", [&] { return from_card(BUILT_IN, ""); }, {3}},
    };
    const ai_info_t* ai = get_ai_info();
    const std::string configs_before = slurp(kConfigs);
    const std::vector<std::string> keys_before = pp_get_ml_keys();
    const std::string md5_before = ai->pkg_md5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            full_configs_dir full;
            OutputTap out;
            EXPECT_EQ(c.install(), c.statuses);
            EXPECT_TRUE(out.wait_for_line("save configs failed", 2.0)) << out.text();
            EXPECT_EQ(slurp(kConfigs), configs_before);
        }
        EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));
        EXPECT_EQ(pp_get_ml_keys(), keys_before);
        EXPECT_TRUE(overlay_draws_text());
        EXPECT_EQ(slurp(kConfigs), configs_before);
        EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_a.7z"});
        EXPECT_EQ(slurp(std::string(AMM_ML_MODEL_DIR) + "/plate_a.7z"), pkg_a_);
        EXPECT_EQ(ai->load_type.load(), ON_LINE);
        EXPECT_STREQ(ai->path_7z, "/app/models/ML_Model/plate_a.7z");
        EXPECT_EQ(md5_before, ai->pkg_md5);
        EXPECT_STREQ(ai->model_info[PLATE_REC].model_path, "/run/ai/ml_plate/plate_rec.om");
        EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
    }
    // The configuration in memory kept what the file holds: the next save
    // (the built-in models, which leave the package's record alone) writes
    // nothing of the refused installations.
    EXPECT_EQ(from_card(BUILT_IN, ""), (Bytes{2}));
    installed_ = "built-in";
    const nlohmann::json plate = saved_config()["plate_info"];
    EXPECT_EQ(plate["load_type"], "BUILT_IN");
    EXPECT_EQ(plate["path_7z"], "/app/models/ML_Model/plate_a.7z");
    EXPECT_EQ(plate["pkg_md5"], md5_hex(pkg_a_));
    EXPECT_EQ(plate["passwd_7z"], "pwA");
}

// A package under the name of the package in force: that one first gets a
// second name recorded in configs.json, then the new one takes the name and
// is recorded. When the second save fails, configs.json keeps naming the
// package in force under its second name, the only package kept, and this
// run goes on with it.
void block_the_second_save(const char* step) {
    if (std::strcmp(step, "aside saved") == 0) fs::create_directory(std::string(kConfigs) + ".new");
}

TEST_F(ModelInstallTest, APackageUnderTheNameInForceReplacesItThroughASecondName) {
    EXPECT_EQ(upload("plate_a.7z", pkg_b_, "pwB"), (Bytes{0, 2}));
    installed_ = "B";
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaB));
    EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_a.7z"});
    EXPECT_EQ(slurp(std::string(AMM_ML_MODEL_DIR) + "/plate_a.7z"), pkg_b_);
    EXPECT_EQ(saved_config()["plate_info"]["pkg_md5"], md5_hex(pkg_b_));
    EXPECT_EQ(saved_config()["plate_info"]["path_7z"], "/app/models/ML_Model/plate_a.7z");

    // Back to A under the same name, the second save refused.
    aso_set_install_step_hook(block_the_second_save);
    EXPECT_EQ(upload("plate_a.7z", pkg_a_, "pwA"), (Bytes{0, 3}));
    aso_set_install_step_hook(nullptr);
    fs::remove(std::string(kConfigs) + ".new");
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaB));
    EXPECT_EQ(kept_files(), std::vector<std::string>{".previous"});
    EXPECT_EQ(slurp(std::string(AMM_ML_MODEL_DIR) + "/.previous"), pkg_b_);
    const nlohmann::json c = saved_config();
    EXPECT_EQ(c["plate_info"]["path_7z"], "/app/models/ML_Model/.previous");
    EXPECT_EQ(c["plate_info"]["pkg_md5"], md5_hex(pkg_b_));
    EXPECT_EQ(c["plate_info"]["passwd_7z"], "pwB");
    EXPECT_STREQ(get_ai_info()->path_7z, "/app/models/ML_Model/.previous");
}

TEST_F(ModelInstallTest, TheKeptPackageIsReinstalledWithoutTransmission) {
    // Same MD5 as the package in force and the file kept: nothing to send.
    const Answer a = call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "1.0", "plate_a.7z", "pwA", md5_hex(pkg_a_), 0));
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.data[5], 1);
    const uint16_t id = u16(a.data, 1);
    EXPECT_EQ(call(CMD_STOP, id, {0}).result, 1);
    EXPECT_EQ(statuses(id), std::vector<uint8_t>{2});  // no interim 0: nothing was checked on arrival
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));

    // A client that needed a transmission (another MD5) but sent nothing:
    // the kept file is not what it named.
    const Answer b = call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "1.0", "plate_a.7z", "pwA", md5_hex("x"), 10));
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.data[5], 0);
    const uint16_t id2 = u16(b.data, 1);
    EXPECT_EQ(call(CMD_STOP, id2, {0}).result, 1);
    EXPECT_EQ(statuses(id2), std::vector<uint8_t>{1});
    // A kept file that is missing cannot be installed.
    const Answer m = call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "1.0", "gone.7z", "pw", md5_hex("x"), 10));
    ASSERT_EQ(m.result, 0);
    const uint16_t id3 = u16(m.data, 1);
    EXPECT_EQ(call(CMD_STOP, id3, {0}).result, 1);
    EXPECT_EQ(statuses(id3), std::vector<uint8_t>{3});
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));
}

TEST_F(ModelInstallTest, ACardPackageForThisRunLeavesTheConfigurationAlone) {
    write_file("/mnt/pkgs/plate_c.bin", sd_package(sd_header("ML_PLATE", "plate_c.7z", pkg_c_card_), pkg_c_card_));
    const std::string configs_before = slurp(kConfigs);
    EXPECT_EQ(from_card(TF_CAED, "pkgs/plate_c.bin"), (Bytes{0, 2}));
    installed_ = "C";
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaC));
    EXPECT_EQ(slurp(kConfigs), configs_before);
    EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_a.7z"});
    EXPECT_EQ(get_ai_info()->load_type.load(), TF_CAED);
    EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
}

TEST_F(ModelInstallTest, ACardPackageToInstallIsKeptWithTheFixedPassword) {
    write_file("/mnt/plate_c.bin", sd_package(sd_header("ML_PLATE", "plate_c.7z", pkg_c_card_), pkg_c_card_));
    EXPECT_EQ(from_card(TF_CAED_BI, "plate_c.bin"), (Bytes{0, 2}));
    installed_ = "C";
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaC));
    EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_c.7z"});
    EXPECT_EQ(slurp(std::string(AMM_ML_MODEL_DIR) + "/plate_c.7z"), pkg_c_card_);
    const nlohmann::json c = saved_config();
    EXPECT_EQ(c["plate_info"]["load_type"], "ON_LINE");
    EXPECT_EQ(c["plate_info"]["passwd_7z"], kCardKey);
    EXPECT_EQ(c["plate_info"]["path_7z"], "/app/models/ML_Model/plate_c.7z");
    EXPECT_EQ(c["plate_info"]["pkg_md5"], md5_hex(pkg_c_card_));
}

TEST_F(ModelInstallTest, BadCardPackagesAreRefused) {
    const std::string good_header = sd_header("ML_PLATE", "plate_c.7z", pkg_c_card_);
    std::string garbage = "xx" + good_header;
    std::string corrupt = pkg_c_card_;
    corrupt[corrupt.size() / 2] ^= 0x5A;
    const std::string no_font_card = make_archive(
        "no_font_card.7z",
        {.config = R"({"key_file": "keys.txt", "model_file": "plate_rec.om"})", .keys = keys_of(kAlphaC)}, kCardKey);
    struct Case {
        const char* what;
        std::string file;  // "" : no file on the card
        Bytes statuses;
    };
    const Case cases[] = {
        {"garbage before the header's zero", sd_package(garbage, pkg_c_card_), {3}},
        {"another package type", sd_package(sd_header("MODEL_PUBLIC", "plate_c.7z", pkg_c_card_), pkg_c_card_), {3}},
        {"no package type", sd_package(R"({"pkg_file": "p.7z", "pkg_md5": "0", "pkg_size": 1})", pkg_c_card_), {3}},
        {"a name that leaves the folder", sd_package(sd_header("ML_PLATE", "../plate_c.7z", pkg_c_card_), pkg_c_card_),
         {3}},
        {"an archive that does not unpack", sd_package(sd_header("ML_PLATE", "plate_c.7z", corrupt), corrupt), {0, 3}},
        {"a package without its fonts_file",
         sd_package(sd_header("ML_PLATE", "nf.7z", no_font_card), no_font_card), {0, 3}},
        {"MD5 mismatch", sd_package(sd_header("ML_PLATE", "plate_c.7z", pkg_b_), pkg_c_card_), {1}},
        {"no file on the card", "", {4}},
    };
    const std::string configs_before = slurp(kConfigs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("/mnt/bad.bin");
        if (!c.file.empty()) write_file("/mnt/bad.bin", c.file);
        EXPECT_EQ(from_card(TF_CAED_BI, "bad.bin"), c.statuses);
        EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));
        EXPECT_EQ(slurp(kConfigs), configs_before);
        EXPECT_EQ(kept_files(), std::vector<std::string>{"plate_a.7z"});
        EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
        EXPECT_FALSE(fs::exists("/app/models/plate_c.7z"));
    }
}

// A card package's archive goes into the RAM-backed download folder only
// once it passed the checks of an upload of its size: larger than any
// package may be, or than the folder's free space less what the tasks
// receiving meanwhile may still write, it is refused (3) before anything is
// copied, with the line a refused negotiation logs. One that fits installs.
TEST_F(ModelInstallTest, ACardPackageIsCopiedOnlyWhenItFits) {
    constexpr uint64_t kMiB = 1u << 20;
    ASSERT_LT(pkg_c_card_.size(), kMiB);
    struct Case {
        const char* what;
        bool small_dir;     // the download folder on a 4 MiB file system
        uint64_t promised;  // announced by a task receiving meanwhile (0: none)
        uint64_t zeros;     // an archive of this many zero bytes (0: package C)
        Bytes statuses;
        const char* line;
    };
    const Case cases[] = {
        {"larger than the free space", true, 0, 6 * kMiB, {3}, "package size(6291456) exceeds the free space(4194304)"},
        {"larger than what a receiving task leaves", true, 3 * kMiB, 2 * kMiB, {3}, "exceeds the free space"},
        {"larger than any package", false, 0, ASO_PACKAGE_MAX_UNPACKED + 1, {3},
         "package size(134217729) exceeds the largest package(134217728)"},
        {"package C beside a receiving task", true, 2 * kMiB, 0, {0, 2}, "decompressed successfully"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<small_download_dir> dir;
        if (c.small_dir) {
            dir = std::make_unique<small_download_dir>("4m");
            ASSERT_TRUE(dir->mounted());
        }
        uint16_t receiving = 0;
        if (c.promised != 0) {
            const Answer a =
                call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "1.0", "r.7z", "pw", md5_hex("r"), c.promised));
            ASSERT_EQ(a.result, 0);
            receiving = u16(a.data, 1);
            ASSERT_NE(receiving, 0);
            ASSERT_EQ(call(CMD_TRANMISSION, receiving, piece(1, "r")).result, 0);
        }
        const std::string card = "/mnt/fit.bin";
        if (c.zeros == 0) {
            write_file(card, sd_package(sd_header("ML_PLATE", "plate_c.7z", pkg_c_card_), pkg_c_card_));
        } else {
            // A sparse file: the zeros cost nothing on the card's side.
            write_file(card, sd_package(sd_header("ML_PLATE", "zeros.7z", ""), ""));
            fs::resize_file(card, 8192 + c.zeros);
        }
        OutputTap out;
        EXPECT_EQ(from_card(TF_CAED, "fit.bin"), c.statuses);
        EXPECT_TRUE(out.wait_for_line(c.line, 2.0)) << out.text();
        EXPECT_EQ(out.count_in_text("tmp_file file("), 0) << out.text();
        if (c.statuses.back() == 2) {
            installed_ = "C";
            EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaC));
        } else {
            EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));
        }
        if (receiving != 0) {
            EXPECT_EQ(call(CMD_STOP, receiving, {1}).result, 0);
        }
        EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
        fs::remove(card);
    }
}

TEST_F(ModelInstallTest, ACardPackageWithoutTheKeySettingIsRefused) {
    write_file("/mnt/plate_c.bin", sd_package(sd_header("ML_PLATE", "plate_c.7z", pkg_c_card_), pkg_c_card_));
    const std::string key = slurp(kModelsKey);
    fs::remove(kModelsKey);
    OutputTap out;
    EXPECT_EQ(from_card(TF_CAED, "plate_c.bin"), (Bytes{3}));
    write_file(kModelsKey, key);
    EXPECT_TRUE(out.wait_for_line("/app/cfg/keys/models.key missing", 2.0)) << out.text();
    EXPECT_EQ(read_plate_prefix(), first_letters(kAlphaA));
    EXPECT_TRUE(fs::is_empty(AMM_DOWNLOAD_DIR));
}

}  // namespace
