// Shared machinery of the NPU runtime stand-ins (see engine.h).
#include "engine.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "acl.h"
#include "color.h"
#include "mpi_core.h"
#include "svp_acl.h"

namespace npu_core {

// ---------------------------------------------------------------------------
// Running a model.

class model_runner {
public:
    // Runners are owned through unique_ptr<model_runner>, so deletion goes through this virtual
    // destructor.
    virtual ~model_runner() = default;
    // Inputs and outputs in the description's order, each at least its
    // declared size; false when the model's result does not fit them.
    virtual bool run(const model_desc& d, const std::vector<const std::uint8_t*>& in,
                     const std::vector<std::uint8_t*>& out) = 0;
};

namespace {

// Ignores the inputs and copies the payload into the outputs. Output i gets the bytes starting at
// the sum of the earlier outputs' sizes: with sizes 16 and 8, bytes 0–15 go to the first output
// and 16–23 to the second. parse_desc made the total equal the payload length.
class canned_runner final : public model_runner {
public:
    explicit canned_runner(std::vector<std::uint8_t> payload) : payload_(std::move(payload)) {}
    bool run(const model_desc& d, const std::vector<const std::uint8_t*>&,
             const std::vector<std::uint8_t*>& out) override {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < d.outputs.size(); ++i) {
            std::memcpy(out[i], payload_.data() + offset, d.outputs[i].size);
            offset += d.outputs[i].size;
        }
        return true;
    }

private:
    std::vector<std::uint8_t> payload_;
};

// Maps a declared type to an OpenCV depth. UINT32 and INT64 have no depth here and give -1, so
// store refuses such outputs and the run fails.
int cv_type(npu_data_type t) {
    switch (t) {
    case NPU_DT_FLOAT:
        return CV_32F;
    case NPU_DT_FLOAT16:
        return CV_16F;
    case NPU_DT_INT8:
        return CV_8S;
    case NPU_DT_UINT8:
        return CV_8U;
    case NPU_DT_INT16:
        return CV_16S;
    case NPU_DT_UINT16:
        return CV_16U;
    case NPU_DT_INT32:
        return CV_32S;
    default:
        return -1;
    }
}

// Runs an ONNX network with OpenCV dnn. Each run sets the picture input, forwards and converts the
// results. mu_ serializes whole runs because the Net and the scratch buffers are shared by all
// callers.
class onnx_runner final : public model_runner {
public:
    explicit onnx_runner(cv::dnn::Net net) : net_(std::move(net)) {}

    bool run(const model_desc& d, const std::vector<const std::uint8_t*>& in,
             const std::vector<std::uint8_t*>& out) override {
        std::lock_guard<std::mutex> lock(mu_);  // a network runs one input at a time
        try {
            // One scratch entry per input index; entries of none-layout inputs stay empty.
            scratch_.resize(d.inputs.size());
            for (std::size_t i = 0; i < d.inputs.size(); ++i) {
                const tensor_desc& t = d.inputs[i];
                // Inputs with layout none are not fed to the network, though execute still checks
                // their buffers.
                if (t.layout == input_layout::none) continue;
                net_.setInput(picture_blob(d, t, in[i], scratch_[i]), t.name);
            }
            // Outputs are requested by their declared names, so results come back in the
            // description's order.
            std::vector<cv::String> names;
            for (const auto& t : d.outputs) names.push_back(t.name);
            std::vector<cv::Mat> results;
            net_.forward(results, names);
            // Fewer or more results than declared outputs counts as a failed run.
            if (results.size() != d.outputs.size()) return false;
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (!store(d.outputs[i], results[i], out[i])) return false;
            }
            return true;
        } catch (const cv::Exception& e) {
            std::fprintf(stderr, "npu stand-in: model run failed: %s\n", e.what());
            return false;
        }
    }

private:
    // Per picture input: the BGR picture, its float copy and the NCHW blob.
    // Kept from run to run, so a run of the same model allocates nothing:
    // megabytes allocated and freed per run are handed back to the kernel by
    // the allocator and faulted in again on the next run, which costs more
    // than the network itself.
    struct input_scratch {
        cv::Mat bgr;
        cv::Mat hwc;
        cv::Mat blob;
    };

