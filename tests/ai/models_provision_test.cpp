// The provisioned device files (tools/models/provision.py, made once by the
// build, target models_archive) through the product's own readers:
// configs.json through AIConfig, the archive unpacked into /run/ai with the
// sandbox's /app/cfg/keys/models.key, every model of the table loaded by the
// NPU wrapper with the input pixel format the table expects, the label
// files, and the overlay font.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_configs.h"
#include "ai/ai_process.h"
#include "ai/img_opencv_process.h"
#include "log/log_started.h"
#include "npu_test.h"
#include "ss_mpi_test.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kRoot = OCULON_MODELS_ROOT;
const std::string kConfig = kRoot + "/app/cfg/ai/configs/configs.json";
const std::string kArchive = kRoot + "/app/models/models.7z";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs argv with `input` on its standard input and its output discarded;
// the exit status, or -1.
int run_with_input(const std::vector<std::string>& args, const std::string& input) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (rc == 0) {
        const char* p = input.data();
        size_t left = input.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    close(fds[1]);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The archive password as the process reads the setting: the key file
// without one trailing newline.
std::string models_key() {
    std::string key = slurp("/app/cfg/keys/models.key");
    if (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

TEST(ModelsProvision, ConfigurationSwitchesTheAiOnAndKeepsTheDefaultTable) {
    AIConfig config(kConfig);
    ASSERT_EQ(config.loadConfig(), 0);
    ASSERT_EQ(config.parseConfig(), 0);
    ai_info_t* ai = get_ai_info();
    EXPECT_EQ(ai->FUN_AI_SVP_NPU.load(), TD_TRUE);
    EXPECT_EQ(ai->FUN_AI_NPU.load(), TD_TRUE);
    EXPECT_EQ(ai->FUN_KCF.load(), TD_TRUE);
    EXPECT_EQ(ai->FUN_PLATE.load(), TD_FALSE);
    // No model of the default table is switched off for want of its back-end.
    const td_bool in_use[AI_MODEL_NUM] = {TD_TRUE, TD_FALSE, TD_TRUE, TD_FALSE, TD_TRUE, TD_TRUE};
    for (int i = 0; i < AI_MODEL_NUM; ++i) EXPECT_EQ(ai->model_info[i].is_use.load(), in_use[i]) << i;
    EXPECT_STREQ(ai->model_info[YOLO_NORMAL].model_path, "/run/ai/models/yolov6m_9cls_npu_1_ga_tune.om");
    EXPECT_STREQ(ai->ttf_path, "/run/ai/configs/platech.ttf");

    // The file is laid out as the process saves it: a load and a save give
    // it back byte for byte.
    fs::create_directories("/tmp/models_provision");
    const std::string copy = "/tmp/models_provision/configs.json";
    fs::copy_file(kConfig, copy, fs::copy_options::overwrite_existing);
    AIConfig again(copy);
    ASSERT_EQ(again.loadConfig(), 0);
    ASSERT_EQ(again.saveConfig(), 0);
    EXPECT_EQ(slurp(copy), slurp(kConfig));
}

TEST(ModelsProvision, ArchiveUnpacksToTheModelsLabelsAndFontOfTheTable) {
    const std::string key = models_key();
    ASSERT_EQ(key.size(), 10u);
    fs::remove_all("/run/ai");
    ASSERT_EQ(run_with_input({"/usr/bin/7zz", "x", "-y", "-o/run/ai", "--", kArchive}, key + "\n"), 0);

    AIConfig config(kConfig);
    ASSERT_EQ(config.parseConfig(), 0);
    ai_info_t* ai = get_ai_info();

    ss_mpi_test::reset();
    npu_test::reset();
    ASSERT_EQ(ap_npu_init(SVP_NPU, nullptr), 0);
    ASSERT_EQ(ap_npu_init(NPU, nullptr), 0);
    // The table's expected input formats before loading: what each model
    // must turn out to have for the detectors.
    const uint32_t expected_detector = ai->model_info[YOLO_NORMAL].pixel_format.load();
    EXPECT_EQ(expected_detector, 28u);
    ASSERT_EQ(ap_init_models(ai->model_info, AI_MODEL_NUM), 0);
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        const ai_model_info_t& m = ai->model_info[i];
        if (m.is_use.load() != TD_TRUE) continue;
        EXPECT_EQ(m.npu.loaded.load(), 1) << m.model_path;
    }
    EXPECT_EQ(ap_get_ai_detect_names_with_file(ai->model_info, AI_MODEL_NUM), 0);
    for (int id : {YOLO_NORMAL, YOLO_IR}) {
        const ai_model_info_t& m = ai->model_info[id];
        EXPECT_EQ(m.npu_type, SVP_NPU);
        EXPECT_EQ(m.input_width.load(), 640u);
        EXPECT_EQ(m.input_height.load(), 640u);
        EXPECT_EQ(m.pixel_format.load(), expected_detector) << "the model takes the frames the pipeline gives";
        ASSERT_EQ(m.label_count.load(), 3u) << m.label_path;
        EXPECT_STREQ(m.label_names[0], "red");
        EXPECT_STREQ(m.label_names[1], "green");
        EXPECT_STREQ(m.label_names[2], "blue");
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.class_mask[c].load(), 1) << "class " << c << " enabled";
    }
    // The detectors decode as YOLOv6 (five outputs).
    EXPECT_EQ(ap_get_output_count(&ai->model_info[YOLO_NORMAL]), 5u);
    EXPECT_EQ(ap_deinit_models(ai->model_info, AI_MODEL_NUM), 0);
    ap_npu_deinit(SVP_NPU, ai->model_info, AI_MODEL_NUM);
    ap_npu_deinit(NPU, ai->model_info, AI_MODEL_NUM);

    EXPECT_TRUE(iop_init_freetype(ai->ttf_path)) << ai->ttf_path;
}

}  // namespace
