// The NPU runtime stand-ins: the container reader, memory and object
// bookkeeping, the input-extent check, execution of canned and generated
// models against the generator's numpy references.
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "acl.h"
#include "platform/npu/npu_fixture.h"
#include "svp_acl.h"

namespace {

using namespace npu_fixture;

class NpuRuntimeTest : public ::testing::Test {
protected:
    // The resets come before the init calls, so counters, bindings and injected faults left by an
    // earlier test cannot change what init or this test sees.
    void SetUp() override {
        ss_mpi_test::reset();
        npu_test::reset();
        ASSERT_EQ(svp_acl_init(nullptr), SVP_ACL_SUCCESS);
        ASSERT_EQ(aclInit(nullptr), ACL_SUCCESS);
    }
    // Resets again so that state built by this test, including a failed one, does not reach the
    // next test.
    void TearDown() override {
        npu_test::reset();
        ss_mpi_test::reset();
    }

    // A loaded SVP model with datasets whose buffers the runtime allocated.
    struct svp_model {
        // Handle written by the load call; unload_svp passes it back to unload the model.
        uint32_t id = 0;
        svp_acl_mdl_desc* desc = nullptr;
        svp_acl_mdl_dataset* in = nullptr;
        svp_acl_mdl_dataset* out = nullptr;
        // Every buffer svp_dataset allocated, inputs first and then outputs, so mem[0] is the
        // picture input's own allocation.
        std::vector<void*> mem;
        // Reads the buffer's current address, so after svp_acl_update_data_buffer it returns the
        // new memory rather than the allocation kept in mem.
        void* input(size_t i) const { return svp_acl_get_data_buffer_addr(svp_acl_mdl_get_dataset_buffer(in, i)); }
        void* output(size_t i) const { return svp_acl_get_data_buffer_addr(svp_acl_mdl_get_dataset_buffer(out, i)); }
    };

    // Builds one dataset with a zero-filled runtime buffer for each input or output, sized as the
    // descriptor reports; failures are non-fatal, so the caller still gets a dataset to tear down.
    static svp_acl_mdl_dataset* svp_dataset(svp_model& m, bool input) {
        svp_acl_mdl_dataset* ds = svp_acl_mdl_create_dataset();
        const size_t n = input ? svp_acl_mdl_get_num_inputs(m.desc) : svp_acl_mdl_get_num_outputs(m.desc);
        for (size_t i = 0; i < n; ++i) {
            const size_t size = input ? svp_acl_mdl_get_input_size_by_index(m.desc, i)
                                      : svp_acl_mdl_get_output_size_by_index(m.desc, i);
            void* p = nullptr;
            EXPECT_EQ(svp_acl_rt_malloc(&p, size, SVP_ACL_MEM_MALLOC_NORMAL_ONLY), SVP_ACL_SUCCESS);
            // Zeroing gives the inputs the test never writes a known content that is the same on
            // every run.
            std::memset(p, 0, size);
            m.mem.push_back(p);
            EXPECT_EQ(svp_acl_mdl_add_dataset_buffer(ds, svp_acl_create_data_buffer(p, size, size)), SVP_ACL_SUCCESS);
        }
        return ds;
    }

    // Load, then describe, then build datasets: the buffer sizes come from the descriptor, so it
    // must be filled before svp_dataset runs.
    static svp_model load_svp(const std::vector<std::uint8_t>& bytes) {
        svp_model m;
        EXPECT_EQ(svp_acl_mdl_load_from_mem(bytes.data(), bytes.size(), &m.id), SVP_ACL_SUCCESS);
        m.desc = svp_acl_mdl_create_desc();
        EXPECT_EQ(svp_acl_mdl_get_desc(m.desc, m.id), SVP_ACL_SUCCESS);
        m.in = svp_dataset(m, true);
        m.out = svp_dataset(m, false);
        return m;
    }