    // The picture as the network takes it: float NCHW in the model's channel
    // order, (value - mean) x scale. NV21 goes through the same conversion
    // as the image engine's.
    static const cv::Mat& picture_blob(const model_desc& d, const tensor_desc& t, const std::uint8_t* p,
                                       input_scratch& s) {
        const int rows = static_cast<int>(t.height), cols = static_cast<int>(t.width);
        // This header either refers to the scratch conversion or wraps the caller's bytes without
        // copying.
        cv::Mat bgr;
        if (t.layout == input_layout::nv21) {
            s.bgr.create(rows, cols, CV_8UC3);
            const auto stride = static_cast<std::uint32_t>(t.stride);
            // The VU rows start right after stride × height luma bytes: with stride 640 and height
            // 480, at offset 307200.
            ss_mpi_core::nv21_to_bgr(p, stride, p + static_cast<std::size_t>(stride) * t.height, stride, t.width,
                                     t.height, s.bgr.data, static_cast<std::uint32_t>(s.bgr.step[0]));
            bgr = s.bgr;
        } else {
            // Packed BGR has rows exactly cols × 3 bytes apart, so the caller's memory is wrapped
            // directly. The const_cast only satisfies the Mat constructor, and the bytes are only
            // read by convertTo.
            bgr = cv::Mat(rows, cols, CV_8UC3, const_cast<std::uint8_t*>(p));
        }
        // What cv::dnn::blobFromImage does with a scale of 1 and no mean:
        // to float, then one plane per channel, red first for an RGB model.
        bgr.convertTo(s.hwc, CV_32F);
        const int shape[4] = {1, 3, rows, cols};
        // create reuses the blob's memory when the shape and type match the previous run.
        s.blob.create(4, shape, CV_32F);
        std::vector<cv::Mat> planes;
        // Each plane header points into the blob's channel c, so cv::split writes straight into
        // the blob.
        for (int c = 0; c < 3; ++c) planes.emplace_back(rows, cols, CV_32F, s.blob.ptr<float>(0, c));
        // Swapping the headers makes split send the picture's blue channel to blob plane 2 and red
        // to plane 0.
        if (d.rgb) std::swap(planes[0], planes[2]);
        cv::split(s.hwc, planes);
        const int plane = rows * cols;
        for (int c = 0; c < 3; ++c) {
            cv::Mat ch(1, plane, CV_32F, s.blob.ptr<float>(0, c));
            // Normalizes each plane over its rows × cols floats; with mean 2 and scale 0.5, a
            // value of 10 becomes 4.
            ch = (ch - d.mean[c]) * d.scale;
        }
        return s.blob;
    }

    // One result into its output buffer, in the declared type (OpenCV gives
    // integer results such as ArgMax as float).
    static bool store(const tensor_desc& t, const cv::Mat& m, std::uint8_t* dst) {
        // The result must hold exactly the element count of the declared dims.
        std::uint64_t elements = 1;
        for (auto v : t.dims) elements *= static_cast<std::uint64_t>(v);
        if (m.total() != elements) return false;
        const int type = cv_type(t.data_type);
        if (type < 0) return false;
        // Reshaped to one channel and one row, so depth and element count alone decide the
        // conversion.
        cv::Mat flat = m.reshape(1, 1);
        cv::Mat typed;
        // When the depth already matches, a copy is made only if the data is not continuous, so
        // memcpy reads one contiguous run. Otherwise the values are converted, for example a float
        // ArgMax result into int32.
        if (flat.depth() == type) {
            typed = flat.isContinuous() ? flat : flat.clone();
        } else {
            flat.convertTo(typed, type);
        }
        const std::size_t bytes = typed.total() * typed.elemSize();
        // The converted bytes must equal the declared size: dims [1,1000] of f32 need 4000 bytes.
        if (bytes != t.size) return false;
        std::memcpy(dst, typed.data, bytes);
        return true;
    }

    std::mutex mu_;
    cv::dnn::Net net_;
    // Grows to the model's input count on the first run and is reused afterwards.
    std::vector<input_scratch> scratch_;  // under mu_
};

}  // namespace

