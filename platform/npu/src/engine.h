// The machinery both NPU runtime stand-ins share: init state, per-thread
// device binding, runtime memory with its table, loaded models, model
// descriptions, datasets and data buffers, and execution. Each runtime
// (svp_acl.cpp, acl.cpp) is one `runtime` with its own status codes; the
// API files only translate arguments and go through the media stand-in's
// call wrapper (fault injection and the call log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "container.h"
#include "npu_test.h"

namespace npu_core {

struct codes {
    int invalid_param;
    int uninitialized;
    int repeat_init;
    int invalid_file;
    int invalid_model;
    int device_not_set;
    int not_found;
    int bad_addr;
    int run_failed;
    int no_aipp;
    int bad_alloc;
    int unknown_memory;
};

class model_runner;

// A loaded model: its description and what runs it.
struct loaded_model {
    model_desc desc;
    std::unique_ptr<model_runner> runner;
};

// Opaque objects handed to callers.
struct desc_obj {
    std::shared_ptr<const loaded_model> model;  // set by get_desc
};
struct buffer_obj {
    void* data = nullptr;
    std::size_t size = 0;
    std::size_t stride = 0;
};
struct dataset_obj {
    std::vector<buffer_obj*> buffers;
};

// Builds what runs a container; null with `error` when the payload cannot run.
std::unique_ptr<model_runner> make_runner(const container& c, std::string* error);

class runtime {
public:
    runtime(int index, const codes& c) : index_(index), codes_(c) {}
    const codes& code() const { return codes_; }

    int init();
    int finalize();
    bool ready();

    int set_device(std::int32_t id);
    int reset_device(std::int32_t id);
    int get_device(std::int32_t* id);

    int malloc(void** ptr, std::size_t size);
    int free(void* ptr);
    int flush(void* ptr, std::size_t size);

    int load(const std::uint8_t* data, std::size_t size, std::uint32_t* id);
    // The container of a file (bounded read); null when unreadable or invalid.
    std::optional<container> read_file(const char* path, int* status);
    int load_container(container c, std::uint32_t* id);
    int unload(std::uint32_t id);
    std::shared_ptr<const loaded_model> find(std::uint32_t id);
    // Whether [p, p + n) lies inside one live allocation of this runtime.
    bool owns(const void* p, std::size_t n);

    desc_obj* create_desc();
    int destroy_desc(desc_obj* d);
    int get_desc(desc_obj* d, std::uint32_t id);
    // The model a known, filled description holds (null otherwise).
    const model_desc* described(const desc_obj* d);
    // Input or output `index` of a known, filled description (null otherwise).
    const tensor_desc* tensor(const desc_obj* d, std::size_t index, bool input);
    // The index of the input or output called `name`: 0, invalid_param or
    // not_found.
    int index_of(const desc_obj* d, const char* name, bool input, std::size_t* index);

    dataset_obj* create_dataset();
    int destroy_dataset(const dataset_obj* ds);
    int add_buffer(dataset_obj* ds, buffer_obj* b);
    std::size_t num_buffers(const dataset_obj* ds);
    buffer_obj* get_buffer(const dataset_obj* ds, std::size_t index);

    buffer_obj* create_buffer(void* data, std::size_t size, std::size_t stride);
    int destroy_buffer(const buffer_obj* b);
    int update_buffer(buffer_obj* b, void* data, std::size_t size, std::size_t stride);
    bool buffer_info(const buffer_obj* b, buffer_obj* out);

    int execute(std::uint32_t id, const dataset_obj* in, dataset_obj* out);

    npu_test::counters counters();
    void reset();

private:
    bool bound_here();

    const int index_;
    const codes codes_;
    std::mutex mu_;
    bool initialized_ = false;
    std::uint64_t generation_ = 1;  // bindings of an older generation count as none
    std::map<std::uintptr_t, std::size_t> memory_;
    std::size_t bytes_ = 0;
    std::size_t foreign_frees_ = 0;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, std::shared_ptr<const loaded_model>> models_;
    std::set<desc_obj*> descs_;
    std::set<const dataset_obj*> datasets_;
    std::set<const buffer_obj*> buffers_;
};

runtime& svp_runtime();
runtime& acl_runtime();

}  // namespace npu_core
