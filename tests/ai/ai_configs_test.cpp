// The AI settings file: defaults for a missing file and for missing, empty
// or mistyped keys, the back-end check of the model table, the byte layout
// of a save (checked against jq as an outside reference), the password kept
// out of the log and out of other users' reach, and saves that cannot tear
// the file.
#include "ai/ai_configs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ai_log_capture.h"
#include "ai_state_defaults.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Scratch directory of these tests. SetUp deletes and recreates it and TearDown deletes it, so
// each test starts with no settings file.
const std::string kDir = "/tmp/ai_configs_test";
// The settings file every test reads and writes. After a save, the tests also check that no kPath
// + ".new" is left next to it.
const std::string kPath = kDir + "/configs.json";

// The file as a save lays out the default settings.
const std::string kGolden = R"({
    "funs": {
        "FUN_AI_NPU": false,
        "FUN_AI_SVP_NPU": false,
        "FUN_IRSR": false,
        "FUN_KCF": false,
        "FUN_OFLOW": false,
        "FUN_PLATE": false
    },
    "model_info": {
        "ai_input_resize_type": "LETTERBOX",
        "ai_threshold": 0.6,
        "model": [
            {
                "input_size": [
                    640,
                    640
                ],
                "is_use": true,
                "label_path": "/run/ai/configs/classes_9cls.name",
                "model_id": "YOLO_NORMAL",
                "model_path": "/run/ai/models/yolov6m_9cls_npu_1_ga_tune.om",
                "npu_type": "SVP_NPU"
            },
            {
                "input_size": [
                    640,
                    640
                ],
                "is_use": false,
                "label_path": "/run/ai/configs/classes_flir.name",
                "model_id": "YOLO_INSULATOR",
                "model_path": "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om",
                "npu_type": "SVP_NPU"
            },
            {
                "input_size": [
                    640,
                    640
                ],
                "is_use": true,
                "label_path": "/run/ai/configs/classes_flir.name",
                "model_id": "YOLO_IR",
                "model_path": "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om",
                "npu_type": "SVP_NPU"
            },
            {
                "input_size": [
                    640,
                    640
                ],
                "is_use": false,
                "label_path": "/mnt/classes_user.name",
                "model_id": "YOLO_USER",
                "model_path": "/mnt/user_model.qaromodel",
                "npu_type": "SVP_NPU"
            },
            {
                "input_size": [
                    640,
                    640
                ],
                "is_use": true,
                "label_path": "",
                "model_id": "PLATE_DETECT",
                "model_path": "/run/ai/models/plate_detect_no_cal_npu.om",
                "npu_type": "NPU"
            },
            {
                "input_size": [
                    640,
                    640
                ],
                "is_use": true,
                "label_path": "",
                "model_id": "PLATE_REC",
                "model_path": "/run/ai/models/plate_rec_color_no_cal_npu.om",
                "npu_type": "NPU"
            }
        ],
        "nms_threshold": 0.3
    },
    "plate_info": {
        "load_type": "BUILT_IN",
        "passwd_7z": "",
        "path_7z": "",
        "pkg_md5": "",
        "plate_model_geo_codes": "CN",
        "ttf_path": "/run/ai/configs/platech.ttf"
    },
    "track_info": {
        "debug_en": false,
        "tracker": {
            "fuse_score": true,
            "match_thresh": 0.8,
            "new_track_thresh": 0.25,
            "track_buffer": 30,
            "track_high_thresh": 0.25,
            "track_low_thresh": 0.1,
            "tracker_type": "bytetrack"
        }
    }
}
)";

// Default model files indexed by model id, in the same order as the golden "model" array. The
// no-file test checks that entry i gets model_id i.
const char* const kDefaultModelPath[AI_MODEL_NUM] = {
    "/run/ai/models/yolov6m_9cls_npu_1_ga_tune.om", "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om",
    "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om", "/mnt/user_model.qaromodel",
    "/run/ai/models/plate_detect_no_cal_npu.om", "/run/ai/models/plate_rec_color_no_cal_npu.om"};
// Default label files by model id. The two plate models have none, so their entries, like the
// golden's label_path, are empty.
const char* const kDefaultLabelPath[AI_MODEL_NUM] = {"/run/ai/configs/classes_9cls.name",
                                                     "/run/ai/configs/classes_flir.name",
                                                     "/run/ai/configs/classes_flir.name",
                                                     "/mnt/classes_user.name",
                                                     "",
                                                     ""};