    // Tears down in the reverse order of load_svp: data buffers and datasets first, then the
    // memory they pointed at, then the descriptor and the model, so expect_nothing_held finds
    // every counter back at zero.
    static void unload_svp(svp_model& m) {
        for (auto* ds : {m.in, m.out}) {
            for (size_t i = 0; i < svp_acl_mdl_get_dataset_num_buffers(ds); ++i)
                EXPECT_EQ(svp_acl_destroy_data_buffer(svp_acl_mdl_get_dataset_buffer(ds, i)), SVP_ACL_SUCCESS);
            EXPECT_EQ(svp_acl_mdl_destroy_dataset(ds), SVP_ACL_SUCCESS);
        }
        for (void* p : m.mem) EXPECT_EQ(svp_acl_rt_free(p), SVP_ACL_SUCCESS);
        EXPECT_EQ(svp_acl_mdl_destroy_desc(m.desc), SVP_ACL_SUCCESS);
        EXPECT_EQ(svp_acl_mdl_unload(m.id), SVP_ACL_SUCCESS);
    }

    // Checks both runtimes' bookkeeping; a nonzero foreign_frees means some free in the test was
    // refused, which fails the test here too.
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

// Writes v as four little-endian bytes starting at offset at; this is how the container header
// fields are patched below.
void put_le32(std::vector<std::uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Loads the unmodified container first to show that each refusal below comes from its single
// change.
TEST_F(NpuRuntimeTest, TruncatedOrLyingContainersAreRefused) {
    const canned good;
    const auto valid = good.bytes();
    uint32_t id = 0;
    ASSERT_EQ(svp_acl_mdl_load_from_mem(valid.data(), valid.size(), &id), SVP_ACL_SUCCESS);
    ASSERT_EQ(svp_acl_mdl_unload(id), SVP_ACL_SUCCESS);

    // The descriptor's length, which the header stores at offset 12; used below to make that field
    // claim more than was written.
    const auto json_len = static_cast<uint32_t>(good.json().size());
    // Builds a container whose descriptor has one substring replaced; a substring that is not
    // found is reported, so no case can pass by leaving the container unchanged.
    auto with_json = [&](std::string from, std::string to) {
        std::string j = good.json();
        const auto at = j.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        j.replace(at, from.size(), to);
        return npu_test::make_container(j, canned::payload());
    };
    struct bad_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<bad_case> cases;
    cases.push_back({"empty", {}});
    // The first 24 bytes are the header; the descriptor begins right after them.
    cases.push_back({"header only", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 24)});
    cases.push_back({"one byte short", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1)});
    auto longer = valid;
    longer.push_back(0);
    cases.push_back({"one byte more", longer});
    auto magic = valid;
    magic[0] = 'X';
    cases.push_back({"magic", magic});
    auto version = valid;
    put_le32(version, 8, 2);
    cases.push_back({"version", version});
    auto json_lies = valid;
    // Claims 8 more descriptor bytes than were written, so the descriptor would run into the
    // payload.
    put_le32(json_lies, 12, json_len + 8);
    cases.push_back({"descriptor length past the payload", json_lies});
    auto json_huge = valid;
    // A length close to 2^32, far beyond the end of the file.
    put_le32(json_huge, 12, 0xFFFFFFF0u);
    cases.push_back({"descriptor length past the file", json_huge});
    auto payload_lies = valid;
    // Adds 4 to the low byte of the payload length at offset 16, so the header no longer matches
    // the bytes that follow it.
    payload_lies[16] = static_cast<std::uint8_t>(payload_lies[16] + 4);
    cases.push_back({"payload length", payload_lies});
    auto not_json = valid;
    // Offset 24 holds the descriptor's first character; changing it to '[' breaks the descriptor.
    not_json[24] = '[';
    cases.push_back({"not JSON", not_json});
    // The output is 1 x 4 f32, so 16 bytes is the only size that agrees with the dims; 20 does
    // not.
    cases.push_back({"output size differs from dims", with_json(R"("size":16,"stride":16)", R"("size":20,"stride":16)")});
    cases.push_back({"stride above size", with_json(R"("size":16,"stride":16)", R"("size":16,"stride":17)")});
    cases.push_back({"unknown data type", with_json(R"("data_type":"f32")", R"("data_type":"f31")")});
    cases.push_back({"dimension 0", with_json(R"("dims":[1,4])", R"("dims":[0,4])")});
    // A 4 x 4 NV21 picture takes 16 luma plus 8 VU bytes, 24 in all; 48 does not agree.
    cases.push_back({"NV21 size lies", with_json(R"("size":24,"stride":4)", R"("size":48,"stride":4)")});
    cases.push_back({"unknown backend", with_json(R"("backend":"svp")", R"("backend":"gpu")")});
    // A complete ACL descriptor, with its work and weight sizes, must still be refused by the SVP
    // loader.
    cases.push_back({"model for the other runtime", with_json(R"("backend":"svp")", R"("backend":"acl","acl_work_size":1,"acl_weight_size":1)")});
    // Drops the last float, leaving 12 of the 16 bytes the canned output needs.
    auto short_payload = canned::payload();
    short_payload.resize(short_payload.size() - 4);
    cases.push_back({"canned payload too short", npu_test::make_container(good.json(), short_payload)});
    // Switches the payload kind from canned to onnx and supplies 64 bytes that are not a valid
    // ONNX model.
    cases.push_back({"ONNX payload that is not ONNX",
                     npu_test::make_container(canned{}.json().replace(good.json().find("canned"), 6, "onnx"),
                                              std::vector<std::uint8_t>(64, 0x5A))});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(svp_acl_mdl_load_from_mem(c.bytes.data(), c.bytes.size(), &id), SVP_ACL_SUCCESS);
    }
    // Every refused load must release whatever it had built before it failed.
    expect_nothing_held();
}