// A canned payload is copied into its runner. An ONNX payload is parsed from memory and pinned to
// OpenCV's own CPU backend. On failure the result is nullptr, with a message in error when one is
// given.
std::unique_ptr<model_runner> make_runner(const container& c, std::string* error) {
    if (c.desc.kind == payload_kind::canned) return std::make_unique<canned_runner>(c.payload);
    // A network runs on the thread that executes it, as the NPU does the
    // work of the thread that hands it over: OpenCV's parallel loops are
    // made to run on their calling thread instead of in its worker pool,
    // whose threads would take CPU time from the encoder and the other
    // workers (the setting is OpenCV's, so it holds for the process).
    static std::once_flag serial;
    std::call_once(serial, [] { cv::setNumThreads(1); });
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(c.payload.data()),
                                                    c.payload.size());
        if (net.empty()) {
            if (error != nullptr) *error = "empty network";
            return nullptr;
        }
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return std::make_unique<onnx_runner>(std::move(net));
    } catch (const cv::Exception& e) {
        if (error != nullptr) *error = e.what();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The runtime.

namespace {

// Device bindings of the calling thread, per runtime: the generation they
// were made in (a reset starts a new one) and how many sets are not undone.
struct binding {
    std::uint64_t generation = 0;
    int count = 0;
};
// One entry per runtime, selected by the runtime's index: 0 for SVP, 1 for ACL. Every thread keeps
// its own counts.
thread_local binding t_bindings[2];

}  // namespace

// A second init without finalize returns repeat_init.
int runtime::init() {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) return codes_.repeat_init;
    initialized_ = true;
    return 0;
}

// Clears only the flag: memory, models and handles stay, but calls that check the flag refuse work
// until init runs again.
int runtime::finalize() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) return codes_.uninitialized;
    initialized_ = false;
    return 0;
}

bool runtime::ready() {
    std::lock_guard<std::mutex> lock(mu_);
    return initialized_;
}

// Only device 0 exists. A binding left from before a reset is discarded and counting restarts.
// Sets nest: two sets need two resets before the thread is unbound.
int runtime::set_device(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) return codes_.uninitialized;
    if (id != 0) return codes_.invalid_param;
    binding& b = t_bindings[index_];
    if (b.generation != generation_) b = {generation_, 0};
    ++b.count;
    return 0;
}

// Does not require init; a binding from an older generation counts as not set.
int runtime::reset_device(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (id != 0) return codes_.invalid_param;
    binding& b = t_bindings[index_];
    if (b.generation != generation_ || b.count == 0) return codes_.device_not_set;
    --b.count;
    return 0;
}

// bound_here takes the lock, so this method needs none of its own.
int runtime::get_device(std::int32_t* id) {
    if (id == nullptr) return codes_.invalid_param;
    if (!bound_here()) return codes_.device_not_set;
    *id = 0;
    return 0;
}

// A thread is bound only while the runtime is initialized, its binding is from the current
// generation and it has at least one set not yet undone.
bool runtime::bound_here() {
    std::lock_guard<std::mutex> lock(mu_);
    const binding& b = t_bindings[index_];
    return initialized_ && b.generation == generation_ && b.count > 0;
}

// Records every block's start and size in memory_, which owns and free use; bytes_ keeps the
// running total for counters.
int runtime::malloc(void** ptr, std::size_t size) {
    if (ptr == nullptr || size == 0) return codes_.invalid_param;
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) return codes_.uninitialized;
    void* p = std::malloc(size);
    if (p == nullptr) return codes_.bad_alloc;
    memory_[reinterpret_cast<std::uintptr_t>(p)] = size;
    bytes_ += size;
    *ptr = p;
    return 0;
}

int runtime::free(void* ptr) {
    if (ptr == nullptr) return codes_.invalid_param;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = memory_.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == memory_.end()) {
        // Not ours (a frame the caller pointed a buffer at, say): counted for
        // the tests and refused, never passed to the allocator.
        ++foreign_frees_;
        std::fprintf(stderr, "npu stand-in: free of memory the runtime did not allocate (%p)\n", ptr);
        return codes_.unknown_memory;
    }
    // The recorded size is subtracted before the entry goes, so bytes_ always equals the sum over
    // memory_.
    bytes_ -= it->second;
    memory_.erase(it);
    std::free(ptr);
    return 0;
}

// No cache work: the call only checks that [ptr, ptr + size) lies inside one block this runtime
// allocated.
int runtime::flush(void* ptr, std::size_t size) {
    if (ptr == nullptr || size == 0) return codes_.invalid_param;
    return owns(ptr, size) ? 0 : codes_.bad_addr;
}

// upper_bound and one step back find the block with the greatest start not above addr; the range
// fits if the offset is within the block and n fits in the rest. For a 64-byte block at 1000, p =
// 1040 passes with n = 24 but fails with n = 25. An empty range at the block's end passes.
bool runtime::owns(const void* p, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = memory_.upper_bound(addr);
    if (it == memory_.begin()) return false;
    --it;
    return addr - it->first <= it->second && n <= it->second - (addr - it->first);
}