// Reads the whole file in binary, so comparisons with kGolden see every byte, including the final
// newline. A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and writes the text byte for byte. The stream closes at the end of the call, so the
// file is complete before an AIConfig reads it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The same JSON with every object's keys in reverse order, on one line: a
// file laid out unlike what a save writes.
std::string scrambled(const std::string& text) {
    // Held in a std::function so the lambda can call itself. nlohmann::json keeps object keys
    // sorted, and ordered_json keeps insertion order. Walking each object from crbegin therefore
    // lays keys out reverse-sorted: "funs" comes out FUN_PLATE first and FUN_AI_NPU last.
    std::function<nlohmann::ordered_json(const json&)> rev = [&](const json& j) -> nlohmann::ordered_json {
        if (j.is_object()) {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            for (auto it = j.crbegin(); it != j.crend(); ++it) o[it.key()] = rev(*it);
            return o;
        }
        if (j.is_array()) {
            nlohmann::ordered_json a = nlohmann::ordered_json::array();
            for (const json& e : j) a.push_back(rev(e));
            return a;
        }
        // A scalar is copied across by dumping it and parsing the text as ordered_json, which
        // keeps its type and value.
        return nlohmann::ordered_json::parse(j.dump());
    };
    // dump() with no indent writes everything on one line with no trailing newline.
    return rev(json::parse(text)).dump();
}

// Puts back the AI state fields the configuration fills, as at process start.
void reset_ai_info() { ai_state_to_defaults(); }

// The golden file with one value changed.
std::string golden_with(const std::string& pointer, const json& value) {
    // Starts from the parsed golden, so every key other than the one replaced keeps its default
    // value.
    json j = json::parse(kGolden);
    // A JSON pointer names the value to set; setting a key that is absent adds it. The result is
    // dumped on one line with sorted keys.
    j[json::json_pointer(pointer)] = value;
    return j.dump();
}

// SetUp empties the directory and resets the AI state, so no test sees another's file or parsed
// values. TearDown resets both again.
class AIConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        reset_ai_info();
    }
    void TearDown() override {
        reset_ai_info();
        fs::remove_all(kDir);
    }
    // parseConfig fills the AI state this pointer refers to; the tests read their results through
    // it.
    ai_info_t* info = get_ai_info();
};

TEST_F(AIConfigTest, NoFileGivesEveryDefault) {
    AIConfig cfg(kPath);
    ai_test::LogCapture log;
    log.start();
    // Without a file, parseConfig returns -1 but still fills every field with its default and logs
    // the switches.
    EXPECT_EQ(cfg.parseConfig(), -1);
    const std::string out = log.stop();
    EXPECT_NE(out.find("config file(" + kPath + ") load fail, use default config"), std::string::npos);
    EXPECT_NE(out.find("load config file(" + kPath + ") fail, use default"), std::string::npos);
    // The log lists the switches in this fixed order, not in the sorted key order a saved file
    // uses.
    EXPECT_NE(out.find("funs: \nFUN_AI_SVP_NPU[0]\nFUN_AI_NPU[0]\nFUN_KCF[0]\nFUN_PLATE[0]\nFUN_IRSR[0]\nFUN_OFLOW[0]"),
              std::string::npos);

    // Defaults match kGolden: every switch off, thresholds 0.6 and 0.3, letterbox resizing.
    EXPECT_EQ(info->FUN_AI_SVP_NPU, TD_FALSE);
    EXPECT_EQ(info->FUN_AI_NPU, TD_FALSE);
    EXPECT_EQ(info->FUN_KCF, TD_FALSE);
    EXPECT_EQ(info->FUN_PLATE, TD_FALSE);
    EXPECT_FLOAT_EQ(info->ai_threshold, 0.6f);
    EXPECT_FLOAT_EQ(info->nms_threshold, 0.3f);
    EXPECT_EQ(info->ai_input_resize_type, LETTERBOX);
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        const ai_model_info_t& m = info->model_info[i];
        EXPECT_EQ(m.model_id, i);
        EXPECT_STREQ(m.model_path, kDefaultModelPath[i]);
        EXPECT_STREQ(m.label_path, kDefaultLabelPath[i]);
        EXPECT_EQ(m.input_width, 640u);
        EXPECT_EQ(m.input_height, 640u);
        // Both back-ends are off, so no model is to be loaded.
        EXPECT_EQ(m.is_use, TD_FALSE) << i;
    }
    // Plate and tracker fields also take the golden's values; the three package fields are empty.
    EXPECT_STREQ(info->ttf_path, "/run/ai/configs/platech.ttf");
    EXPECT_STREQ(info->plate_model_geo_codes, "CN");
    EXPECT_STREQ(info->pkg_md5, "");
    EXPECT_STREQ(info->path_7z, "");
    EXPECT_STREQ(info->passwd_7z, "");
    EXPECT_EQ(info->load_type, BUILT_IN);
    EXPECT_EQ(info->tracker_type, bytetrack);
    EXPECT_FLOAT_EQ(info->track_high_thresh, 0.25f);
    EXPECT_FLOAT_EQ(info->track_low_thresh, 0.1f);
    EXPECT_FLOAT_EQ(info->new_track_thresh, 0.25f);
    EXPECT_FLOAT_EQ(info->match_thresh, 0.8f);
    EXPECT_EQ(info->track_buffer, 30u);
    EXPECT_EQ(info->fuse_score, TD_TRUE);
    EXPECT_EQ(info->debug_en, TD_FALSE);
}

