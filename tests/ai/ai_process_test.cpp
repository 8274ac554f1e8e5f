// The NPU wrapper over the runtime stand-ins: label files, loading and
// unloading the model table, input-format mapping, inputs pointed at
// VB-block frames, runs of the generated fixture models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acl.h"
#include "ai/ai_process.h"
#include "ai/ai_process_unused.h"
#include "log/log_started.h"
#include "platform/npu/npu_fixture.h"
#include "svp_acl.h"

namespace {

using namespace npu_fixture;

// A table of fresh model records.
struct table {
    explicit table(uint32_t n) : count(n), models(new ai_model_info_t[n]) {
        for (uint32_t i = 0; i < n; ++i) {
            models[i].model_id = static_cast<model_enum>(i);
            models[i].is_use = TD_TRUE;
            models[i].npu_type = SVP_NPU;
        }
    }
    ai_model_info_t& operator[](uint32_t i) { return models[i]; }
    void set(uint32_t i, npu_type_t type, const std::string& model, const std::string& labels = "") {
        models[i].npu_type = type;
        std::snprintf(models[i].model_path, sizeof models[i].model_path, "%s", model.c_str());
        std::snprintf(models[i].label_path, sizeof models[i].label_path, "%s", labels.c_str());
    }
    uint32_t count;
    std::unique_ptr<ai_model_info_t[]> models;
};

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ApTest : public ::testing::Test {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        npu_test::reset();
    }
    void TearDown() override {
        npu_test::reset();
        ss_mpi_test::reset();
    }

    // ASSERT_EQ inside a static void helper returns only from this helper, so a failed start does
    // not stop the calling test by itself.
    static void start_backends() {
        ASSERT_EQ(ap_npu_init(SVP_NPU, nullptr), 0);
        ASSERT_EQ(ap_npu_init(NPU, nullptr), 0);
    }

    // These wrap gtest's stdout capture. Each capture() must be matched by one captured() before
    // the next capture(), because captures do not nest.
    static void capture() { ::testing::internal::CaptureStdout(); }
    static std::string captured() { return ::testing::internal::GetCapturedStdout(); }
    // The raw (uncoloured) pieces of the captured output, without the
    // logger's own lines: the output thread may write a queued line between
    // the pieces that make one line of a model's IO table.
    static std::string captured_raw() {
        // Each logger line runs from "\033[" to "\033[0m\n", which is five characters past the
        // start of its terminator, and is erased whole. For example, "ab\033[31mx\033[0m\ncd"
        // becomes "abcd". If a line has no terminator, everything from its start to the end is
        // erased.
        std::string log = captured();
        for (size_t at; (at = log.find("\033[")) != std::string::npos;) {
            const size_t end = log.find("\033[0m\n", at);
            log.erase(at, end == std::string::npos ? std::string::npos : end + 5 - at);
        }
        return log;
    }

    // A leak or a bad free in either runtime shows up here as a nonzero counter. Tests call this
    // after every unload and back-end stop.
    static void expect_nothing_held() {
        for (const auto& c : {npu_test::svp_counters(), npu_test::acl_counters()}) {
            EXPECT_EQ(c.allocations, 0u);
            EXPECT_EQ(c.models, 0u);
            EXPECT_EQ(c.descs, 0u);
            EXPECT_EQ(c.datasets, 0u);
            EXPECT_EQ(c.data_buffers, 0u);
            EXPECT_EQ(c.foreign_frees, 0u);
        }
    }
};

// ---------------------------------------------------------------------------
// Label files.