int runtime::load(const std::uint8_t* data, std::size_t size, std::uint32_t* id) {
    if (data == nullptr || id == nullptr) return codes_.invalid_param;
    std::string why;
    auto c = parse_container(data, size, &why);
    if (!c) {
        std::fprintf(stderr, "npu stand-in: model refused: %s\n", why.c_str());
        return codes_.invalid_file;
    }
    return load_container(std::move(*c), id);
}

// status starts as invalid_file so every early return reports it, except a null path, which gives
// invalid_param. A file longer than the largest possible container is refused before being read.
std::optional<container> runtime::read_file(const char* path, int* status) {
    *status = codes_.invalid_file;
    if (path == nullptr) {
        *status = codes_.invalid_param;
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff len = in.tellg();
    if (len < 0 || static_cast<std::uint64_t>(len) > kHeaderSize + kMaxJson + kMaxPayload) return std::nullopt;
    in.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), len)) return std::nullopt;
    std::string why;
    auto c = parse_container(bytes.data(), bytes.size(), &why);
    if (!c) {
        std::fprintf(stderr, "npu stand-in: model %s refused: %s\n", path, why.c_str());
        return std::nullopt;
    }
    *status = 0;
    return c;
}

int runtime::load_container(container c, std::uint32_t* id) {
    if (!ready()) return codes_.uninitialized;
    // The SVP runtime (index 0) takes only SVP models, and the ACL runtime only ACL ones.
    if ((c.desc.back == backend::svp) != (index_ == 0)) {
        std::fprintf(stderr, "npu stand-in: model is for the other runtime\n");
        return codes_.invalid_file;
    }
    std::string why;
    // The runner is built before taking mu_, so parsing a network does not block other calls.
    auto runner = make_runner(c, &why);
    if (!runner) {
        std::fprintf(stderr, "npu stand-in: model payload refused: %s\n", why.c_str());
        return codes_.invalid_file;
    }
    auto m = std::make_shared<loaded_model>();
    m->desc = std::move(c.desc);
    m->runner = std::move(runner);
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again under the lock because a finalize may have come while the runner was being
    // built. IDs come from an increasing counter and are not reused.
    if (!initialized_) return codes_.uninitialized;
    *id = next_id_++;
    models_[*id] = std::move(m);
    return 0;
}

int runtime::unload(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) return codes_.uninitialized;
    // Drops only the runtime's reference: a description or a running execute that holds the model
    // keeps it alive.
    return models_.erase(id) != 0 ? 0 : codes_.invalid_model;
}

// A shared pointer, so the caller keeps the model even if it is unloaded meanwhile.
std::shared_ptr<const loaded_model> runtime::find(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = models_.find(id);
    return it == models_.end() ? nullptr : it->second;
}

// The handle is registered in descs_ so later calls can refuse pointers this runtime did not hand
// out.
desc_obj* runtime::create_desc() {
    std::lock_guard<std::mutex> lock(mu_);
    auto* d = new desc_obj;
    descs_.insert(d);
    return d;
}

int runtime::destroy_desc(desc_obj* d) {
    std::lock_guard<std::mutex> lock(mu_);
    if (descs_.erase(d) == 0) return codes_.invalid_param;
    delete d;
    return 0;
}

int runtime::get_desc(desc_obj* d, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (descs_.count(d) == 0) return codes_.invalid_param;
    auto it = models_.find(id);
    if (it == models_.end()) return codes_.invalid_model;
    // The description holds its own reference, so it still describes a model after that model is
    // unloaded.
    d->model = it->second;
    return 0;
}

const model_desc* runtime::described(const desc_obj* d) {
    std::lock_guard<std::mutex> lock(mu_);
    if (descs_.count(const_cast<desc_obj*>(d)) == 0 || !d->model) return nullptr;
    return &d->model->desc;  // kept alive by the description
}

const tensor_desc* runtime::tensor(const desc_obj* d, std::size_t index, bool input) {
    const model_desc* m = described(d);
    if (m == nullptr) return nullptr;
    const auto& list = input ? m->inputs : m->outputs;
    // An index past the end gives nullptr rather than an error code.
    return index < list.size() ? &list[index] : nullptr;
}