// One parse case: the file text, a check run on the state parsed from it, and a label that
// SCOPED_TRACE prints with any failure.
struct value_case {
    const char* what;
    std::string file;
    std::function<void(const ai_info_t&)> check;
};

TEST_F(AIConfigTest, MissingEmptyAndMistypedValuesTakeTheirDefault) {
    const std::vector<value_case> cases = {
        {"empty model_path takes the default of the model_id read",
         golden_with("/model_info/model/2/model_path", ""),
         [](const ai_info_t& i) { EXPECT_STREQ(i.model_info[2].model_path, kDefaultModelPath[YOLO_IR]); }},
        {"the model_id chooses the default files",
         json::parse(golden_with("/model_info/model/0/model_id", "YOLO_USER"))
             .patch(json::parse(R"([{"op":"replace","path":"/model_info/model/0/model_path","value":""},
                                   {"op":"remove","path":"/model_info/model/0/label_path"}])"))
             .dump(),
         [](const ai_info_t& i) {
             // The model_id, not the array index, chooses the defaults: entry 0 named YOLO_USER,
             // with an empty model_path and no label_path, gets both of YOLO_USER's files.
             EXPECT_EQ(i.model_info[0].model_id, YOLO_USER);
             EXPECT_STREQ(i.model_info[0].model_path, "/mnt/user_model.qaromodel");
             EXPECT_STREQ(i.model_info[0].label_path, "/mnt/classes_user.name");
         }},
        {"empty ttf_path takes the default font", golden_with("/plate_info/ttf_path", ""),
         [](const ai_info_t& i) { EXPECT_STREQ(i.ttf_path, "/run/ai/configs/platech.ttf"); }},
        {"a number is not a boolean", golden_with("/funs/FUN_KCF", 1),
         [](const ai_info_t& i) { EXPECT_EQ(i.FUN_KCF, TD_FALSE); }},
        {"a boolean switch is read", golden_with("/funs/FUN_KCF", true),
         [](const ai_info_t& i) { EXPECT_EQ(i.FUN_KCF, TD_TRUE); }},
        {"an unknown resize name reads as the first", golden_with("/model_info/ai_input_resize_type", "SQUASH"),
         [](const ai_info_t& i) { EXPECT_EQ(i.ai_input_resize_type, RESIZE); }},
        {"a resize name of another type keeps the field", golden_with("/model_info/ai_input_resize_type", 0),
         [](const ai_info_t& i) { EXPECT_EQ(i.ai_input_resize_type, LETTERBOX); }},
        {"input sizes: float, boolean, out of u32 range, negative",
         json::parse(golden_with("/model_info/model/0/input_size", json::array({320.9, true})))
             .patch(json::parse(R"([{"op":"replace","path":"/model_info/model/1/input_size","value":[4294967296,-1]}])"))
             .dump(),
         [](const ai_info_t& i) {
             // 320.9 is cut to 320 and true reads as 1. For model 1, 4294967296 (2^32, one past
             // the u32 maximum) and -1 are both refused, so both sizes stay 640.
             EXPECT_EQ(i.model_info[0].input_width, 320u);
             EXPECT_EQ(i.model_info[0].input_height, 1u);
             EXPECT_EQ(i.model_info[1].input_width, 640u);
             EXPECT_EQ(i.model_info[1].input_height, 640u);
         }},
        {"f32 values: boolean, beyond FLT_MAX, text",
         json::parse(golden_with("/model_info/ai_threshold", true))
             .patch(json::parse(R"([{"op":"replace","path":"/model_info/nms_threshold","value":1e39},
                                   {"op":"replace","path":"/track_info/tracker/match_thresh","value":"0.5"},
                                   {"op":"replace","path":"/track_info/tracker/track_buffer","value":4294967295}])"))
             .dump(),
         [](const ai_info_t& i) {
             // true reads as 1.0. 1e39 is beyond FLT_MAX and the text "0.5" is not a number, so
             // both keep their defaults (0.3, 0.8). 4294967295, the u32 maximum, is taken as is.
             EXPECT_FLOAT_EQ(i.ai_threshold, 1.0f);
             EXPECT_FLOAT_EQ(i.nms_threshold, 0.3f);
             EXPECT_FLOAT_EQ(i.match_thresh, 0.8f);
             EXPECT_EQ(i.track_buffer, 4294967295u);
         }},
        {"names of the other tables",
         json::parse(golden_with("/plate_info/load_type", "TF_CAED_BI"))
             .patch(json::parse(R"([{"op":"replace","path":"/track_info/tracker/tracker_type","value":"botsort"},
                                   {"op":"replace","path":"/model_info/model/3/npu_type","value":"GPU"}])"))
             .dump(),
         [](const ai_info_t& i) {
             // Names are looked up in their own tables: TF_CAED_BI and botsort are taken, and the
             // unknown npu_type "GPU" reads as NPU.
             EXPECT_EQ(i.load_type, TF_CAED_BI);
             EXPECT_EQ(i.tracker_type, botsort);
             EXPECT_EQ(i.model_info[3].npu_type, NPU);
         }},
        {"strings are cut to their field",
         json::parse(golden_with("/plate_info/plate_model_geo_codes", "ABC"))
             .patch(json::parse(R"([{"op":"replace","path":"/plate_info/pkg_md5",
                                     "value":"0123456789abcdef0123456789abcdefXYZ"},
                                   {"op":"replace","path":"/plate_info/path_7z","value":42}])"))
             .dump(),
         [](const ai_info_t& i) {
             // The geo-code field holds two characters, so "ABC" becomes "AB". The md5 field keeps
             // its first 32 characters and drops "XYZ". The number 42 is not a string, so path_7z
             // stays empty.
             EXPECT_STREQ(i.plate_model_geo_codes, "AB");
             EXPECT_STREQ(i.pkg_md5, "0123456789abcdef0123456789abcdef");
             EXPECT_STREQ(i.path_7z, "");
         }},
        {"a file that does not parse is a missing file", "{\"funs\": {\"FUN_KCF\": true},",
         [](const ai_info_t& i) {
             // The text is cut off mid-object, so nothing in it is used: FUN_KCF stays off even
             // though the text turns it on.
             EXPECT_EQ(i.FUN_KCF, TD_FALSE);
             EXPECT_STREQ(i.plate_model_geo_codes, "CN");
         }},
    };
    // Cases run in one fixture, so the state is reset before each one. Otherwise a refused value
    // would show the previous case's result rather than the default.
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_ai_info();
        write_file(kPath, c.file);
        AIConfig cfg(kPath);
        // The result is not checked because the unparsable case returns -1. Each case is judged by
        // its check alone.
        cfg.parseConfig();
        c.check(*info);
    }
}

