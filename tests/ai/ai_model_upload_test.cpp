// End to end on TCP 37256: the link client of tools/clients uploads a real
// package to the module's TCP 37256 server inside the sandbox, as a ground
// station would, and the plate model reads plates with the new keys.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ai/ai.h"
#include "ai/ai_configs.h"
#include "ai/ai_model_manage.h"
#include "ai/ai_process.h"
#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log_started.h"
#include "model_manage_test_util.h"
#include "net/tcp_server.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

namespace fs = std::filesystem;
using namespace amm_test;

namespace {

constexpr const char* kConfigs = "/app/cfg/ai/configs/configs.json";

class ModelUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        reader_.start();
        if (HasFatalFailure()) return;
        write_file(kConfigs, R"({"plate_info": {"load_type": "BUILT_IN"}})");
        ASSERT_EQ(ai_config.loadConfig(), 0);

        queue_table_init();
        long_protocol_tcp_server_init();
        link_sdk_register_tables();
        ASSERT_EQ(tcp_server_init(), 0);
        model_manage_init();
    }
    static void TearDownTestSuite() {
        model_manage_deinit();
        reader_.stop();
    }

    // The link client's upload command; its exit status, its output in *out.
    static int client_upload(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(OCULON_SOURCE_DIR) + "/tools/clients/clients.py",
                                      "upload"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out_path = std::string(kWork) + "/client.out";
        const int status = run(argv, out_path);
        *out = slurp(out_path);
        return status;
    }

    static inline plate_reader_fixture reader_;
};

TEST_F(ModelUploadTest, TheLinkClientInstallsAPackage) {
    fs::create_directories(kWork);
    const std::string pkg = make_archive("ground.7z", {.keys = keys_of(kAlphaB)}, "groundPw");
    std::string out;
    // Small pieces, so the package takes many of them.
    ASSERT_EQ(client_upload({std::string(kWork) + "/ground.7z", "--password", "groundPw", "--piece", "1000"}, &out), 0)
        << out;
    EXPECT_NE(out.find("statuses 0 2"), std::string::npos) << out;
    EXPECT_EQ(reader_.read_prefix(), first_letters(kAlphaB));
    const nlohmann::json c = nlohmann::json::parse(slurp(kConfigs));
    EXPECT_EQ(c["plate_info"]["load_type"], "ON_LINE");
    EXPECT_EQ(c["plate_info"]["pkg_md5"], md5_hex(pkg));
    EXPECT_EQ(c["plate_info"]["path_7z"], "/app/models/ML_Model/ground.7z");
    EXPECT_EQ(slurp("/app/models/ML_Model/ground.7z"), pkg);

    // The wrong password: checked on arrival (0), not unpacked (3); the
    // installed package stays in use.
    ASSERT_EQ(client_upload({std::string(kWork) + "/ground.7z", "--name", "other.7z", "--password", "nope"}, &out), 1)
        << out;
    EXPECT_NE(out.find("statuses 0 3"), std::string::npos) << out;
    EXPECT_EQ(reader_.read_prefix(), first_letters(kAlphaB));

    // The same package again: the kept copy is current, nothing is sent.
    ASSERT_EQ(client_upload({std::string(kWork) + "/ground.7z", "--password", "groundPw"}, &out), 0) << out;
    EXPECT_NE(out.find("sta 1"), std::string::npos) << out;
    EXPECT_NE(out.find("statuses 2"), std::string::npos) << out;
}

}  // namespace