int runtime::index_of(const desc_obj* d, const char* name, bool input, std::size_t* index) {
    const model_desc* m = described(d);
    if (m == nullptr || name == nullptr || index == nullptr) return codes_.invalid_param;
    const auto& list = input ? m->inputs : m->outputs;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Exact, case-sensitive match; names are unique within a list, so at most one entry
        // matches.
        if (list[i].name == name) {
            *index = i;
            return 0;
        }
    }
    return codes_.not_found;
}

dataset_obj* runtime::create_dataset() {
    std::lock_guard<std::mutex> lock(mu_);
    auto* ds = new dataset_obj;
    datasets_.insert(ds);
    return ds;
}

int runtime::destroy_dataset(const dataset_obj* ds) {
    std::lock_guard<std::mutex> lock(mu_);
    if (datasets_.erase(ds) == 0) return codes_.invalid_param;
    delete ds;
    return 0;
}

int runtime::add_buffer(dataset_obj* ds, buffer_obj* b) {
    std::lock_guard<std::mutex> lock(mu_);
    if (datasets_.count(ds) == 0 || buffers_.count(b) == 0) return codes_.invalid_param;
    // Stores the pointer only: the same buffer may be added twice, and destroying it later leaves
    // a stale entry that get_buffer and execute refuse.
    ds->buffers.push_back(b);
    return 0;
}

std::size_t runtime::num_buffers(const dataset_obj* ds) {
    std::lock_guard<std::mutex> lock(mu_);
    return datasets_.count(ds) == 0 ? 0 : ds->buffers.size();
}

buffer_obj* runtime::get_buffer(const dataset_obj* ds, std::size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    if (datasets_.count(ds) == 0 || index >= ds->buffers.size()) return nullptr;
    buffer_obj* b = ds->buffers[index];
    // A buffer destroyed after being added is reported as absent.
    return buffers_.count(b) != 0 ? b : nullptr;
}

buffer_obj* runtime::create_buffer(void* data, std::size_t size, std::size_t stride) {
    std::lock_guard<std::mutex> lock(mu_);
    // Pointer, size and stride are not checked here; execute checks them against the model and the
    // known memory.
    auto* b = new buffer_obj{data, size, stride};
    buffers_.insert(b);
    return b;
}

int runtime::destroy_buffer(const buffer_obj* b) {
    std::lock_guard<std::mutex> lock(mu_);
    if (buffers_.erase(b) == 0) return codes_.invalid_param;
    delete b;
    return 0;
}

int runtime::update_buffer(buffer_obj* b, void* data, std::size_t size, std::size_t stride) {
    std::lock_guard<std::mutex> lock(mu_);
    if (buffers_.count(b) == 0) return codes_.invalid_param;
    b->data = data;
    b->size = size;
    b->stride = stride;
    return 0;
}

bool runtime::buffer_info(const buffer_obj* b, buffer_obj* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (buffers_.count(b) == 0) return false;
    *out = *b;
    return true;
}

int runtime::execute(std::uint32_t id, const dataset_obj* in, dataset_obj* out) {
    // Tells a runtime that is not initialized apart from a thread that has not set the device.
    if (!bound_here()) return ready() ? codes_.device_not_set : codes_.uninitialized;
    std::shared_ptr<const loaded_model> m;
    std::vector<const std::uint8_t*> in_ptrs;
    std::vector<std::uint8_t*> out_ptrs;
    std::vector<std::pair<const void*, std::size_t>> extents;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = models_.find(id);
        if (it == models_.end()) return codes_.invalid_model;
        m = it->second;
        if (datasets_.count(in) == 0 || datasets_.count(out) == 0) return codes_.invalid_param;
        const model_desc& d = m->desc;
        if (in->buffers.size() != d.inputs.size() || out->buffers.size() != d.outputs.size())
            return codes_.invalid_param;
        for (std::size_t i = 0; i < d.inputs.size(); ++i) {
            const buffer_obj* b = in->buffers[i];
            // A buffer must be at least the declared size; any extra bytes are neither checked nor
            // touched.
            if (buffers_.count(b) == 0 || b->data == nullptr || b->size < d.inputs[i].size) return codes_.invalid_param;
            in_ptrs.push_back(static_cast<const std::uint8_t*>(b->data));
            extents.emplace_back(b->data, d.inputs[i].size);
        }
        for (std::size_t i = 0; i < d.outputs.size(); ++i) {
            const buffer_obj* b = out->buffers[i];
            if (buffers_.count(b) == 0 || b->data == nullptr || b->size < d.outputs[i].size)
                return codes_.invalid_param;
            out_ptrs.push_back(static_cast<std::uint8_t*>(b->data));
            extents.emplace_back(b->data, d.outputs[i].size);
        }
    }
    // Every byte the model reads or writes lies in this runtime's memory or
    // in a live block of the media memory registry (a frame, an MMZ image):
    // a frame smaller than the model's input is refused, not overrun.
    for (const auto& [p, n] : extents) {
        // Each range must lie inside one allocation of this runtime or inside one live registry
        // block.
        if (!owns(p, n) && !ss_mpi_core::registry_check_virt(p, n)) return codes_.bad_addr;
    }
    return m->runner->run(m->desc, in_ptrs, out_ptrs) ? 0 : codes_.run_failed;
}