// With the SVP_NPU back-end on and the NPU back-end off, only the models whose npu_type is NPU are
// switched off.
TEST_F(AIConfigTest, ModelOfASwitchedOffBackEndIsForcedUnused) {
    json j = json::parse(kGolden);
    j["funs"]["FUN_AI_SVP_NPU"] = true;
    j["funs"]["FUN_AI_NPU"] = false;
    // Turns on an SVP_NPU model that the golden leaves off, to show such a model keeps is_use
    // while its back-end is on.
    j["model_info"]["model"][1]["is_use"] = true;
    write_file(kPath, j.dump());
    AIConfig cfg(kPath);
    ai_test::LogCapture log;
    log.start();
    EXPECT_EQ(cfg.parseConfig(), 0);
    const std::string out = log.stop();
    // PLATE_DETECT and PLATE_REC are NPU models with is_use true in the file. Each is forced off
    // and gets its own log line.
    for (int i : {PLATE_DETECT, PLATE_REC}) {
        EXPECT_EQ(info->model_info[i].is_use, TD_FALSE);
        EXPECT_NE(out.find("model[" + std::to_string(i) +
                           "] npu_type is NPU and is_use is True, but FUN_AI_NPU is false, set is_use to False"),
                  std::string::npos)
            << out;
    }
    // No model is switched off for the SVP_NPU back-end, since that back-end is on.
    EXPECT_EQ(out.find("FUN_AI_SVP_NPU is false"), std::string::npos);
    EXPECT_EQ(info->model_info[0].is_use, TD_TRUE);
    EXPECT_EQ(info->model_info[1].is_use, TD_TRUE);
    // Model 3 is off in the file and stays off; only is_use values of true are ever changed.
    EXPECT_EQ(info->model_info[3].is_use, TD_FALSE);
}