// Each runtime counts only its own allocations and refuses to free any address it did not hand
// out.
TEST_F(NpuRuntimeTest, MemoryIsCountedAndForeignFreesAreRefused) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(svp_acl_rt_malloc(&a, 100, SVP_ACL_MEM_MALLOC_NORMAL_ONLY), SVP_ACL_SUCCESS);
    ASSERT_EQ(aclrtMalloc(&b, 50, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    EXPECT_EQ(npu_test::svp_counters().allocations, 1u);
    EXPECT_EQ(npu_test::svp_counters().bytes, 100u);
    // Each runtime frees only what it allocated.
    EXPECT_EQ(svp_acl_rt_free(b), SVP_ACL_ERROR_UNKNOWN_MEMORY);
    int on_stack = 0;
    EXPECT_EQ(aclrtFree(&on_stack), ACL_ERROR_UNKNOWN_MEMORY);
    // An address inside an allocation is not the allocation itself, so this free is refused.
    EXPECT_EQ(svp_acl_rt_free(static_cast<char*>(a) + 1), SVP_ACL_ERROR_UNKNOWN_MEMORY);
    EXPECT_EQ(svp_acl_rt_free(a), SVP_ACL_SUCCESS);
    // A second free of the same block is also treated as foreign.
    EXPECT_EQ(svp_acl_rt_free(a), SVP_ACL_ERROR_UNKNOWN_MEMORY);
    EXPECT_EQ(aclrtFree(b), ACL_SUCCESS);
    // Three SVP frees were refused: b from the other runtime, a + 1, and a freed twice; ACL
    // refused only the stack address.
    EXPECT_EQ(npu_test::svp_counters().foreign_frees, 3u);
    EXPECT_EQ(npu_test::acl_counters().foreign_frees, 1u);
    EXPECT_EQ(npu_test::svp_counters().allocations, 0u);
    EXPECT_EQ(npu_test::acl_counters().allocations, 0u);
}

TEST_F(NpuRuntimeTest, InjectedFaultsAndTheCallLogReachTheRuntimes) {
    ss_mpi_test::enable_call_log(true);
    // The injected fault matches the 64-byte request, so the 32-byte call made before it still
    // succeeds.
    ss_mpi_test::inject_fault({"svp_acl_rt_malloc", SVP_ACL_ERROR_BAD_ALLOC, 1, 0, {64}});
    void* p = nullptr;
    EXPECT_EQ(svp_acl_rt_malloc(&p, 32, SVP_ACL_MEM_MALLOC_NORMAL_ONLY), SVP_ACL_SUCCESS);
    EXPECT_EQ(svp_acl_rt_malloc(&p, 64, SVP_ACL_MEM_MALLOC_NORMAL_ONLY), SVP_ACL_ERROR_BAD_ALLOC);
    // Both calls are logged, the failing one included; each logged line holds the call's arguments
    // and the status it returned.
    const auto lines = ss_mpi_test::call_log_lines("svp_acl_rt_malloc");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "svp_acl_rt_malloc(32,2)=0");
    // The refused allocation is not counted, so only the 32-byte one remains.
    EXPECT_EQ(npu_test::svp_counters().allocations, 1u);
}

