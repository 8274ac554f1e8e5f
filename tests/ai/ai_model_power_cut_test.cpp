// A power cut at any step of a plate package installation. The
// installation runs in a child process (this executable again, with one
// test selected) that the installer's step hook kills with SIGKILL at a
// chosen step; what /run held goes, as RAM does at a power cut; then the AI
// engine starts in this process on what the flash holds, as the next start
// of the device would, and the test asserts which package it uses: exactly
// one, whole, the one configs.json names, and the only one kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_configs.h"
#include "ai/ai_model_install.h"
#include "ai/ai_model_manage.h"
#include "ai/ai_process.h"
#include "ai/plate_processes.h"
#include "ai_state_defaults.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "model_manage_test_util.h"
#include "output_tap.h"
#include "platform/npu/npu_fixture.h"

namespace fs = std::filesystem;
using namespace link_sdk_test;
using namespace amm_test;

extern char** environ;

namespace {

constexpr const char* kConfigs = "/app/cfg/ai/configs/configs.json";
constexpr const char* kModelsKey = "/app/cfg/keys/models.key";
constexpr const char* kModelsPassword = "test-models-password";
// The child's environment: the step to be cut at, and the names packages A
// and B are uploaded under ("a,b").
constexpr const char* kCutStep = "OCULON_CUT_STEP";
constexpr const char* kCutNames = "OCULON_CUT_NAMES";
constexpr const char* kChildLog = "/tmp/power_cut_child.log";

struct package {
    std::string alphabet;  // its keys
    std::string password;
    std::string bytes;
};

// configs.json of a device with the AI on for plates only: the plate
// detection model and the (built-in) plate recognition model of the
// fixture on the NPU back-end, no plate package yet.
void write_engine_config() {
    nlohmann::json j;
    j["funs"] = {{"FUN_AI_SVP_NPU", false}, {"FUN_AI_NPU", true}, {"FUN_KCF", false},
                 {"FUN_PLATE", true},       {"FUN_IRSR", false},  {"FUN_OFLOW", false}};
    const char* names[] = {"YOLO_NORMAL", "YOLO_INSULATOR", "YOLO_IR", "YOLO_USER", "PLATE_DETECT", "PLATE_REC"};
    nlohmann::json models = nlohmann::json::array();
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        const char* file = i == PLATE_DETECT ? "plate_detect_acl.om" : "plate_rec_colour_acl.om";
        models.push_back({{"model_id", names[i]},
                          {"is_use", i >= PLATE_DETECT},
                          {"npu_type", "NPU"},
                          {"input_size", {640, 640}},
                          {"model_path", npu_fixture::model_dir() + file},
                          {"label_path", ""}});
    }
    j["model_info"] = {{"model", models}};
    j["plate_info"] = {{"load_type", "BUILT_IN"}};
    write_file(kConfigs, j.dump(4));
}

// The built-in models archive the engine unpacks at start (one small file)
// and its sign file.
void write_models_archive() {
    write_file("/tmp/models_src/readme.txt", "fixture models come from the source tree\n");
    fs::remove("/app/models/models.7z");
    ASSERT_EQ(run({"/usr/bin/7zz", "a", "-bd", std::string("-p") + kModelsPassword, "-mhe=on", "/app/models/models.7z",
                   "/tmp/models_src/readme.txt"}),
              0);
    write_file("/app/models/models.7z.sign",
               "MD5 (models.7z) = " + md5_hex(slurp("/app/models/models.7z")) + "\n");
}

// The step hook of the child: the process dies at the chosen step.
void cut_here(const char* step) {
    const char* at = std::getenv(kCutStep);
    if (at != nullptr && std::strcmp(step, at) == 0) ::raise(SIGKILL);
}

std::vector<std::string> keys_list(const std::string& alphabet) {
    std::vector<std::string> keys{"#"};
    for (char c : alphabet) keys.emplace_back(1, c);
    keys.emplace_back("#");
    return keys;
}

std::vector<std::string> kept_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(AMM_ML_MODEL_DIR, ec)) out.push_back(e.path().filename().string());
    return out;
}

class PowerCutTest : public LinkSdkTest {
protected:
    // The packages are made once, by the test that runs the children (7zz
    // salts every archive anew); a child reads them.
    static void SetUpTestSuite() {
        const bool child = std::getenv(kCutStep) != nullptr;
        fs::create_directories(kWork);
        const auto made = [&](const char* name, const std::string& alphabet, const char* password) {
            const std::string bytes = child ? slurp(std::string(kWork) + "/" + name)
                                            : make_archive(name, {.keys = keys_of(alphabet)}, password);
            return package{alphabet, password, bytes};
        };
        a_ = made("plate_a.7z", kAlphaA, "pwA");
        b_ = made("plate_b.7z", kAlphaB, "pwB");
    }

    void TearDown() override {
        if (get_ai_info()->ai_run.load() != 0) ai_join_thread();
    }

    // The reports and answers the rings hold are dropped.
    static void drain_rings() {
        take_frames(kClientRing);
        take_frames(kCameraRing);
    }

    // Runs PowerCutTest.Child cut at `step`, packages uploaded under the
    // two names; its wait status.
    static int run_child(const std::string& step, const std::string& names) {
        std::vector<std::string> env{std::string(kCutStep) + "=" + step, std::string(kCutNames) + "=" + names};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, "OCULON_CUT_", 11) != 0) env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=PowerCutTest.Child";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, kChildLog, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return -1;
        int status = 0;
        pid_t done = 0;
        EXPECT_TRUE(wait_until([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; }, 240.0));
        if (done != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return status;
    }

    static inline package a_, b_;
};