TEST_F(AIConfigTest, SaveWritesTheGoldenLayoutWithTheFilesOwnValues) {
    // The input has reversed key order on one line, so a byte-equal result below shows the save
    // writes its own layout rather than the one it read.
    write_file(kPath, scrambled(kGolden));
    AIConfig cfg(kPath);
    ASSERT_EQ(cfg.parseConfig(), 0);
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(cfg.updateConfig("/plate_info/pkg_md5", md5), 0);
    ASSERT_EQ(cfg.saveConfig(), 0);

    std::string expected = kGolden;
    const std::string empty_md5 = "\"pkg_md5\": \"\"";
    // Only one empty pkg_md5 appears in kGolden, so the first match is the value the update
    // changed.
    expected.replace(expected.find(empty_md5), empty_md5.size(), "\"pkg_md5\": \"" + md5 + "\"");
    const std::string saved = read_file(kPath);
    EXPECT_EQ(saved, expected);

    // An outside formatter gives the same bytes.
    FILE* jq = popen(("/usr/bin/jq -S --indent 4 . " + kPath).c_str(), "r");
    ASSERT_NE(jq, nullptr);
    std::string formatted;
    char buf[4096];
    // Reads jq's output until fread returns 0, at the end of the output.
    for (size_t n; (n = fread(buf, 1, sizeof(buf), jq)) > 0;) formatted.append(buf, n);
    ASSERT_EQ(pclose(jq), 0);
    EXPECT_EQ(formatted, saved);

    // The file holds the package password: its owner alone may read it.
    struct stat st {};
    ASSERT_EQ(stat(kPath.c_str(), &st), 0);
    // Only the owner's read and write bits may be set; group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(kPath + ".new"));
}

TEST_F(AIConfigTest, PasswordNeverReachesTheLog) {
    const std::string secret = "s3cr3t-Pa55";
    write_file(kPath, golden_with("/plate_info/passwd_7z", secret));
    AIConfig cfg(kPath);
    ai_test::LogCapture log;
    log.start();
    ASSERT_EQ(cfg.parseConfig(), 0);
    // getConfig still returns the password itself. Only the log must leave it out.
    EXPECT_EQ(cfg.getConfig("/plate_info/passwd_7z", ""), secret);
    // The new value contains the old one, so logging it would also put the secret into the
    // captured log.
    ASSERT_EQ(cfg.updateConfig("/plate_info/passwd_7z", "n3w-" + secret), 0);
    EXPECT_EQ(cfg.saveConfig(), 0);
    const std::string out = log.stop();
    // The state keeps the parsed password; updateConfig changes only the loaded JSON.
    EXPECT_STREQ(info->passwd_7z, secret.c_str());
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    // Other keys are still logged with their value.
    EXPECT_NE(out.find("get config json [/plate_info/plate_model_geo_codes:\"CN\"] success."), std::string::npos);
    // A get of the password is still logged with its key, but without its value.
    EXPECT_NE(out.find("get config json [/plate_info/passwd_7z:"), std::string::npos);
}

TEST_F(AIConfigTest, UpdatesWithoutAFileSaveOnlyTheirKeys) {
    AIConfig cfg(kPath);
    // Before any load, getConfig returns the given default, and saveConfig returns -1 without
    // creating the file.
    EXPECT_EQ(cfg.getConfig("/funs/FUN_KCF", 7), 7);  // nothing loaded
    EXPECT_EQ(cfg.saveConfig(), -1);                   // nothing to write
    EXPECT_FALSE(fs::exists(kPath));
    // A JSON pointer must begin with '/', so this key is refused.
    EXPECT_EQ(cfg.updateConfig("no/leading/slash", 1), -1);
    ASSERT_EQ(cfg.updateConfig("/plate_info/pkg_md5", "abc"), 0);
    // Creates "model" as an array holding one object whose input_size is [320].
    ASSERT_EQ(cfg.updateConfig("/model_info/model/0/input_size/0", 320), 0);
    EXPECT_EQ(cfg.getConfig("/plate_info/pkg_md5", ""), "abc");
    EXPECT_EQ(cfg.getConfig("/plate_info/path_7z", "none"), "none");
    ASSERT_EQ(cfg.saveConfig(), 0);
    // The saved file holds only the keys updated, sorted and indented by four, followed by a
    // newline.
    EXPECT_EQ(read_file(kPath), json::parse(R"({"model_info":{"model":[{"input_size":[320]}]},
                                                "plate_info":{"pkg_md5":"abc"}})")
                                        .dump(4) +
                                    "\n");
}