TEST_F(ApTest, LabelFiles) {
    // 120 lines, "n0 1" to "n119 1", which is more than the 100 labels the loader keeps.
    std::string many;
    for (int i = 0; i < 120; ++i) many += "n" + std::to_string(i) + " 1\n";
    // Both strings are longer than the 49 characters the loader keeps of a name.
    const std::string sixty(60, 'a');
    const std::string long_line(150, 'x');
    struct label_case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        std::vector<int> masks;
        std::vector<std::string> logged;
    };
    const std::vector<label_case> cases = {
        {"five lines", "person 1\ncar\n\nbus 2\ncat 0\n",
         {"person", "car", "bus", "cat"},
         {1, 0, 0, 0},
         {"this name[bus] enable val is [2] ,is invalid, use disable", "get line[2] is null string, ignore!",
          "------- 4 Labels -------", "[ 0]: 1 person", "[ 3]: 0 cat", "---------- END ----------"}},
        {"a name of 60 letters", sixty + "\n", {sixty.substr(0, 49)}, {0}, {}},
        {"a line of 150 characters", long_line + "\n", {long_line.substr(0, 49), long_line.substr(0, 49)}, {0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a fresh one-record table and the same label path, which write_text
        // truncates.
        table t(1);
        t.set(0, SVP_NPU, "", "/tmp/labels.name");
        write_text("/tmp/labels.name", c.text);
        // A mask entry beyond the labels read is set here. The check after the load shows the load
        // clears it.
        t[0].class_mask[7] = 1;
        capture();
        // Invalid or empty lines are logged, but the load still returns 0.
        EXPECT_EQ(ap_get_ai_detect_names_with_file(t.models.get(), 1), 0);
        const std::string log = captured();
        ASSERT_EQ(t[0].label_count.load(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(t[0].label_names[i], c.names[i]);
            EXPECT_EQ(t[0].class_mask[i].load(), c.masks[i]) << i;
        }
        EXPECT_EQ(t[0].class_mask[7].load(), 0);
        for (const auto& l : c.logged) EXPECT_NE(log.find(l), std::string::npos) << l;
    }

    // Record 1 is not in use, so it is skipped and keeps a count of 0. Record 0 stops at 100
    // labels, the last being "n99".
    table t(2);
    t.set(0, SVP_NPU, "", "/tmp/many.name");
    t.set(1, SVP_NPU, "", "/tmp/skipped.name");
    t[1].is_use = TD_FALSE;
    write_text("/tmp/many.name", many);
    write_text("/tmp/skipped.name", "a 1\n");
    EXPECT_EQ(ap_get_ai_detect_names_with_file(t.models.get(), 2), 0);
    EXPECT_EQ(t[0].label_count.load(), 100u);
    EXPECT_STREQ(t[0].label_names[99], "n99");
    EXPECT_EQ(t[1].label_count.load(), 0u);

    // An unreadable file clears the mask and keeps the names.
    t.set(0, SVP_NPU, "", "/tmp/no such labels.name");
    capture();
    // With a count of 1, only record 0 is read. The failed open still returns 0.
    EXPECT_EQ(ap_get_ai_detect_names_with_file(t.models.get(), 1), 0);
    EXPECT_NE(captured().find("open label file [/tmp/no such labels.name] error"), std::string::npos);
    EXPECT_EQ(t[0].label_count.load(), 100u);
    EXPECT_STREQ(t[0].label_names[5], "n5");
    // "n5" had mask 1 before. The failed open cleared it.
    EXPECT_EQ(t[0].class_mask[5].load(), 0);
}

TEST_F(ApTest, LabelNamesText) {
    // A record with no labels still yields an allocated empty string rather than null, and the
    // caller frees it with free.
    table t(1);
    char* text = nullptr;
    EXPECT_EQ(ap_get_ai_detect_names_model_info(&t[0], &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);

    // Names are joined with commas and no trailing comma.
    std::strcpy(t[0].label_names[0], "a");
    std::strcpy(t[0].label_names[1], "bb");
    t[0].label_count = 2;
    text = nullptr;
    EXPECT_EQ(ap_get_ai_detect_names_model_info(&t[0], &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "a,bb");
    std::free(text);

    capture();
    // A null out-pointer gives -1 and a log line.
    EXPECT_EQ(ap_get_ai_detect_names_model_info(&t[0], nullptr), -1);
    EXPECT_NE(captured().find("names is NULL!"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Loading the table.

TEST_F(ApTest, InitModelsReportsTheLastInUseRecord) {
    start_backends();
    canned svp;
    ASSERT_TRUE(svp.write("/tmp/svp.om"));
    canned acl;
    acl.backend = "acl";
    acl.input_format = 1;
    ASSERT_TRUE(acl.write("/tmp/acl.om"));

    EXPECT_EQ(ap_init_models(nullptr, 1), -1);

    // Record 0 names a missing file, records 1 and 2 load, and record 3 is skipped because it is
    // not in use. The result is 0 because record 2, the last in-use record, loaded.
    table t(4);
    t.set(0, SVP_NPU, "/tmp/missing.om");
    t.set(1, SVP_NPU, "/tmp/svp.om");
    t.set(2, NPU, "/tmp/acl.om");
    t.set(3, NPU, "/tmp/missing.om");
    t[3].is_use = TD_FALSE;
    capture();
    EXPECT_EQ(ap_init_models(t.models.get(), 4), 0) << "first record failed, last in-use record loaded";
    EXPECT_NE(captured().find("open model file failed, model file is /tmp/missing.om!"), std::string::npos);
    EXPECT_EQ(t[0].npu.loaded.load(), 0);
    EXPECT_EQ(t[1].npu.loaded.load(), 1);
    EXPECT_EQ(t[2].npu.loaded.load(), 1);
    EXPECT_EQ(t[3].npu.loaded.load(), 0);
    // A record that failed is never run.
    EXPECT_EQ(ap_ai_npu_model_execute(&t[0]), -1);
    EXPECT_EQ(ap_get_output_count(&t[0]), 0u);

    // Everything loaded already: 0, one warning per record.
    t[0].is_use = TD_FALSE;
    capture();
    EXPECT_EQ(ap_init_models(t.models.get(), 4), 0);
    const std::string log = captured();
    EXPECT_NE(log.find("1-th node has already loaded a model!"), std::string::npos);
    EXPECT_NE(log.find("has already loaded a model"), std::string::npos);

    // The last in-use record fails: its status is the result.
    t[0].is_use = TD_TRUE;
    t[3].is_use = TD_TRUE;
    EXPECT_EQ(ap_init_models(t.models.get(), 4), -1);

    // Unloading the table and then stopping both back-ends must leave every counter at zero.
    EXPECT_EQ(ap_deinit_models(t.models.get(), 4), 0);
    ap_npu_deinit(SVP_NPU, t.models.get(), 4);
    ap_npu_deinit(NPU, t.models.get(), 4);
    expect_nothing_held();
}

TEST_F(ApTest, ModelsWithInputsTheWrapperCannotServeAreRefused) {
    // Taken from the cases, an SVP model needs the batch-shape input and the auxiliary inputs, and
    // takes at most five regular inputs. An NPU model takes at most five inputs in all.
    start_backends();
    struct shape_case {
        const char* what;
        canned model;
        bool loads;
    };
    canned two_inputs;
    two_inputs.aux_inputs = false;  // the picture and the batch-shape input
    canned no_batch;
    no_batch.batch_input = false;
    canned five_regular;
    five_regular.extra_inputs = 3;
    canned six_regular;
    six_regular.extra_inputs = 4;
    canned acl_five;
    acl_five.backend = "acl";
    acl_five.batch_input = false;
    acl_five.aux_inputs = false;
    acl_five.extra_inputs = 4;
    canned acl_six = acl_five;
    acl_six.extra_inputs = 5;
    const std::vector<shape_case> cases = {
        {"SVP model with two inputs", two_inputs, false},
        {"SVP model without the batch-shape input", no_batch, false},
        {"SVP model with five regular inputs", five_regular, true},
        {"SVP model with six regular inputs", six_regular, false},
        {"NPU model with five inputs", acl_five, true},
        {"NPU model with six inputs", acl_six, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.model.write("/tmp/shape.om"));
        table t(1);
        // The back-end is chosen from the fixture's backend string.
        t.set(0, c.model.backend == "svp" ? SVP_NPU : NPU, "/tmp/shape.om");
        capture();
        const int32_t ret = ap_init_models(t.models.get(), 1);
        const std::string log = captured();
        EXPECT_EQ(ret, c.loads ? 0 : -1);
        EXPECT_EQ(t[0].npu.loaded.load(), c.loads ? 1 : 0);
        if (!c.loads) {
            // A refused load is logged with its path and the status 0xFFFFFFFF.
            EXPECT_NE(log.find(c.model.backend == "svp" ? "ap_svp_npu_load_model file:[/tmp/shape.om] is error:0xFFFFFFFF"
                                                        : "ap_npu_load_model file:[/tmp/shape.om] is error:0xFFFFFFFF"),
                      std::string::npos);
        }
        // The unload's result is ignored. The check that follows proves a refused load already
        // freed everything it allocated.
        ap_deinit_models(t.models.get(), 1);
        expect_nothing_held();
    }
    ap_npu_deinit(SVP_NPU, nullptr, 0);
    ap_npu_deinit(NPU, nullptr, 0);
}

TEST_F(ApTest, AFailingStepOfALoadLeavesNothingAllocated) {
    start_backends();
    canned svp;
    ASSERT_TRUE(svp.write("/tmp/svp.om"));
    canned acl;
    acl.backend = "acl";
    ASSERT_TRUE(acl.write("/tmp/acl.om"));
    struct step_case {
        const char* call;
        npu_type_t type;
        const char* path;
        int status;
    };
    // Each entry names a runtime call used during a load and the status the injected fault makes
    // it return.
    for (const auto& c : {step_case{"svp_acl_rt_malloc", SVP_NPU, "/tmp/svp.om", SVP_ACL_ERROR_BAD_ALLOC},
                          step_case{"svp_acl_create_data_buffer", SVP_NPU, "/tmp/svp.om", 0},
                          step_case{"svp_acl_mdl_add_dataset_buffer", SVP_NPU, "/tmp/svp.om", 1},
                          step_case{"aclrtMalloc", NPU, "/tmp/acl.om", ACL_ERROR_BAD_ALLOC},
                          step_case{"aclCreateDataBuffer", NPU, "/tmp/acl.om", 0},
                          step_case{"aclmdlAddDatasetBuffer", NPU, "/tmp/acl.om", 1}}) {
        // Fail the first, second ... use of the call until the load gets through.
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE(std::string(c.call) + " failing after " + std::to_string(skip));
            // This bounds the search in case a load never gets through.
            ASSERT_LT(skip, 20);
            table t(1);
            t.set(0, c.type, c.path);
            // The fault is cleared right after the load, so the unload and the next iteration see
            // a normal runtime.
            ss_mpi_test::inject_fault({c.call, c.status, 1, skip, {}});
            testing::internal::CaptureStdout();
            const int32_t ret = ap_init_models(t.models.get(), 1);
            // This only ends the capture; the output is discarded.
            testing::internal::GetCapturedStdout();
            ss_mpi_test::clear_faults();
            // A successful load means skip has passed every use of the call in one load, so this
            // case is done.
            if (ret == 0) {
                EXPECT_EQ(t[0].npu.loaded.load(), 1);
                EXPECT_EQ(ap_deinit_models(t.models.get(), 1), 0);
                expect_nothing_held();
                break;
            }
            // Every failing step must report -1, leave the record unloaded, and undo all earlier
            // allocations.
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(t[0].npu.loaded.load(), 0);
            expect_nothing_held();
        }
    }
    ap_npu_deinit(SVP_NPU, nullptr, 0);
    ap_npu_deinit(NPU, nullptr, 0);
}

// In these cases, the loader maps SVP formats 262 and 7 to 28 and 18. It maps NPU formats 1, 3 and
// 7 to 28, 3 and 18. An unsupported format, or none declared, gives 60.
TEST_F(ApTest, InputFormatMapsToThePixelFormat) {
    start_backends();
    struct format_case {
        npu_type_t type;
        int format;  // < 0: the model declares none
        uint32_t pixel_format;
        const char* logged;  // or null: nothing about the format
    };
    const std::vector<format_case> cases = {
        {SVP_NPU, 262, 28, nullptr},
        {SVP_NPU, 7, 18, nullptr},
        {SVP_NPU, 3, 60, "svp npu aipp input format(3) is not supported!"},
        {SVP_NPU, -1, 60, nullptr},
        {NPU, 1, 28, nullptr},
        {NPU, 3, 3, nullptr},
        {NPU, 7, 18, nullptr},
        {NPU, 262, 60, "npu aipp input format(262) is not supported!"},
        {NPU, -1, 60, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.format));
        canned model;
        model.backend = c.type == SVP_NPU ? "svp" : "acl";
        model.input_format = c.format;
        ASSERT_TRUE(model.write("/tmp/format.om"));
        table t(1);
        t.set(0, c.type, "/tmp/format.om");
        capture();
        ASSERT_EQ(ap_init_models(t.models.get(), 1), 0);
        const std::string log = captured();
        EXPECT_EQ(t[0].pixel_format.load(), c.pixel_format);
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos);
        }
        // A model that declares no format is not treated as a failed query.
        EXPECT_EQ(log.find("first aipp info failed"), std::string::npos);
        ap_deinit_models(t.models.get(), 1);
    }
    // Any other failure of the query is logged, and the model gets 60.
    canned model;
    ASSERT_TRUE(model.write("/tmp/format.om"));
    table t(1);
    t.set(0, SVP_NPU, "/tmp/format.om");
    // The query fails with an error other than "no format". The load still succeeds, logs the
    // failure, and falls back to 60.
    ss_mpi_test::inject_fault({"svp_acl_mdl_get_first_aipp_info", SVP_ACL_ERROR_INVALID_PARAM, 1, 0, {}});
    capture();
    ASSERT_EQ(ap_init_models(t.models.get(), 1), 0);
    EXPECT_NE(captured().find("svp npu get first aipp info failed, model id is"), std::string::npos);
    EXPECT_EQ(t[0].pixel_format.load(), 60u);
    ap_deinit_models(t.models.get(), 1);
    ap_npu_deinit(SVP_NPU, nullptr, 0);
    ap_npu_deinit(NPU, nullptr, 0);
    expect_nothing_held();
}

TEST_F(ApTest, NpuModelPathNamingNoFile) {
    start_backends();
    table t(1);
    t.set(0, NPU, "/tmp/no such model.om");
    capture();
    // A path with no file behind it is refused before the runtime loads anything. Two lines are
    // logged, and the record stays unloaded.
    EXPECT_EQ(ap_init_models(t.models.get(), 1), -1);
    const std::string log = captured();
    EXPECT_NE(log.find("invalid file!."), std::string::npos);
    EXPECT_NE(log.find("ap_npu_load_model file:[/tmp/no such model.om] is error:0xFFFFFFFF"), std::string::npos);
    EXPECT_EQ(t[0].npu.loaded.load(), 0);
    ap_npu_deinit(NPU, t.models.get(), 1);
    ap_npu_deinit(SVP_NPU, nullptr, 0);
    expect_nothing_held();
}

TEST_F(ApTest, UnloadingARecordNotLoaded) {
    start_backends();
    table t(2);
    t.set(0, SVP_NPU, "/tmp/never.om");
    t.set(1, NPU, "/tmp/never.om");
    capture();
    // An SVP record that was never loaded gives -1 with two log lines.
    EXPECT_EQ(ap_deinit_models(t.models.get(), 1), -1);
    std::string log = captured();
    EXPECT_NE(log.find("0-th node has not loaded a model!"), std::string::npos);
    EXPECT_NE(log.find("ap_svp_npu_unload_model file:[/tmp/never.om] is error:0xFFFFFFFF"), std::string::npos);
    capture();
    // The NPU record, passed by its own address with a count of 1, gives 0 and only notes that
    // nothing was loaded. A null table gives -1.
    EXPECT_EQ(ap_deinit_models(&t[1], 1), 0);
    log = captured();
    EXPECT_NE(log.find("no model had been loaded."), std::string::npos);
    EXPECT_EQ(ap_deinit_models(nullptr, 1), -1);
    ap_npu_deinit(SVP_NPU, t.models.get(), 2);
    ap_npu_deinit(NPU, t.models.get(), 2);
    expect_nothing_held();
}

TEST_F(ApTest, BackEndStartFailuresFinalizeTheRuntime) {
    struct start_case {
        npu_type_t type;
        const char* call;
    };
    for (const auto& c : {start_case{SVP_NPU, "svp_acl_rt_set_device"}, start_case{SVP_NPU, "svp_acl_rt_get_run_mode"},
                          start_case{NPU, "aclrtSetDevice"}, start_case{NPU, "aclrtGetRunMode"}}) {
        SCOPED_TRACE(c.call);
        // Status 100000 is injected on the device or run-mode call. Both back-ends log the same
        // "svp_npu_acl_init failed" text.
        ss_mpi_test::inject_fault({c.call, 100000, 1, 0, {}});
        capture();
        EXPECT_EQ(ap_npu_init(c.type, nullptr), -1);
        EXPECT_NE(captured().find("svp_npu_acl_init failed: 0xFFFFFFFF"), std::string::npos);
        // Finalized: a new start works.
        EXPECT_EQ(ap_npu_init(c.type, nullptr), 0);
        table t(1);
        t[0].npu_type = c.type;
        // Only npu_type is set on this record, and the device check follows the back-end's state:
        // 1 while it runs, 0 after it stops.
        EXPECT_EQ(ap_is_set_npu_device(&t[0]), 1);
        ap_npu_deinit(c.type, nullptr, 0);
        EXPECT_EQ(ap_is_set_npu_device(&t[0]), 0);
    }
}

// ---------------------------------------------------------------------------
// Runs with inputs in frame memory.

constexpr td_u64 kFrame640 = 640 * 640 * 3 / 2;

TEST_F(ApTest, DetectorRunsOnAVbFrameAndGivesBackOnlyItsOwnMemory) {
    // There are two pool block sizes: one full 640 by 640 frame at 1.5 bytes per pixel, and a
    // smaller 320 by 320 one for the overrun check. ASSERT_NO_FATAL_FAILURE makes a failed setup
    // inside the helper end this test.
    ASSERT_NO_FATAL_FAILURE(start_media({kFrame640, 320 * 320 * 3 / 2}));
    start_backends();
    table t(1);
    t.set(0, SVP_NPU, model_dir() + "colour_key_yolov8_svp.om", model_dir() + "colour_key.name");
    capture();
    ASSERT_EQ(ap_init_models(t.models.get(), 1), 0);
    // The IO table lines may be split by logger output, so they are matched in the raw text.
    const std::string log = captured_raw();
    EXPECT_NE(log.find("SVP_NPU Model[00] IO Info"), std::string::npos);
    EXPECT_NE(log.find("Input Num: 2\r\n"), std::string::npos);
    EXPECT_NE(log.find("Input[1] Name[svp_acl_mbatch_shape_data] Dim[ 1 1 ] Size[4] Stride[4] Type[3]"),
              std::string::npos);
    // Size 100800 is 3 × 8400 × 4 bytes, and stride 33600 is 8400 × 4.
    EXPECT_NE(log.find("Output[1] Name[cls_score] Dim[ 1 3 8400 ] Size[100800] Stride[33600] Type[0]"),
              std::string::npos);
    ai_model_info_t& m = t[0];
    EXPECT_EQ(m.input_width.load(), 640u);
    EXPECT_EQ(m.input_height.load(), 640u);
    EXPECT_EQ(m.pixel_format.load(), 28u);
    EXPECT_EQ(m.label_count.load(), 3u);
    EXPECT_STREQ(m.label_names[2], "blue");
    // After the load, input slot 0 holds an address and slot 2 stays null.
    ASSERT_NE(m.saved_input_addr[0], nullptr);
    EXPECT_EQ(m.saved_input_addr[2], nullptr);

    // The pipeline's thread binds itself, points input 0 at the frame, runs.
    const auto nv21 = to_nv21(scene_detect());
    std::thread worker([&] {
        // The device is bound per thread, so the worker binds before touching the model and resets
        // before it ends.
        ASSERT_EQ(ap_npu_set_device(&m, 0), 0);
        EXPECT_EQ(ap_is_set_npu_device(&m), 1);
        vb_block frame(kFrame640);
        ASSERT_TRUE(frame.ok());
        std::memcpy(frame.data(), nv21.data(), nv21.size());
        // Input 0 now reads straight from the pool block. The address query confirms the model
        // holds the frame's pointer.
        ASSERT_EQ(ap_updata_input_data(&m, "images", 0, frame.data()), 0);
        EXPECT_EQ(ap_get_input_data_addr(&m, nullptr, 0), frame.data());
        ASSERT_EQ(ap_ai_npu_model_execute(&m), 0);

        ASSERT_EQ(ap_get_output_count(&m), 3u);
        std::vector<const void*> outs;
        // These are the byte sizes of the three outputs: 64, 3 and 1 rows of 8400 floats. Index 3
        // is out of range and gives null data.
        const size_t sizes[3] = {64 * 8400 * 4, 3 * 8400 * 4, 8400 * 4};
        for (uint32_t i = 0; i < 3; ++i) {
            const ap_output_buf_t b = ap_get_output_buf(&m, i);
            EXPECT_EQ(b.size, sizes[i]);
            EXPECT_EQ(b.data, ap_get_output_data_addr(&m, nullptr, i));
            outs.push_back(b.data);
        }
        EXPECT_EQ(ap_get_output_buf(&m, 3).data, nullptr);
        // Each reference entry names an output, an element and its expected value. The value is
        // checked within 0.03.
        for (const auto& r : read_reference("colour_key_yolov8.ref.txt")) {
            const float got = static_cast<const float*>(outs[r.output])[r.element];
            EXPECT_NEAR(got, r.value, 0.03) << r.output << " " << r.element;
        }

        // A frame block smaller than the model's input is refused, not overrun.
        vb_block small(320 * 320 * 3 / 2);
        ASSERT_TRUE(small.ok());
        // The name given matches no input, yet the call returns 0, and the block is attached. The
        // run that follows is then refused.
        ASSERT_EQ(ap_updata_input_data(&m, "no such input", 0, small.data()), 0);
        EXPECT_EQ(ap_ai_npu_model_execute(&m), -1);
        // Input 0 is pointed back at the full frame before the device is reset.
        ASSERT_EQ(ap_updata_input_data(&m, nullptr, 0, frame.data()), 0);
        EXPECT_EQ(ap_npu_reset_device(&m, 0), 0);
    });
    // The worker must finish, and its frame block must be released, before the model is unloaded.
    worker.join();

    // The input still points at the frame: the unload restores the model's
    // own buffer before the runtime frees it.
    EXPECT_EQ(ap_deinit_models(t.models.get(), 1), 0);
    EXPECT_EQ(m.npu.loaded.load(), 0);
    ap_npu_deinit(SVP_NPU, t.models.get(), 1);
    ap_npu_deinit(NPU, nullptr, 0);
    expect_nothing_held();
}

TEST_F(ApTest, PlateRecogniserReadsABgrImageInMmz) {
    // One pool block of 4096 bytes.
    ASSERT_NO_FATAL_FAILURE(start_media({4096}));
    start_backends();
    table t(1);
    t.set(0, NPU, model_dir() + "plate_rec_colour_acl.om");
    capture();
    ASSERT_EQ(ap_init_models(t.models.get(), 1), 0);
    const std::string log = captured_raw();
    EXPECT_NE(log.find("NPU Model[00] IO Info"), std::string::npos);
    // 1 × 48 × 176 × 3 gives the 25344-byte input size.
    EXPECT_NE(log.find("Input[0] Name[images] Dim:[ 1 48 176 3 ] Size[25344] Type[4]"), std::string::npos);
    ai_model_info_t& m = t[0];
    EXPECT_EQ(m.input_width.load(), 176u);
    EXPECT_EQ(m.input_height.load(), 48u);
    EXPECT_EQ(m.pixel_format.load(), 60u);

    const bgr_image img = scene_plate_chars();
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    // The image is copied into an MMZ allocation of its own size, and input 0 is pointed at its
    // virtual address.
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, static_cast<td_u32>(img.px.size())), TD_SUCCESS);
    std::memcpy(virt, img.px.data(), img.px.size());
    ASSERT_EQ(ap_updata_input_data(&m, nullptr, 0, virt), 0);
    ASSERT_EQ(ap_ai_npu_model_execute(&m), 0);
    ASSERT_EQ(ap_get_output_count(&m), 2u);
    for (const auto& r : read_reference("plate_rec_colour_acl.ref.txt")) {
        const ap_output_buf_t b = ap_get_output_buf(&m, static_cast<uint32_t>(r.output));
        // Outputs are read as four-byte integers. This bounds check keeps each reference element
        // inside its buffer.
        ASSERT_LT(r.element * 4, b.size);
        EXPECT_EQ(static_cast<const int32_t*>(b.data)[r.element], static_cast<int32_t>(r.value));
    }
    // Stopping the back-end with the table unloads the model, as the loaded flag shows. The MMZ
    // block the input pointed at is freed only after that.
    ap_npu_deinit(NPU, t.models.get(), 1);
    EXPECT_EQ(m.npu.loaded.load(), 0);
    EXPECT_EQ(ss_mpi_sys_mmz_free(phys, virt), TD_SUCCESS);
    ap_npu_deinit(SVP_NPU, nullptr, 0);
    expect_nothing_held();
}

// The operations no caller uses, on a canned detector with a count and a
// box output and two configuration inputs.
TEST_F(ApTest, OperationsWithoutCallers) {
    start_backends();
    // The inputs are a 24-byte picture, a 16-byte "roi" input of four u32 and an 8-byte
    // "small_cfg". The outputs are a 4-byte count and a 72-byte box table of three rows of six
    // floats, 24 bytes per row.
    const std::string json =
        R"({"backend":"acl","payload":"canned","acl_work_size":64,"acl_weight_size":64,"inputs":[)" +
        tensor("images", "1,4,4,3", "u8", 24, 4, "nv21") + "," + tensor("roi", "1,4", "u32", 16, 16) + "," +
        tensor("small_cfg", "1,2", "u32", 8, 8) + R"(],"outputs":[)" + tensor("count", "1,1", "f32", 4, 4) + "," +
        tensor("boxes", "1,3,6", "f32", 72, 24) + "]}";
    // The count is 2, then three box rows with scores 0.9, 0.1 and 0.95 in their fifth column. The
    // dump checks below show output 0 gets the first four bytes of this payload and output 1 the
    // rest.
    const float out[1 + 18] = {2, 4, 8, 12, 16, 0.9f, 1, 0, 0, 4, 4, 0.1f, 0, 0, 0, 4, 4, 0.95f, 2};
    std::vector<std::uint8_t> payload(sizeof out);
    std::memcpy(payload.data(), out, sizeof out);
    ASSERT_TRUE(npu_test::write_container("/tmp/roi.om", json, payload));
    table t(1);
    t.set(0, NPU, "/tmp/roi.om");
    ASSERT_EQ(ap_init_models(t.models.get(), 1), 0);
    ai_model_info_t& m = t[0];
    ASSERT_EQ(ap_ai_npu_model_execute(&m), 0);

    ap_scale_info_t scale{};
    ASSERT_EQ(ap_npu_get_scale_info(&m, "boxes", 0, &scale), 0);
    // The expected values are an input width of 4, a 3 × 6 output and a width ratio of 1.5.
    EXPECT_EQ(scale.input_width, 4u);
    EXPECT_EQ(scale.output_height, 3u);
    EXPECT_EQ(scale.output_width, 6u);
    EXPECT_FLOAT_EQ(scale.width_ratio, 1.5f);

    const char* names[] = {"roi"};
    const uint32_t values[1][4] = {{1, 2, 3, 4}};
    // Each named input receives four u32 values (16 bytes). "small_cfg" holds only 8 bytes and is
    // refused, and an unknown name is refused too.
    ASSERT_EQ(ap_npu_set_cfg_data(&m, names, values, 1), 0);
    EXPECT_EQ(std::memcmp(ap_get_input_data_addr(&m, "roi", 0), values[0], 16), 0);
    for (const auto& [name, logged] : {std::pair<const char*, const char*>{"small_cfg", "less than 16"},
                                       {"nope", "get roi idx failed!"}}) {
        const char* bad[] = {name};
        capture();
        EXPECT_EQ(ap_npu_set_cfg_data(&m, bad, values, 1), -1);
        EXPECT_NE(captured().find(logged), std::string::npos) << name;
    }

    ai_detect_box_t boxes[4]{};
    // n starts at 99, so the test can see the call overwrite it.
    uint32_t n = 99;
    const char* nodes[2] = {"count", "boxes"};
    // Only the rows the count output allows are read, which is two here. Of those, only the 0.9
    // row passes 0.5. The third row, despite its 0.95, lies beyond the count.
    ASSERT_EQ(ap_npu_get_roi_boxs(&m, nodes, 0.5f, boxes, 4, &n), 0);
    ASSERT_EQ(n, 1u) << "two rows counted, one above the threshold";
    EXPECT_FLOAT_EQ(boxes[0].x1, 1.0f);
    EXPECT_FLOAT_EQ(boxes[0].y2, 4.0f);
    EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
    capture();
    // Null output-node names give -1 and a log line.
    EXPECT_EQ(ap_npu_get_roi_boxs(&m, nullptr, 0.5f, boxes, 4, &n), -1);
    EXPECT_NE(captured().find("out_nodes_name is null!"), std::string::npos);

    // The dump writes into an existing directory, so the directory is created first.
    std::filesystem::create_directories("/tmp/dump");
    ASSERT_EQ(ap_ai_npu_dump_output_data(&m, "/tmp/dump"), 0);
    // Each file is named by the output's index, dimensions, size and type, and holds that output's
    // raw bytes.
    EXPECT_EQ(read_bytes("/tmp/dump/Output_0_Dim_1_1_Size_4_Type_0.bin"),
              std::vector<std::uint8_t>(payload.begin(), payload.begin() + 4));
    EXPECT_EQ(read_bytes("/tmp/dump/Output_1_Dim_1_3_6_Size_72_Type_0.bin"),
              std::vector<std::uint8_t>(payload.begin() + 4, payload.end()));

    // Stopping the NPU back-end with the table also unloads the model, so nothing is held
    // afterwards.
    ap_npu_deinit(NPU, t.models.get(), 1);
    ap_npu_deinit(SVP_NPU, nullptr, 0);
    expect_nothing_held();
}

}  // namespace