// The installing device: package A installed under the first name, then
// package B under the second, cut at the step of the environment.
TEST_F(PowerCutTest, Child) {
    const char* step = std::getenv(kCutStep);
    const char* names = std::getenv(kCutNames);
    if (step == nullptr || names == nullptr) GTEST_SKIP() << "runs only inside TheNextStartUsesOnePackage";
    const std::string both(names);
    const std::string name_a = both.substr(0, both.find(','));
    const std::string name_b = both.substr(both.find(',') + 1);
    plate_reader_fixture reader;
    reader.start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ai_config.loadConfig(), 0);
    ai_config.parseConfig();
    model_manage_init();
    ASSERT_EQ(upload(name_a, a_.bytes, a_.password), (Bytes{0, 2}));
    aso_set_install_step_hook(cut_here);
    upload(name_b, b_.bytes, b_.password);
    ADD_FAILURE() << "the installation never came to step " << step;
    aso_set_install_step_hook(nullptr);
    model_manage_deinit();
    reader.stop();
}

// Cut at each step of an installation, the next start uses package A (the
// one in force before) until configs.json was saved naming B, and B from
// then on; never no package, never the built-in model instead, and only
// that package is left in the kept-package folder. Under another name B is
// put beside A; under A's own name, A first gets a second name.
TEST_F(PowerCutTest, TheNextStartUsesOnePackageWhereverTheCutFalls) {
    struct Case {
        const char* step;
        bool same_name;
        bool uses_b;
    };
    const Case cases[] = {
        {"copied", false, false},      {"placed", false, false},      {"saving", false, false},
        {"saved", false, true},        {"tidied", false, true},       {"copied", true, false},
        {"aside", true, false},        {"aside saving", true, false}, {"aside saved", true, false},
        {"placed", true, false},       {"saving", true, false},       {"saved", true, true},
        {"tidied", true, true},
    };
    npu_fixture::start_media({176 * 48 * 3});
    ASSERT_FALSE(HasFatalFailure());
    td_phys_addr_t phys = 0;
    void* scene = nullptr;
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &scene, nullptr, nullptr, 176 * 48 * 3), TD_SUCCESS);
    const auto text = npu_fixture::scene_plate_text();
    std::memcpy(scene, text.px.data(), text.px.size());
    write_file(kModelsKey, std::string(kModelsPassword) + "\n");
    write_models_archive();
    ASSERT_FALSE(HasFatalFailure());

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.same_name ? "B under A's name" : "B beside A") + ", cut at " + c.step);
        std::error_code ec;
        fs::remove_all(AMM_ML_MODEL_DIR, ec);
        fs::remove_all("/run/ai", ec);
        write_engine_config();
        const int status = run_child(c.step, c.same_name ? "plate.7z,plate.7z" : "plate_a.7z,plate_b.7z");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << slurp(kChildLog);
        fs::remove_all("/run/ai", ec);  // RAM is lost at a power cut

        // The next start.
        ai_state_to_defaults();
        drain_rings();
        OutputTap out;
        ASSERT_EQ(ai_create_thread(), 0);
        // The set-up ends with the models ready (what it set up is seen
        // through that flag), or the AI main thread ends without them.
        const auto set_up_over = [&] {
            if (get_ai_info()->models_ready.load() == 1) return true;
            const std::string t = out.text();
            for (size_t at = t.find("[thread_ai_main]"); at != std::string::npos;
                 at = t.find("[thread_ai_main]", at + 1)) {
                if (t.substr(at, t.find('\n', at) - at).find("thread return") != std::string::npos) return true;
            }
            return false;
        };
        EXPECT_TRUE(wait_until(set_up_over, 120.0));
        ASSERT_EQ(get_ai_info()->models_ready.load(), 1) << out.text();
        const package& want = c.uses_b ? b_ : a_;
        EXPECT_EQ(out.count_in_text("failed at start"), 0) << out.text();
        EXPECT_EQ(pp_get_ml_keys(), keys_list(want.alphabet));
        // The plate model reads the scene with the package's keys (from
        // this thread, bound to the NPU device as the plate thread is).
        ai_model_info_t* rec = &get_ai_info()->model_info[PLATE_REC];
        EXPECT_EQ(ap_npu_set_device(rec, 0), 0);
        EXPECT_EQ(read_plate_prefix(scene), first_letters(want.alphabet));
        ap_npu_reset_device(rec, 0);
        const nlohmann::json plate = nlohmann::json::parse(slurp(kConfigs))["plate_info"];
        EXPECT_EQ(plate["load_type"], "ON_LINE");
        EXPECT_EQ(plate["pkg_md5"], md5_hex(want.bytes));
        EXPECT_EQ(plate["passwd_7z"], want.password);
        const std::string named = plate["path_7z"];
        EXPECT_EQ(slurp(named), want.bytes);
        EXPECT_EQ(kept_files(), std::vector<std::string>{fs::path(named).filename().string()});
        EXPECT_EQ(ai_join_thread(), 0);
    }
    ss_mpi_sys_mmz_free(phys, scene);
}

}  // namespace