TEST_F(AIConfigTest, FailedLoadKeepsWhatWasLoaded) {
    write_file(kPath, kGolden);
    AIConfig cfg(kPath);
    // The first load succeeds. The two failed loads after it (bad text, then no file) keep what it
    // loaded.
    ASSERT_EQ(cfg.loadConfig(), 0);
    write_file(kPath, "{ not json");
    EXPECT_EQ(cfg.loadConfig(), -1);
    fs::remove(kPath);
    EXPECT_EQ(cfg.loadConfig(), -1);
    EXPECT_EQ(cfg.getConfig("/plate_info/plate_model_geo_codes", ""), "CN");
}

// A save cut short, by a crash or by a failed write, leaves the old file
// whole, and the next save still works.
TEST_F(AIConfigTest, InterruptedSaveLeavesTheOldFileWhole) {
    // In threadsafe style, each death statement runs in a child that re-runs this test up to it.
    // The size limit and signal changes therefore never reach this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(kPath, kGolden);
    AIConfig cfg(kPath);
    ASSERT_EQ(cfg.loadConfig(), 0);
    ASSERT_EQ(cfg.updateConfig("/plate_info/pkg_md5", "0123456789abcdef0123456789abcdef"), 0);
    // RLIMIT_FSIZE of 256 bytes makes writes past that length fail, and kGolden is longer. SIGXFSZ
    // kills the process by default; when ignored, the write fails with EFBIG instead.
    const auto limit_size = [] {
        struct rlimit lim {};
        lim.rlim_cur = 256;
        lim.rlim_max = 256;
        setrlimit(RLIMIT_FSIZE, &lim);
    };

    // Killed in the middle of writing the new file.
    EXPECT_EXIT(
        {
            limit_size();
            std::signal(SIGXFSZ, SIG_DFL);
            cfg.saveConfig();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGXFSZ), "");
    // The kill came during the write, yet the file still holds the old text.
    EXPECT_EQ(read_file(kPath), kGolden);

    // The write fails and the save says so.
    EXPECT_EXIT(
        {
            limit_size();
            std::signal(SIGXFSZ, SIG_IGN);
            std::_Exit(cfg.saveConfig() == -1 && read_file(kPath) == kGolden && !fs::exists(kPath + ".new") ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(kPath), kGolden);

    // This process has no size limit, so the same save now succeeds and the updated md5 reaches
    // the file.
    ASSERT_EQ(cfg.saveConfig(), 0);
    EXPECT_NE(read_file(kPath).find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(fs::exists(kPath + ".new"));
}

// The global instance uses the fixed path below. The test creates that directory, so it needs
// write access to /app, and removes it afterwards.
TEST_F(AIConfigTest, GlobalInstanceReadsTheDevicePathOnlyWhenAsked) {
    const std::string device_path = "/app/cfg/ai/configs/configs.json";
    fs::create_directories(fs::path(device_path).parent_path());
    write_file(device_path, golden_with("/plate_info/plate_model_geo_codes", "DE"));
    // Built before main: nothing read yet.
    ai_test::LogCapture log;
    log.start();
    // Before loadConfig, the global instance holds nothing: it returns the default and logs that
    // the JSON is null.
    EXPECT_EQ(ai_config.getConfig("/plate_info/plate_model_geo_codes", "--"), "--");
    EXPECT_NE(log.stop().find("config json is null, use default val."), std::string::npos);
    // loadConfig with no argument reads the device path and so picks up "DE".
    ASSERT_EQ(ai_config.loadConfig(), 0);
    EXPECT_EQ(ai_config.getConfig("/plate_info/plate_model_geo_codes", "--"), "DE");
    fs::remove_all("/app/cfg/ai");
}

}  // namespace