// Starts pools of 64- and 4096-byte blocks so that the extent cases below can take frames of each
// size.
TEST_F(NpuRuntimeTest, CannedModelRunsOnlyOnABoundThreadWithInputsInLiveMemory) {
    ASSERT_NO_FATAL_FAILURE(start_media({64, 4096}));
    svp_model m = load_svp(canned{}.bytes());
    // Executing requires the calling thread to have set a device first.
    EXPECT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_ERROR_DEVICE_NOT_SET);
    ASSERT_EQ(svp_acl_rt_set_device(0), SVP_ACL_SUCCESS);
    ASSERT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_SUCCESS);
    const auto* out = static_cast<const float*>(m.output(0));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[3], 4.0f);

    // Another thread has its own binding.
    svp_acl_error other = 0;
    // Runs on a fresh thread that never called set_device, so the binding made above does not
    // apply to it.
    std::thread([&] { other = svp_acl_mdl_execute(m.id, m.in, m.out); }).join();
    EXPECT_EQ(other, SVP_ACL_ERROR_DEVICE_NOT_SET);

    // Input 0 is the 24-byte NV21 picture; the cases below repoint only this buffer.
    svp_acl_data_buffer* picture = svp_acl_mdl_get_dataset_buffer(m.in, 0);
    struct extent_case {
        const char* what;
        td_u64 block;  // 0: host memory outside the registry
        svp_acl_error want;
    };
    for (const auto& c : {extent_case{"frame as large as the input", 4096, SVP_ACL_SUCCESS},
                          extent_case{"frame smaller than the input", 16, SVP_ACL_ERROR_BAD_ADDR},
                          extent_case{"memory outside every block", 0, SVP_ACL_ERROR_BAD_ADDR}}) {
        SCOPED_TRACE(c.what);
        // Lives for one iteration only; the case with block 0 points the buffer at it.
        std::vector<std::uint8_t> host(24);
        // For case 0 a 64-byte block is still taken, but it is not used as the input.
        vb_block frame(c.block == 0 ? 64 : c.block);
        ASSERT_TRUE(frame.ok());
        // A 16-byte request takes a 64-byte block: point at its last 16 bytes.
        std::uint8_t* at = c.block == 0 ? host.data() : c.block == 16 ? frame.data() + 48 : frame.data();
        // From the last 16 bytes of a 64-byte block, a 24-byte extent runs 8 bytes past the
        // block's end. Host memory lies in no block at all. So both are expected to fail with
        // BAD_ADDR, while the start of a 4096-byte block holds the whole extent.
        ASSERT_EQ(svp_acl_update_data_buffer(picture, at, 24, 4), SVP_ACL_SUCCESS);
        EXPECT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), c.want);
    }
    // The last case left the buffer pointing at the host vector, which no longer exists; point it
    // back at the runtime allocation before the reset and the unload.
    ASSERT_EQ(svp_acl_update_data_buffer(picture, m.mem[0], 24, 4), SVP_ACL_SUCCESS);
    EXPECT_EQ(svp_acl_rt_reset_device(0), SVP_ACL_SUCCESS);
    // After the reset the thread is unbound again, and a second reset has no binding to undo.
    EXPECT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_ERROR_DEVICE_NOT_SET);
    EXPECT_EQ(svp_acl_rt_reset_device(0), SVP_ACL_ERROR_DEVICE_NOT_SET);
    unload_svp(m);
    expect_nothing_held();
}

