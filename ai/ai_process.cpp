// The NPU wrapper's operations (see ai_process.h): the checks and steps the
// two back-ends share, each record's back-end reached through the back-end
// operations table (npu_backend.h); and the label files.
#include "ai/ai_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ai/npu_backend.h"
#include "log/log.h"

namespace {

// The longest piece fgets reads at once, terminator included; the rest of a longer line comes back
// on the next fgets call and is parsed as a line of its own.
constexpr int kLabelLine = 100;

// Points every regular input back at the model's own buffer, so that the
// runtime frees only its own memory.
void restore_inputs(ai_model_info_t* m, size_t regular) {
    // Only addresses load_record saved are put back; a slot whose saved address is null is
    // skipped.
    for (size_t i = 0; i < regular && i < static_cast<size_t>(AI_MODEL_INPUTS); ++i) {
        // A null name makes ap_updata_input_data go by index i.
        if (m->saved_input_addr[i] != nullptr) (void)ap_updata_input_data(m, nullptr, i, m->saved_input_addr[i]);
    }
}

// Loads a record on its back-end; a record loaded now keeps its regular
// inputs' own buffers (to restore them at the unload), the pixel format,
// the labels (SVP) and the input size.
int32_t load_record(ai_model_info_t* m) {
    const npu_backend_t& be = npu_backend(m);
    // A failed load returns before anything is saved, so the record's saved addresses, pixel
    // format and input size stay as they were.
    const int32_t status = be.load(m);
    if (status != 0) return status;
    const size_t regular = be.regular_inputs(m);
    // Regular inputs keep the address the back-end gave them at load; every later slot is set to
    // null, so restore_inputs skips it.
    for (size_t i = 0; i < AI_MODEL_INPUTS; ++i) m->saved_input_addr[i] = i < regular ? be.buffer(m, i, true).addr : nullptr;
    m->pixel_format.store(be.pixel_format(m));
    if (be.labels_on_load) npu_read_labels(m);
    ai_resolution_t res{};
    // If the input size cannot be read, the recorded width and height are left unchanged.
    if (ap_npu_get_input_resolution(m, 0, &res) == 0) {
        m->input_width.store(res.width);
        m->input_height.store(res.height);
    }
    return 0;
}

// Unloads a record from its back-end: the unload's status.
int32_t unload_record(ai_model_info_t* m) {
    const npu_backend_t& be = npu_backend(m);
    // Inputs are pointed back at their own buffers only while the record is loaded, and before the
    // unload; the saved addresses are cleared afterwards whether or not the unload succeeded.
    if (m->npu.loaded.load() != 0) restore_inputs(m, be.regular_inputs(m));
    const int32_t status = be.unload(m);
    std::fill(std::begin(m->saved_input_addr), std::end(m->saved_input_addr), nullptr);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Label files.

void npu_read_labels(ai_model_info_t* m) {
    // All masks are cleared first, so a file that cannot be opened leaves every class disabled
    // while the label count and names keep their old values.
    for (auto& mask : m->class_mask) mask.store(0);
    FILE* f = std::fopen(m->label_path, "r");
    if (f == nullptr) {
        AI_LOGW("open label file [%s] error", m->label_path);
        return;
    }
    // Labels are parsed into local arrays and copied into the record only after the whole file is
    // read.
    char names[AI_MAX_LABELS][AI_LABEL_NAME_LEN] = {};
    uint8_t enables[AI_MAX_LABELS] = {};
    int slots = 0;
    int line_no = 0;
    char line[kLabelLine];
    while (slots < AI_MAX_LABELS && std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char name[AI_LABEL_NAME_LEN] = {};
        int enable = 0;
        // %49s takes the first word, up to 49 characters, and the optional second field is the
        // enable flag. Example: "car 1" enables car, while "car" alone or "car 5" leaves it
        // disabled; an empty or all-blank line gets no slot.
        const int n = std::sscanf(line, "%49s %d", name, &enable);
        if (n < 1) {
            AI_LOGW("get line[%d] is null string, ignore!", line_no);
            ++line_no;
            continue;
        }
        uint8_t on = 0;
        if (n == 2) {
            if (enable == 1) {
                on = 1;
            } else if (enable != 0) {
                AI_LOGW("this name[%s] enable val is [%d] ,is invalid, use disable", name, enable);
            }
        }
        std::memcpy(names[slots], name, sizeof name);
        enables[slots] = on;
        ++slots;
        ++line_no;
    }
    std::fclose(f);

    m->label_count.store(static_cast<uint32_t>(slots));
    elog_raw_output(0, "------- %d Labels -------\r\n", slots);
    for (int i = 0; i < slots; ++i) {
        std::memcpy(m->label_names[i], names[i], AI_LABEL_NAME_LEN);
        m->class_mask[i].store(enables[i]);
        elog_raw_output(0, "[%2d]: %d %s\r\n", i, enables[i], names[i]);
    }
    elog_raw_output(0, "---------- END ----------\r\n");
}

size_t npu_pick_index(const ai_model_info_t* m, const char* name, size_t index, bool input, const char* warning) {
    // A null name means the index is used directly; a name the back-end cannot resolve logs the
    // warning, with the name for %s and the index for %ld, and also falls back to the index.
    if (name == nullptr) return index;
    size_t found = 0;
    if (npu_backend(m).index_by_name(m, name, input, &found) != 0) {
        AI_LOGW(warning, name, static_cast<long>(index));
        return index;
    }
    return found;
}

// ---------------------------------------------------------------------------
// Back-ends and models.

int32_t ap_npu_init(npu_type_t npu_type, const char* acl_config_path) {
    return npu_backend(npu_type).start(acl_config_path);
}

void ap_npu_deinit(npu_type_t npu_type, ai_model_info_t* models, uint32_t count) {
    // Only records of this back-end that are loaded are unloaded, and this happens before the
    // back-end stops; a null table goes straight to the stop.
    for (uint32_t i = 0; models != nullptr && i < count; ++i) {
        ai_model_info_t* m = &models[i];
        if (m->npu_type != npu_type || m->npu.loaded.load() == 0) continue;
        (void)unload_record(m);
    }
    npu_backend(npu_type).stop();
}

namespace {

// Runs step on every in-use record of the table, in order; the result is
// what the last step returned (each step gets the result so far).
template <class Step>
int32_t for_each_in_use(ai_model_info_t* models, uint32_t count, Step step) {
    if (models == nullptr) {
        AI_LOGE("input model ptr is NULL!");
        return -1;
    }
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Records not in use are skipped and leave the result unchanged; with no record in use the
        // result is 0.
        if (models[i].is_use.load() != TD_FALSE) result = step(&models[i], result);
    }
    return result;
}

}  // namespace

int32_t ap_init_models(ai_model_info_t* models, uint32_t count) {
    return for_each_in_use(models, count, [](ai_model_info_t* m, int32_t) {
        const int32_t status = load_record(m);
        // A load status of -2 is reported as 0. Because each step overwrites the result, a failure
        // counts only if it is the last in-use record.
        return status == -2 ? 0 : status;
    });
}

int32_t ap_deinit_models(ai_model_info_t* models, uint32_t count) {
    return for_each_in_use(models, count, [](ai_model_info_t* m, int32_t result) {
        const int32_t status = unload_record(m);
        // The result reports the SVP unloads only (an NPU unload has no status).
        return m->npu_type == SVP_NPU ? status : result;
    });
}

int32_t ap_npu_set_device(ai_model_info_t* model, int32_t device_id) {
    if (model == nullptr) return -1;
    return npu_backend(model).set_device(device_id);
}

int32_t ap_npu_reset_device(ai_model_info_t* model, int32_t device_id) {
    if (model == nullptr) return -1;
    return npu_backend(model).reset_device(device_id);
}

int32_t ap_is_set_npu_device(ai_model_info_t* model) {
    if (model == nullptr) return 0;
    int32_t device = -1;
    const int ret = npu_backend(model).get_device(&device);
    // Only a successful query that reports device 0 gives 1; a failed query or any other device
    // gives 0.
    return ret == 0 && device == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Inputs, outputs, runs.

int32_t ap_updata_input_data(ai_model_info_t* model, const char* name, size_t index, void* addr) {
    if (model == nullptr) return -1;
    index = npu_pick_index(model, name, index, true,
                           "ap_updata_input_data parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    const npu_backend_t& be = npu_backend(model);
    const npu_buffer_t buf = be.buffer(model, index, true);
    // A null handle or a zero size returns -1 before update_buffer is reached, so the input keeps
    // its current memory.
    if (buf.handle == nullptr) {
        AI_LOGE("get data buffer NULL!");
        return -1;
    }
    if (buf.size == 0) {
        AI_LOGE("get input data size is 0!");
        return -1;
    }
    return be.update_buffer(buf, addr);
}

void* ap_get_input_data_addr(ai_model_info_t* model, const char* name, size_t index) {
    if (model == nullptr) return nullptr;
    const npu_backend_t& be = npu_backend(model);
    // The warning text comes from the back-end here, while the input update and the output lookup
    // pass their own text.
    index = npu_pick_index(model, name, index, true, be.input_addr_warning);
    void* addr = be.buffer(model, index, true).addr;
    if (addr == nullptr) AI_LOGE("get data buffer NULL!");
    return addr;
}

void* ap_get_output_data_addr(ai_model_info_t* model, const char* name, size_t index) {
    if (model == nullptr) return nullptr;
    index = npu_pick_index(model, name, index, false,
                           "ap_get_output_data_addr parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    void* addr = npu_backend(model).buffer(model, index, false).addr;
    if (addr == nullptr) AI_LOGE("get data buffer NULL!");
    return addr;
}

int32_t ap_ai_npu_model_execute(ai_model_info_t* model) {
    if (model == nullptr) return -1;
    // A record whose load failed has no datasets: never run it.
    if (model->npu.loaded.load() == 0) {
        AI_LOGE("model %d is not loaded, not run", static_cast<int>(model->model_id));
        return -1;
    }
    return npu_backend(model).execute(model);
}

int32_t ap_ai_npu_model_execute_async(ai_model_info_t* model) {
    // Unlike the synchronous run, this returns -1 without logging for a record that is not loaded.
    if (model == nullptr || model->npu.loaded.load() == 0) return -1;
    return npu_backend(model).execute_async(model);
}

int32_t ap_ai_npu_model_synchronize_stream(ai_model_info_t* model) {
    if (model == nullptr) return -1;
    // No loaded check is made: only the back-end's synchronize is called, without the record.
    return npu_backend(model).synchronize();
}

int32_t ap_npu_get_input_resolution(ai_model_info_t* model, size_t index, ai_resolution_t* resolution) {
    if (model == nullptr || resolution == nullptr) return -1;
    const npu_backend_t& be = npu_backend(model);
    if (be.input_resolution(model, index, resolution) != 0) return -1;
    AI_LOGI("mode_id: %d, input_idx:%d, width:%d, height:%d", static_cast<int>(be.model_id(model)),
            static_cast<int>(index), static_cast<int>(resolution->width), static_cast<int>(resolution->height));
    return 0;
}

int32_t ap_get_ai_detect_names_with_file(ai_model_info_t* models, uint32_t count) {
    for (uint32_t i = 0; models != nullptr && i < count; ++i) {
        if (models[i].is_use.load() != TD_FALSE) npu_read_labels(&models[i]);
    }
    return 0;
}

int32_t ap_get_ai_detect_names_model_info(ai_model_info_t* model, char** names) {
    if (names == nullptr || model == nullptr) {
        AI_LOGE("names is NULL!");
        return -1;
    }
    const uint32_t count = std::min<uint32_t>(model->label_count.load(), AI_MAX_LABELS);
    // The size counts each name plus one byte, used for a comma or the final terminator. Names
    // "car" and "bus" give 1 + 4 + 4 = 9 bytes, of which "car,bus" and its 0 use 8.
    size_t total = 1;
    for (uint32_t i = 0; i < count; ++i) total += strnlen(model->label_names[i], AI_LABEL_NAME_LEN) + 1;
    // calloc zeroes the text, so the terminator needs no separate write; the caller owns the
    // result and frees it with free().
    auto* text = static_cast<char*>(std::calloc(total, 1));
    if (text == nullptr) {
        AI_LOGE("malloc names failed!");
        return -1;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i != 0) text[at++] = ',';
        const size_t len = strnlen(model->label_names[i], AI_LABEL_NAME_LEN);
        std::memcpy(text + at, model->label_names[i], len);
        at += len;
    }
    *names = text;
    return 0;
}

uint32_t ap_get_output_count(const ai_model_info_t* model) {
    // A null or unloaded model reports 0 outputs, so ap_get_output_buf rejects every index for it.
    if (model == nullptr || model->npu.loaded.load() == 0) return 0;
    return npu_backend(model).output_count(model);
}

ap_output_buf_t ap_get_output_buf(const ai_model_info_t* model, uint32_t index) {
    if (index >= ap_get_output_count(model)) return {nullptr, 0, 0};
    const npu_backend_t& be = npu_backend(model);
    const npu_buffer_t buf = be.buffer(model, index, false);
    return {buf.addr, buf.size, be.output_type(model, index)};
}