// A snapshot taken under the lock, so all counts come from the same moment.
npu_test::counters runtime::counters() {
    std::lock_guard<std::mutex> lock(mu_);
    npu_test::counters c;
    c.allocations = memory_.size();
    c.bytes = bytes_;
    c.models = models_.size();
    c.descs = descs_.size();
    c.datasets = datasets_.size();
    c.data_buffers = buffers_.size();
    c.foreign_frees = foreign_frees_;
    return c;
}

// Frees every allocation, drops every model and deletes every handle. Bumping the generation makes
// every thread's bindings stale without touching other threads' thread_local storage.
void runtime::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    initialized_ = false;
    ++generation_;
    for (auto& [p, n] : memory_) std::free(reinterpret_cast<void*>(p));
    memory_.clear();
    bytes_ = 0;
    foreign_frees_ = 0;
    models_.clear();
    for (auto* d : descs_) delete d;
    descs_.clear();
    for (const auto* ds : datasets_) delete ds;
    datasets_.clear();
    for (const auto* b : buffers_) delete b;
    buffers_.clear();
}

// Index 0 with SVP_ACL error values, so callers of the SVP runtime see that library's own
// constants; the ACL runtime below uses index 1 and ACL values.
runtime& svp_runtime() {
    static runtime r(0, codes{SVP_ACL_ERROR_INVALID_PARAM, SVP_ACL_ERROR_UNINITIALIZE, SVP_ACL_ERROR_REPEAT_INITIALIZE,
                              SVP_ACL_ERROR_INVALID_FILE, SVP_ACL_ERROR_INVALID_MODEL_ID, SVP_ACL_ERROR_DEVICE_NOT_SET,
                              SVP_ACL_ERROR_NOT_FOUND, SVP_ACL_ERROR_BAD_ADDR, SVP_ACL_ERROR_RUN_FAILED,
                              SVP_ACL_ERROR_NO_AIPP_INFO, SVP_ACL_ERROR_BAD_ALLOC, SVP_ACL_ERROR_UNKNOWN_MEMORY});
    return r;
}

runtime& acl_runtime() {
    static runtime r(1, codes{ACL_ERROR_INVALID_PARAM, ACL_ERROR_UNINITIALIZE, ACL_ERROR_REPEAT_INITIALIZE,
                              ACL_ERROR_INVALID_FILE, ACL_ERROR_INVALID_MODEL_ID, ACL_ERROR_DEVICE_NOT_SET,
                              ACL_ERROR_NOT_FOUND, ACL_ERROR_BAD_ADDR, ACL_ERROR_RUN_FAILED, ACL_ERROR_NO_AIPP_INFO,
                              ACL_ERROR_BAD_ALLOC, ACL_ERROR_UNKNOWN_MEMORY});
    return r;
}

}  // namespace npu_core

namespace npu_test {

void reset() {
    npu_core::svp_runtime().reset();
    npu_core::acl_runtime().reset();
}

counters svp_counters() { return npu_core::svp_runtime().counters(); }
counters acl_counters() { return npu_core::acl_runtime().counters(); }

std::vector<std::uint8_t> make_container(const std::string& json, const std::vector<std::uint8_t>& payload) {
    return npu_core::build_container(json, payload);
}

// Reports the stream's state after writing, so failing to open the file or to write it gives
// false.
bool write_container(const std::string& path, const std::string& json, const std::vector<std::uint8_t>& payload) {
    const auto bytes = make_container(json, payload);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace npu_test