// For each runtime, a descriptor with an input_format makes the first-format query return that
// value; input_format -1 leaves the field out, and the query must then give the listed status.
TEST_F(NpuRuntimeTest, FirstInputFormatOrTheNoFormatStatus) {
    struct format_case {
        std::string backend;
        int format;
        int want_status;
    };
    for (const auto& c : {format_case{"svp", 262, SVP_ACL_SUCCESS}, format_case{"svp", -1, 100038},
                          format_case{"acl", 1, ACL_SUCCESS}, format_case{"acl", -1, 145015}}) {
        SCOPED_TRACE(c.backend + " " + std::to_string(c.format));
        canned model;
        model.backend = c.backend;
        model.input_format = c.format;
        if (c.backend == "svp") {
            uint32_t id = 0;
            const auto bytes = model.bytes();
            ASSERT_EQ(svp_acl_mdl_load_from_mem(bytes.data(), bytes.size(), &id), SVP_ACL_SUCCESS);
            svp_acl_mdl_aipp_info info{};
            EXPECT_EQ(svp_acl_mdl_get_first_aipp_info(id, 0, &info), c.want_status);
            if (c.want_status == 0) {
                EXPECT_EQ(info.input_format, c.format);
            }
            EXPECT_EQ(svp_acl_mdl_unload(id), SVP_ACL_SUCCESS);
        } else {
            // The ACL canned model has neither the batch-shape input nor the task and work inputs.
            model.batch_input = false;
            model.aux_inputs = false;
            // ACL loads from a file, so the canned container is written out first.
            const std::string path = "/tmp/format.om";
            ASSERT_TRUE(model.write(path));
            size_t work = 0;
            size_t weight = 0;
            // These sizes come from the acl_work_size and acl_weight_size that canned writes for
            // backends other than SVP.
            ASSERT_EQ(aclmdlQuerySize(path.c_str(), &work, &weight), ACL_SUCCESS);
            EXPECT_EQ(work, 1024u);
            EXPECT_EQ(weight, 2048u);
            void* w = nullptr;
            void* g = nullptr;
            ASSERT_EQ(aclrtMalloc(&w, work, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
            ASSERT_EQ(aclrtMalloc(&g, weight, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
            uint32_t id = 0;
            // The model lives in memory of the runtime, of at least the queried sizes.
            int host = 0;
            // The address of a stack int is not runtime memory, so the load is refused.
            EXPECT_EQ(aclmdlLoadFromFileWithMem(path.c_str(), &id, &host, work, g, weight), ACL_ERROR_INVALID_PARAM);
            // Work memory one byte smaller than the queried size is refused as well.
            EXPECT_EQ(aclmdlLoadFromFileWithMem(path.c_str(), &id, w, work - 1, g, weight), ACL_ERROR_INVALID_PARAM);
            ASSERT_EQ(aclmdlLoadFromFileWithMem(path.c_str(), &id, w, work, g, weight), ACL_SUCCESS);
            aclmdlAippInfo info{};
            EXPECT_EQ(aclmdlGetFirstAippInfo(id, 0, &info), c.want_status);
            if (c.want_status == 0) {
                EXPECT_EQ(info.inputFormat, c.format);
            }
            EXPECT_EQ(aclmdlUnload(id), ACL_SUCCESS);
            EXPECT_EQ(aclrtFree(w), ACL_SUCCESS);
            EXPECT_EQ(aclrtFree(g), ACL_SUCCESS);
        }
    }
    // Null output pointers are a bad parameter; with real outputs, a missing file is reported as
    // an invalid file.
    EXPECT_EQ(aclmdlQuerySize("/tmp/no such model.om", nullptr, nullptr), ACL_ERROR_INVALID_PARAM);
    size_t a = 0;
    size_t b = 0;
    EXPECT_EQ(aclmdlQuerySize("/tmp/no such model.om", &a, &b), ACL_ERROR_INVALID_FILE);
    expect_nothing_held();
}

// Compares a run's outputs with the generator's numpy reference.
void expect_reference(const std::string& ref_name, const std::vector<const void*>& outputs,
                      const std::vector<bool>& is_int, double tolerance) {
    // Each line of the reference gives an output index, an element index and the expected value.
    const auto ref = read_reference(ref_name);
    // Fewer than 21 values fails the check, and that includes a missing or unreadable file, for
    // which read_reference returns nothing.
    ASSERT_GT(ref.size(), 20u);
    size_t bad = 0;
    for (const auto& r : ref) {
        // An output index beyond the run's outputs would read outside them, so it stops the check.
        ASSERT_LT(r.output, outputs.size());
        // is_int chooses how the output's bytes are read, as int32 or as float; both are widened
        // to double before comparing.
        const double got = is_int[r.output] ? static_cast<const int32_t*>(outputs[r.output])[r.element]
                                            : static_cast<const float*>(outputs[r.output])[r.element];
        // Every mismatch is counted, but only the first five are printed, which keeps the log
        // short when a whole output is wrong.
        if (std::fabs(got - r.value) > tolerance && ++bad <= 5)
            ADD_FAILURE() << ref_name << " output " << r.output << " element " << r.element << ": " << got
                          << " != " << r.value;
    }
    EXPECT_EQ(bad, 0u);
}

TEST_F(NpuRuntimeTest, GeneratedDetectorsMatchTheirReferences) {
    ASSERT_EQ(svp_acl_rt_set_device(0), SVP_ACL_SUCCESS);
    // NV21 goes through the image engine's conversion, so scores are
    // compared to within the round trip's rounding.
    const auto nv21 = to_nv21(scene_detect());
    for (const std::string style : {"v8", "v6"}) {
        SCOPED_TRACE(style);
        svp_model m = load_svp(read_bytes(model_dir() + "colour_key_yolo" + style + "_svp.om"));
        // The picture is input 0 of four; only it is filled, and the others keep the zeros
        // svp_dataset wrote.
        ASSERT_EQ(svp_acl_mdl_get_num_inputs(m.desc), 4u);
        // Copies all 614400 bytes of the NV21 picture: 640 x 640 luma plus half as many VU bytes.
        std::memcpy(m.input(0), nv21.data(), nv21.size());
        ASSERT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_SUCCESS);
        std::vector<const void*> outs;
        for (size_t i = 0; i < svp_acl_mdl_get_num_outputs(m.desc); ++i) outs.push_back(m.output(i));
        // Every detector output is read as float and compared to within 0.03.
        expect_reference("colour_key_yolo" + style + ".ref.txt", outs, std::vector<bool>(outs.size(), false), 0.03);
        unload_svp(m);
    }
    expect_nothing_held();
}

TEST_F(NpuRuntimeTest, LoadedDetectorTakesEachRunsPictureAfresh) {
    // A loaded model keeps its working buffers from run to run: nothing of
    // one picture may reach the next run's outputs.
    ASSERT_EQ(svp_acl_rt_set_device(0), SVP_ACL_SUCCESS);
    const auto scene = to_nv21(scene_detect());
    const auto grey = to_nv21(blank(640, 640, 114));
    for (const std::string style : {"v8", "v6"}) {
        SCOPED_TRACE(style);
        svp_model m = load_svp(read_bytes(model_dir() + "colour_key_yolo" + style + "_svp.om"));
        // Runs one picture and copies every output byte for byte, so later runs cannot change what
        // was captured.
        auto run = [&](const std::vector<std::uint8_t>& picture) {
            std::memcpy(m.input(0), picture.data(), picture.size());
            EXPECT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_SUCCESS);
            std::vector<std::vector<std::uint8_t>> outs;
            for (size_t i = 0; i < svp_acl_mdl_get_num_outputs(m.desc); ++i) {
                const auto* p = static_cast<const std::uint8_t*>(m.output(i));
                outs.emplace_back(p, p + svp_acl_mdl_get_output_size_by_index(m.desc, i));
            }
            return outs;
        };
        const auto first = run(scene);
        // The grey picture must change the outputs, and the scene run again must reproduce the
        // first run exactly.
        EXPECT_NE(run(grey), first);
        EXPECT_EQ(run(scene), first);
        unload_svp(m);
    }
    expect_nothing_held();
}

// CPU time used so far on the given clock, in seconds.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST_F(NpuRuntimeTest, DetectorRunsOnTheThreadThatExecutesIt) {
    // The network's work is the executing thread's own: no worker pool
    // takes part (whose threads would take CPU time from the encoder). With
    // one CPU a pool has no second thread either, and nothing can be told.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The affinity mask, not the machine's CPU count, limits how many of this process's threads
    // can run at once.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU allowed: a worker pool would have no thread of its own";
    ASSERT_EQ(svp_acl_rt_set_device(0), SVP_ACL_SUCCESS);
    svp_model m = load_svp(read_bytes(model_dir() + "colour_key_yolov8_svp.om"));
    const auto nv21 = to_nv21(scene_detect());
    std::memcpy(m.input(0), nv21.data(), nv21.size());
    // A first run outside the timed window, so that one-off setup is not counted.
    ASSERT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_SUCCESS);  // warm
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(svp_acl_mdl_execute(m.id, m.in, m.out), SVP_ACL_SUCCESS);
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double thread = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    // The other threads of this process (none of the test's own) used at
    // most a small part of what the runs took.
    EXPECT_GT(thread, 0.0);
    // Other threads may use at most 10% of the executing thread's time plus 5 ms; for example,
    // with 0.2 s on this thread, up to 0.025 s elsewhere is allowed.
    EXPECT_LT(process - thread, 0.1 * thread + 0.005) << "process " << process << " s, executing thread " << thread
                                                      << " s";
    unload_svp(m);
    expect_nothing_held();
}

