// Fuzz harness of the NPU model container as the SVP runtime stand-in reads
// it from memory: any bytes are refused or load, a loaded model describes
// itself consistently and unloads.
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/tests/fuzz/npu_container_fuzz -max_total_time=600 tests/fuzz/corpus/npu_container
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "svp_acl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The runtime is set up once per process by a static initialiser, and a failed set-up aborts
    // every input instead of letting loads run against it.
    static const bool ready = svp_acl_init(nullptr) == SVP_ACL_SUCCESS;
    if (!ready) std::abort();
    uint32_t id = 0;
    // Refusing the bytes is an allowed outcome, so only a model that loads goes on to the
    // consistency checks.
    if (svp_acl_mdl_load_from_mem(data, size, &id) != SVP_ACL_SUCCESS) return 0;

    svp_acl_mdl_desc* desc = svp_acl_mdl_create_desc();
    if (desc == nullptr || svp_acl_mdl_get_desc(desc, id) != SVP_ACL_SUCCESS) std::abort();
    const size_t inputs = svp_acl_mdl_get_num_inputs(desc);
    const size_t outputs = svp_acl_mdl_get_num_outputs(desc);
    if (inputs == 0 || outputs == 0) std::abort();
    // One loop walks the inputs and then the outputs. For example, with 2 inputs and 3 outputs, i
    // = 3 is output k = 1.
    for (size_t i = 0; i < inputs + outputs; ++i) {
        const bool in = i < inputs;
        const size_t k = in ? i : i - inputs;
        svp_acl_mdl_io_dims dims{};
        const svp_acl_error st = in ? svp_acl_mdl_get_input_dims(desc, k, &dims) : svp_acl_mdl_get_output_dims(desc, k, &dims);
        const size_t bytes = in ? svp_acl_mdl_get_input_size_by_index(desc, k) : svp_acl_mdl_get_output_size_by_index(desc, k);
        const size_t stride = in ? svp_acl_mdl_get_input_default_stride(desc, k) : svp_acl_mdl_get_output_default_stride(desc, k);
        const char* name = in ? svp_acl_mdl_get_input_name_by_index(desc, k) : svp_acl_mdl_get_output_name_by_index(desc, k);
        // Each tensor must have between 1 and SVP_ACL_MAX_DIM_CNT dimensions, a nonzero size, a
        // stride no larger than that size, and a name equal to the one its dims carry.
        if (st != SVP_ACL_SUCCESS || dims.dim_count == 0 || dims.dim_count > SVP_ACL_MAX_DIM_CNT || bytes == 0 ||
            stride == 0 || stride > bytes || name == nullptr || std::strcmp(name, dims.name) != 0)
            std::abort();
        size_t found = 0;
        const svp_acl_error by_name = in ? svp_acl_mdl_get_input_index_by_name(desc, name, &found)
                                         : svp_acl_mdl_get_output_index_by_name(desc, name, &found);
        // Looking the name up must lead back to the same index within its own kind.
        if (by_name != SVP_ACL_SUCCESS || found != k) std::abort();
    }
    svp_acl_mdl_aipp_info info{};
    (void)svp_acl_mdl_get_first_aipp_info(id, 0, &info);
    // Each input frees its description and unloads its model, and a failure in either aborts.
    if (svp_acl_mdl_destroy_desc(desc) != SVP_ACL_SUCCESS || svp_acl_mdl_unload(id) != SVP_ACL_SUCCESS) std::abort();
    return 0;
}
