// Test support of the NPU runtime stand-ins. For tests only; product code
// never includes this header. Fault injection and the call log are the
// media stand-in's (ss_mpi_test.h): every svp_acl_ and acl call goes
// through them under its own name, for example
// ss_mpi_test::inject_fault({"svp_acl_mdl_execute", 100000}).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace npu_test {

// Both runtimes back to process start: finalized, models unloaded, every
// runtime allocation freed, descriptions, datasets and data buffers gone,
// this thread's device bindings dropped, counters at 0.
void reset();

// What each runtime holds, and frees of memory it never allocated.
struct counters {
    std::size_t allocations = 0;   // runtime memory blocks not freed
    std::size_t bytes = 0;         // their sizes
    std::size_t models = 0;        // loaded models
    std::size_t descs = 0;         // descriptions not destroyed
    std::size_t datasets = 0;      // datasets not destroyed
    std::size_t data_buffers = 0;  // data buffers not destroyed
    std::size_t foreign_frees = 0; // frees of an address the runtime did not allocate
};
counters svp_counters();
counters acl_counters();

// Writes a model container: the JSON descriptor and the payload (ONNX bytes,
// or the output tensors one after the other for "payload": "canned").
bool write_container(const std::string& path, const std::string& json, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> make_container(const std::string& json, const std::vector<std::uint8_t>& payload);

}  // namespace npu_test