// Loads an ACL fixture with runtime memory for its datasets, runs it on the
// BGR picture and returns its outputs.
struct acl_run {
    // Copies of each output taken after the run, whatever its status; status holds aclmdlExecute's
    // result.
    std::vector<std::vector<std::uint8_t>> outputs;
    aclError status = -1;
};

// Follows the ACL load order: query the sizes, allocate work and weight memory, load into it, then
// describe. One input buffer holds the whole picture, and one buffer per described output receives
// the results. Teardown results are not checked here; callers finish with expect_nothing_held
// instead.
acl_run run_acl(const std::string& path, const std::vector<std::uint8_t>& bgr) {
    acl_run r;
    size_t work = 0;
    size_t weight = 0;
    EXPECT_EQ(aclmdlQuerySize(path.c_str(), &work, &weight), ACL_SUCCESS);
    void* w = nullptr;
    void* g = nullptr;
    EXPECT_EQ(aclrtMalloc(&w, work, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    EXPECT_EQ(aclrtMalloc(&g, weight, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    uint32_t id = 0;
    EXPECT_EQ(aclmdlLoadFromFileWithMem(path.c_str(), &id, w, work, g, weight), ACL_SUCCESS);
    aclmdlDesc* desc = aclmdlCreateDesc();
    EXPECT_EQ(aclmdlGetDesc(desc, id), ACL_SUCCESS);
    aclmdlDataset* in = aclmdlCreateDataset();
    aclmdlDataset* out = aclmdlCreateDataset();
    std::vector<void*> mem;
    auto add = [&](aclmdlDataset* ds, size_t size) {
        void* p = nullptr;
        EXPECT_EQ(aclrtMalloc(&p, size, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
        mem.push_back(p);
        EXPECT_EQ(aclmdlAddDatasetBuffer(ds, aclCreateDataBuffer(p, size)), ACL_SUCCESS);
        return p;
    };
    // The model's first input must take exactly the picture's bytes, for example 176 x 48 x 3 =
    // 25344 for the plate scenes.
    EXPECT_EQ(aclmdlGetInputSizeByIndex(desc, 0), bgr.size());
    std::memcpy(add(in, bgr.size()), bgr.data(), bgr.size());
    for (size_t i = 0; i < aclmdlGetNumOutputs(desc); ++i) add(out, aclmdlGetOutputSizeByIndex(desc, i));
    r.status = aclmdlExecute(id, in, out);
    for (size_t i = 0; i < aclmdlGetNumOutputs(desc); ++i) {
        auto* p = static_cast<std::uint8_t*>(aclGetDataBufferAddr(aclmdlGetDatasetBuffer(out, i)));
        // Copies each output before teardown frees the memory it lives in.
        r.outputs.emplace_back(p, p + aclGetDataBufferSizeV2(aclmdlGetDatasetBuffer(out, i)));
    }
    // Teardown in reverse order: data buffers and datasets, their memory, the descriptor, the
    // model, then the work and weight memory it was loaded into.
    for (auto* ds : {in, out}) {
        for (size_t i = 0; i < aclmdlGetDatasetNumBuffers(ds); ++i) aclDestroyDataBuffer(aclmdlGetDatasetBuffer(ds, i));
        aclmdlDestroyDataset(ds);
    }
    for (void* p : mem) aclrtFree(p);
    aclmdlDestroyDesc(desc);
    aclmdlUnload(id);
    aclrtFree(w);
    aclrtFree(g);
    return r;
}

TEST_F(NpuRuntimeTest, GeneratedPlateModelsMatchTheirReferences) {
    ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    struct plate_case {
        std::string model;
        std::string ref;
        bgr_image picture;
        std::vector<bool> is_int;
        std::vector<size_t> sizes;
    };
    // Expected output sizes in bytes: the detector gives 25200 x 15 f32 values, 1512000 bytes; the
    // recogniser gives 22 int32 values, 88 bytes; the colour model gives one int32 followed by the
    // same 88.
    const std::vector<plate_case> cases = {
        {"plate_detect_acl.om", "plate_detect.ref.txt", scene_plate(), {false}, {25200 * 15 * 4}},
        {"plate_rec_acl.om", "plate_rec_acl.ref.txt", scene_plate_text(), {true}, {22 * 4}},
        {"plate_rec_colour_acl.om", "plate_rec_colour_acl.ref.txt", scene_plate_chars(), {true, true}, {4, 22 * 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        acl_run r = run_acl(model_dir() + c.model, c.picture.px);
        ASSERT_EQ(r.status, ACL_SUCCESS);
        ASSERT_EQ(r.outputs.size(), c.sizes.size());
        std::vector<const void*> outs;
        for (size_t i = 0; i < r.outputs.size(); ++i) {
            EXPECT_EQ(r.outputs[i].size(), c.sizes[i]);
            outs.push_back(r.outputs[i].data());
        }
        expect_reference(c.ref, outs, c.is_int, 1e-3);
    }
    expect_nothing_held();
}

TEST_F(NpuRuntimeTest, RunWhoseOutputDiffersFromItsDescriptionFails) {
    ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    // The recogniser's 22 characters declared as 21.
    auto bytes = read_bytes(model_dir() + "plate_rec_acl.om");
    ASSERT_GT(bytes.size(), 24u);
    // Reads the descriptor length stored little-endian at offset 12; the descriptor starts at
    // offset 24 and the payload follows it.
    const uint32_t json_len = bytes[12] | bytes[13] << 8 | bytes[14] << 16 | static_cast<uint32_t>(bytes[15]) << 24;
    std::string json(bytes.begin() + 24, bytes.begin() + 24 + json_len);
    const std::vector<std::uint8_t> payload(bytes.begin() + 24 + json_len, bytes.end());
    for (auto [from, to] : {std::pair<std::string, std::string>{"22\n", "21\n"}, {"\"size\": 88", "\"size\": 84"}, {"\"stride\": 88", "\"stride\": 84"}}) {
        // Each search starts at the plate_chars entry, so 22 becomes 21, and 88 = 22 x 4 becomes
        // 84 = 21 x 4 in both size and stride, only for that tensor.
        const auto at = json.find(from, json.find("plate_chars"));
        ASSERT_NE(at, std::string::npos) << from;
        json.replace(at, from.size(), to);
    }
    // The payload is unchanged, so the network still yields 22 values against the 21 declared, and
    // the run must fail.
    ASSERT_TRUE(npu_test::write_container("/tmp/rec21.om", json, payload));
    acl_run r = run_acl("/tmp/rec21.om", scene_plate_text().px);
    EXPECT_EQ(r.status, ACL_ERROR_RUN_FAILED);
    expect_nothing_held();
}

}  // namespace
