#include "ai/ai_model_manage.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_configs.h"
#include "ai/ai_process.h"
#include "ai/ai_model_install.h"
#include "ai/ai_system_op.h"
#include "ai/plate_processes.h"
#include "ai/utils.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMinNegotiateLen = 1 + 1 + 3 + 32 + 8;
constexpr uint32_t kNegotiateAnswerLen = 6;
constexpr uint32_t kTransmissionAnswerLen = 5;
constexpr uint32_t kStopAnswerLen = 4;
constexpr uint8_t kStopCancel = 1;
constexpr int64_t kStallSeconds = 60;
// Tasks that hold an id at once: negotiated, receiving, or handed to the
// worker. A correct client runs one upload at a time.
constexpr size_t kMaxLiveTasks = 8;
// The negotiation answer's sta (with task id 0, which is never a task) when
// the task cannot be served: the table is full, or the package is larger
// than any package may be or than the download folder has room for. The
// status the command port answers for a refusal.
constexpr uint8_t kStaRefused = 6;
constexpr auto kMonitorPeriod = std::chrono::seconds(2);
// The password is kept in the AI state and in configs.json, which the next
// start reads into a 32-character field: a longer one could not be used again.
constexpr size_t kMaxPassword = 32;
constexpr size_t kMaxName = 255;
constexpr uint8_t kCmdModelManage = 0xF1;
constexpr const char* kCustomModelRunDir = "/run/ai/custom_model";
constexpr const char* kCustomModelDir = "/app/models/Custom_Model";

void monotonic_clock(struct timespec* ts) { clock_gettime(CLOCK_MONOTONIC, ts); }

std::atomic<amm_clock_fn> clock_source{monotonic_clock};

struct timespec now_ts() {
    struct timespec ts {};
    clock_source.load()(&ts);
    return ts;
}

const std::unordered_map<std::string, model_manage_task_type_e> task_type_map = {
    {"TASK_ML_PLATE", TASK_ML_PLATE},
    {"TASK_MODEL_PUBLIC", TASK_MODEL_PUBLIC},
    {"TASK_MODEL_PRIVATE", TASK_MODEL_PRIVATE},
    {"TASK_MAX", TASK_MAX},
};

// Tasks being negotiated or received, by id; every access under map_lock,
// writes into a task's file included (the monitor may close it).
std::unordered_map<uint16_t, model_manage_t> g_model_manage_map;
std::mutex map_lock;
// Tasks handed to the worker whose id it has not released yet (map_lock).
size_t g_worker_tasks = 0;
TSQueue<model_manage_t> g_model_manage_queue;
TSIDManager<unsigned short> g_id_manage(1);
std::atomic<int32_t> g_model_manage_is_running{0};
std::thread model_manage_thread_id;
std::thread model_manage_monitor_thread_id;
// Wakes the monitor out of its 2 s sleep at deinit.
std::mutex monitor_sleep_lock;
std::condition_variable monitor_sleep_cv;

uint8_t* answer_alloc(uint32_t size) { return static_cast<uint8_t*>(std::calloc(size, 1)); }

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void remove_file(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

// Closes the task's file when open and removes its temporary file.
void close_and_remove(model_manage_t& task) {
    if (task.fp != nullptr) {
        std::fclose(task.fp);
        task.fp = nullptr;
    }
    remove_file(task.tmp_file_path);
}

// A cancelled or refused task: file closed and removed, out of the map, id
// free again. Caller holds map_lock.
void end_task_locked(uint16_t task_id) {
    auto it = g_model_manage_map.find(task_id);
    if (it == g_model_manage_map.end()) return;
    close_and_remove(it->second);
    g_model_manage_map.erase(it);
    g_id_manage.release(task_id);
    AI_LOGD("id_manage.release, map.erase(%d)", task_id);
}

// Reads a zero-terminated text starting at *pos, searching no further than
// limit; false when no terminator lies within.
bool read_text(const uint8_t* data, uint32_t limit, uint32_t* pos, std::string* out) {
    if (*pos >= limit) return false;
    const void* end = std::memchr(data + *pos, 0, limit - *pos);
    if (end == nullptr) return false;
    const uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (data + *pos));
    out->assign(reinterpret_cast<const char*>(data + *pos), len);
    *pos += len + 1;
    return true;
}

// Bytes the file system holding path can still take; -1 when unknown.
int64_t free_bytes(const char* path) {
    struct statvfs st {};
    if (statvfs(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Bytes a receiving task may still write into the download folder: what it
// announced less what it wrote (the written part already shows in the free
// space). A task without a temporary file path writes nothing.
int64_t promised_bytes(const model_manage_t& task) {
    if (task.tmp_file_path.empty()) return 0;
    return std::max<int64_t>(task.file_size - task.cur_write_size, 0);
}

enum class admission_e { admitted, table_full, no_room, too_large };

// Makes room for a task, which will write `size` bytes into the download
// folder when it receives. A new task (needs_place) takes a place in the
// table (tasks in the map and tasks with the worker count); a task the
// worker holds has one already. A task that receives may write no more than
// the largest package (the bound of what a package may unpack to serves the
// archive too) and takes the free space of the download folder less what
// the live tasks may still write. When the table or the space runs short,
// tasks that have not received a piece yet (state 0: they hold no file and
// made no progress) give way, oldest first, but only when that makes enough
// room. When there is not, *room gets the most the task could have. Caller
// holds map_lock.
admission_e admit_locked(bool needs_place, bool receives, uint64_t size, int64_t* room) {
    if (receives && size > ASO_PACKAGE_MAX_UNPACKED) return admission_e::too_large;
    const int64_t want = receives ? static_cast<int64_t>(size) : 0;
    size_t live = g_model_manage_map.size() + g_worker_tasks;
    int64_t promised = 0;
    int64_t idle_promised = 0;
    std::vector<std::pair<std::pair<int64_t, int64_t>, uint16_t>> idle;  // ((s, ns), id)
    for (const auto& [id, task] : g_model_manage_map) {
        promised += promised_bytes(task);
        if (task.cur_sta == 0) {
            idle.push_back({{task.time.tv_sec, task.time.tv_nsec}, id});
            idle_promised += promised_bytes(task);
        }
    }
    const int64_t free_space = receives ? free_bytes(AMM_DOWNLOAD_DIR) : 0;
    const auto fits = [&](size_t tasks, int64_t promises) {
        return (!needs_place || tasks < kMaxLiveTasks) && (!receives || free_space - promises >= want);
    };
    if (fits(live, promised)) return admission_e::admitted;
    if (needs_place && live - idle.size() >= kMaxLiveTasks) return admission_e::table_full;
    *room = free_space - (promised - idle_promised);
    if (receives && *room < want) return admission_e::no_room;
    std::sort(idle.begin(), idle.end());
    for (const auto& [when, id] : idle) {
        AI_LOGW("the taskID(%d) has received nothing, released for a new task", id);
        promised -= promised_bytes(g_model_manage_map[id]);
        end_task_locked(id);
        --live;
        if (fits(live, promised)) break;
    }
    return admission_e::admitted;
}

// Logs why admit_locked refused a task.
void log_refusal(admission_e admission, uint64_t size, int64_t room) {
    switch (admission) {
        case admission_e::table_full:
            AI_LOGE("%zu tasks are live, no room for another", kMaxLiveTasks);
            break;
        case admission_e::no_room:
            AI_LOGE("package size(%lld) exceeds the free space(%lld) of %s", static_cast<long long>(size),
                    static_cast<long long>(room), AMM_DOWNLOAD_DIR);
            break;
        case admission_e::too_large:
            AI_LOGE("package size(%llu) exceeds the largest package(%llu)", static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(ASO_PACKAGE_MAX_UNPACKED));
            break;
        case admission_e::admitted:
            break;
    }
}

// Answers a negotiation as refused: task id 0 (never a task) and sta 6, so
// the client knows at once. Takes the answer buffer the caller made.
int answer_refused(uint8_t* answer, uint16_t client_id, uint8_t** out, uint32_t* out_size) {
    put_u16(answer + 1, 0);
    answer[5] = kStaRefused;
    AI_LOGI("ack cmd_type(%d) Task_id(%d) ST_Task_id(%d) sta(%d)", answer[0], 0, client_id, answer[5]);
    *out = answer;
    *out_size = kNegotiateAnswerLen;
    return 0;
}

void send_worker_answer(uint16_t task_id, uint8_t status) {
    uint8_t answer[kStopAnswerLen];
    answer[0] = CMD_STOP;
    put_u16(answer + 1, task_id);
    answer[3] = status;
    long_tcp_server_ack_protocol(0, kCmdModelManage, answer, sizeof answer);
}

void make_dirs() {
    for (const char* dir : {AMM_ML_MODEL_DIR, AMM_ML_PLATE_DIR, kCustomModelRunDir, kCustomModelDir, AMM_DOWNLOAD_DIR}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) AI_LOGE("mkdir %s failed: %s", dir, ec.message().c_str());
    }
}

void thread_model_manage(void) {
    ai_model_info_t* plate_rec = &get_ai_info()->model_info[PLATE_REC];
    ap_npu_set_device(plate_rec, 0);
    while (g_model_manage_is_running.load() != 0) {
        model_manage_t task = g_model_manage_queue.pop();
        if (task.task_id == 0) {
            AI_LOGD("task_id is 0, guess is exit signal!");
            continue;
        }
        amm_print_model_manage(task);
        if (task.fp != nullptr) {
            std::fclose(task.fp);
            task.fp = nullptr;
            sync();
        }
        const uint8_t status = static_cast<uint8_t>(aso_install_model_package(task));
        remove_file(task.tmp_file_path);
        // The id is given back only once its last answer has gone, so no
        // answer ever goes out under an id another task holds.
        send_worker_answer(task.task_id, status);
        {
            std::lock_guard<std::mutex> lock(map_lock);
            --g_worker_tasks;
            g_id_manage.release(task.task_id);
        }
        AI_LOGD("id_manage.release(%d)", task.task_id);
    }
    ap_npu_reset_device(plate_rec, 0);
    AI_LOGX("thread return ... [ok]");
}

// Drops the tasks in the map (negotiated or receiving) that got nothing for
// more than 60 s.
void thread_model_manage_monitor(void) {
    while (g_model_manage_is_running.load() != 0) {
        const int64_t now = now_ts().tv_sec;
        {
            std::lock_guard<std::mutex> lock(map_lock);
            std::vector<uint16_t> stalled;
            for (auto& [id, task] : g_model_manage_map) {
                // A task that never got a piece expires like one whose
                // pieces stopped: `time` is its negotiation's.
                if (now - task.time.tv_sec <= kStallSeconds) continue;
                AI_LOGW("the taskID(%d) is transmission timeout 60s, release it now!", id);
                if (task.fp != nullptr) {
                    std::fclose(task.fp);
                    task.fp = nullptr;
                    sync();
                }
                remove_file(task.tmp_file_path);
                stalled.push_back(id);
            }
            for (uint16_t id : stalled) {
                g_model_manage_map.erase(id);
                g_id_manage.release(id);
                AI_LOGD("monitor: id_manage.release, map.erase(%d)", id);
            }
        }
        std::unique_lock<std::mutex> lock(monitor_sleep_lock);
        monitor_sleep_cv.wait_for(lock, kMonitorPeriod, [] { return g_model_manage_is_running.load() == 0; });
    }
    AI_LOGX("thread return ... [ok]");
}

}  // namespace

bool amm_download_room(uint64_t size) {
    std::lock_guard<std::mutex> lock(map_lock);
    int64_t room = 0;
    const admission_e admission = admit_locked(false, true, size, &room);
    log_refusal(admission, size, room);
    return admission == admission_e::admitted;
}

amm_clock_fn amm_set_clock(amm_clock_fn fn) { return clock_source.exchange(fn != nullptr ? fn : monotonic_clock); }

const std::unordered_map<std::string, model_manage_task_type_e>& amm_task_type_map(void) { return task_type_map; }

bool amm_is_single_name(const std::string& name) {
    return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool amm_is_card_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

nlohmann::json amm_get_config(const nlohmann::json& json, const std::string& key, const nlohmann::json& def) {
    return pp_get_config(json, key, def);
}

void amm_print_model_manage(const model_manage_t& task) {
    AI_LOGD("--------model_manage(%d)--------", task.task_id);
    AI_LOGD("cur_sta:          %d", task.cur_sta);
    AI_LOGD("task_id:          %d", task.task_id);
    AI_LOGD("task_type:        %d", task.task_type);
    AI_LOGD("load_type:        %d", task.load_type);
    AI_LOGD("version:          '%s'", task.version.c_str());
    AI_LOGD("file_name:        '%s'", task.file_name.c_str());
    AI_LOGD("tmp_file_path:    '%s'", task.tmp_file_path.c_str());
    AI_LOGD("local_file_path:  '%s'", task.local_file_path.c_str());
    AI_LOGD("password:         '%s'", "******");
    AI_LOGD("md5_sign:         '%s'", task.md5_sign);
    AI_LOGD("file_size:        %lld Byte", static_cast<long long>(task.file_size));
    AI_LOGD("cur_write_size:   %lld Byte", static_cast<long long>(task.cur_write_size));
    AI_LOGD("time:             %ld s", static_cast<long>(task.time.tv_sec));
    AI_LOGD("fp:               0x%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(task.fp)));
    AI_LOGD("pkg_seq:          %05d", task.pkg_seq);
    AI_LOGD("--------------end--------------");
}

int amm_negotiate_handle(uint8_t cmd_type, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                         uint32_t* out_size) {
    if (data == nullptr || out == nullptr || out_size == nullptr) {
        AI_LOGE("input is NULL");
        return -1;
    }
    if (cmd_type != CMD_NEGOTIATE) {
        AI_LOGE("cmd(%d) is not CMD_NEGOTIATE(%d)", cmd_type, CMD_NEGOTIATE);
        return -1;
    }
    if (n < kMinNegotiateLen) {
        AI_LOGE("data len(%d) is < 1 + 1 + 3 + 32 + 8 is invalid", n);
        return -1;
    }
    if (g_model_manage_is_running.load() == 0) {
        AI_LOGE("model manage is not running");
        return -1;
    }
    model_manage_t task;
    task.time = now_ts();
    task.task_type = data[0];
    task.load_type = data[1];
    if (task.task_type != TASK_ML_PLATE && task.task_type != TASK_MODEL_PUBLIC &&
        task.task_type != TASK_MODEL_PRIVATE) {
        AI_LOGE("unsupported task_type(%d)", task.task_type);
        return -1;
    }
    if (task.load_type > TF_CAED_BI) {
        AI_LOGE("unsupported load_type(%d)", task.load_type);
        return -1;
    }

    // The three texts must end within the bytes that leave room for the MD5
    // and the size.
    const uint32_t text_limit = n - 40;
    uint32_t pos = 2;
    std::string name;
    if (!read_text(data, text_limit, &pos, &task.version) || !read_text(data, text_limit, &pos, &name) ||
        !read_text(data, text_limit, &pos, &task.password)) {
        AI_LOGE("the input data len(%d) holds an unterminated text, Please check the protocol data!", n);
        return -1;
    }
    size_t md5_len = 0;
    while (md5_len < 32 && data[pos + md5_len] != 0) ++md5_len;
    std::memcpy(task.md5_sign, data + pos, md5_len);
    pos += 32;
    const uint64_t size = get_u64(data + pos);
    pos += 8;
    if (pos != n) {
        AI_LOGE("the input data len(%d) != parse(%d), Please check the protocol data!", n, pos);
        return -1;
    }
    if (task.password.size() > kMaxPassword) {
        AI_LOGE("password longer than %zu characters is invalid", kMaxPassword);
        return -1;
    }
    if (task.task_type == TASK_ML_PLATE) {
        const bool card = task.load_type == TF_CAED || task.load_type == TF_CAED_BI;
        if (card && !amm_is_card_name(name)) {
            AI_LOGE("file name(%s) is not a card file name", name.c_str());
            return -1;
        }
        if (task.load_type == ON_LINE && !amm_is_single_name(name)) {
            AI_LOGE("file name(%s) is not a plain file name", name.c_str());
            return -1;
        }
    }
    task.file_name = name;

    uint8_t* answer = answer_alloc(kNegotiateAnswerLen);
    if (answer == nullptr) {
        AI_LOGE("calloc is error");
        return -1;
    }
    answer[0] = CMD_NEGOTIATE;
    put_u16(answer + 3, task_id);
    // A package sent over the link is recorded in configs.json under its
    // name and password: texts that file cannot hold are refused now, like
    // a package that cannot be served, before anything is sent.
    if (task.task_type == TASK_ML_PLATE && task.load_type == ON_LINE &&
        (!AIConfig::canHoldText(name) || !AIConfig::canHoldText(task.password))) {
        AI_LOGE("file name or password is not UTF-8: configs.json cannot hold it");
        return answer_refused(answer, task_id, out, out_size);
    }

    uint8_t sta = 0;
    if (task.task_type != TASK_ML_PLATE) {
        AI_LOGW("Task(%d) not supported", task.task_type);
    } else if (task.load_type == BUILT_IN) {
        sta = 1;
    } else if (task.load_type == TF_CAED || task.load_type == TF_CAED_BI) {
        task.file_name = "/mnt/" + name;
        sta = 1;
    } else {
        task.local_file_path = std::string(AMM_ML_MODEL_DIR) + "/" + name;
        std::error_code ec;
        if (fs::exists(task.local_file_path, ec)) {
            AI_LOGD("local file is exist, comparison md5 val...");
            if (aso_is_package_md5_in_force(task.md5_sign)) {
                AI_LOGD("local file md5 val stay the same, no transmission is required.");
                sta = 1;
            } else {
                AI_LOGD("local file md5 val inconformity, transmission is required.");
            }
        }
    }
    // Only a plate package sent over the link is received into a file; the
    // file is made when its first piece arrives.
    const bool receives = task.task_type == TASK_ML_PLATE && task.load_type == ON_LINE && sta == 0;
    // The size of a package to receive is checked against the largest
    // package when room is made for it (so a size beyond any file is
    // answered as refused too); for the other tasks it is only recorded.
    if (!receives && size > static_cast<uint64_t>(INT64_MAX)) {
        AI_LOGE("package size(%llu) is invalid", static_cast<unsigned long long>(size));
        std::free(answer);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(map_lock);
        int64_t room = 0;
        const admission_e admission = admit_locked(true, receives, size, &room);
        if (admission != admission_e::admitted) {
            log_refusal(admission, size, room);
            return answer_refused(answer, task_id, out, out_size);
        }
        task.file_size = static_cast<int64_t>(size);
        task.task_id = g_id_manage.acquire();
        if (task.task_id == 0) {
            // 0 is the worker's exit marker: no task may carry it.
            AI_LOGE("no task id is free");
            std::free(answer);
            return -1;
        }
        AI_LOGI("generate task ID: %d", task.task_id);
        if (receives) {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ".%05d", task.task_id);
            task.tmp_file_path = std::string(AMM_DOWNLOAD_DIR) + "/" + name + suffix;
        }
        // The id was free, so no task holds it.
        g_model_manage_map.emplace(task.task_id, task);
    }
    put_u16(answer + 1, task.task_id);
    answer[5] = sta;
    amm_print_model_manage(task);
    AI_LOGI("ack cmd_type(%d) Task_id(%d) ST_Task_id(%d) sta(%d)", answer[0], task.task_id, task_id, sta);
    *out = answer;
    *out_size = kNegotiateAnswerLen;
    return 0;
}

int amm_transmission_handle(uint8_t cmd_type, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                            uint32_t* out_size) {
    if (data == nullptr || out == nullptr || out_size == nullptr) {
        AI_LOGE("taskID[%d]> input is NULL", task_id);
        return -1;
    }
    if (cmd_type != CMD_TRANMISSION) {
        AI_LOGE("taskID[%d]> cmd(%d) is not CMD_TRANMISSION(%d)", task_id, cmd_type, CMD_TRANMISSION);
        return -1;
    }
    std::lock_guard<std::mutex> lock(map_lock);
    auto it = g_model_manage_map.find(task_id);
    if (it == g_model_manage_map.end()) {
        AI_LOGE("task_id(%d) nonexistent", task_id);
        return -1;
    }
    if (n < 3) {
        AI_LOGE("taskID[%d]> data len(%d) is <= 2 is invalid", task_id, n);
        return -1;
    }
    model_manage_t& task = it->second;
    uint8_t* answer = answer_alloc(kTransmissionAnswerLen);
    if (answer == nullptr) {
        AI_LOGE("taskID[%d]> calloc is error", task_id);
        return -1;
    }
    answer[0] = CMD_TRANMISSION;
    put_u16(answer + 1, task_id);
    put_u16(answer + 3, task.pkg_seq);
    const uint16_t seq = get_u16(data);
    const uint32_t len = n - 2;
    // After serial 65535 no serial is the next one.
    if (task.pkg_seq == 0xFFFF || seq != static_cast<uint16_t>(task.pkg_seq + 1)) {
        AI_LOGW("taskID[%d]> The serial numbers of the changed bags are not consecutive: %d(exp) -> %d(recv)", task_id,
                (task.pkg_seq + 1) & 0xFFFF, seq);
    } else {
        if (task.fp == nullptr && task.tmp_file_path.empty()) {
            AI_LOGE("taskID[%d]> fp is null!", task_id);
            std::free(answer);
            return -1;
        }
        if (task.cur_write_size + len > task.file_size) {
            AI_LOGE("taskID[%d]> piece of %u bytes runs past the package size(%lld)", task_id, len,
                    static_cast<long long>(task.file_size));
            std::free(answer);
            return -1;
        }
        if (task.fp == nullptr) {
            // The first piece: the temporary file is made now, so a task
            // that never sends holds no descriptor.
            task.fp = std::fopen(task.tmp_file_path.c_str(), "wb");
            if (task.fp == nullptr) {
                AI_LOGE("fopen file(%s) is error: %s", task.tmp_file_path.c_str(), std::strerror(errno));
                end_task_locked(task_id);
                std::free(answer);
                return -1;
            }
        }
        const size_t written = std::fwrite(data + 2, 1, len, task.fp);
        if (written != len) {
            AI_LOGE("taskID[%d]> write_size(%d) != input data size(%d)", task_id, static_cast<int>(written), len);
            std::free(answer);
            return -1;
        }
        task.cur_write_size += len;
        task.pkg_seq = static_cast<uint16_t>(task.pkg_seq + 1);
        put_u16(answer + 3, task.pkg_seq);
        task.cur_sta = 1;
        task.time = now_ts();
    }
    std::fprintf(stderr,
                 "\33[0;34m[AI-VERBOSE][%s][%s][%d] taskID[%d]> recv: seq(%d) datalen(%d) ack: sqe(%d)\33[0m\n",
                 "ai_model_manage", "amm_transmission_handle", 398, task_id, seq, len, task.pkg_seq);
    *out = answer;
    *out_size = kTransmissionAnswerLen;
    return 0;
}

int amm_stop_handle(uint8_t cmd_type, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                    uint32_t* out_size) {
    std::lock_guard<std::mutex> lock(map_lock);
    auto it = g_model_manage_map.find(task_id);
    if (it == g_model_manage_map.end()) {
        AI_LOGE("task_id(%d) nonexistent", task_id);
        return -1;
    }
    if (data == nullptr || out == nullptr || out_size == nullptr) {
        AI_LOGE("taskID[%d]> input is NULL", task_id);
        end_task_locked(task_id);
        return -1;
    }
    if (cmd_type != CMD_STOP) {
        AI_LOGE("taskID[%d]> cmd(%d) is not CMD_STOP(%d)", task_id, cmd_type, CMD_STOP);
        end_task_locked(task_id);
        return -1;
    }
    if (n < 1) {
        AI_LOGE("taskID[%d]> data len(%d) is < 1 is invalid", task_id, n);
        end_task_locked(task_id);
        return -1;
    }
    if (data[0] == kStopCancel) {
        uint8_t* answer = answer_alloc(kStopAnswerLen);
        if (answer == nullptr) {
            AI_LOGE("taskID[%d]> calloc is error", task_id);
            end_task_locked(task_id);
            return -1;
        }
        answer[0] = CMD_STOP;
        put_u16(answer + 1, task_id);
        answer[3] = AMM_ST_CANCELLED;
        end_task_locked(task_id);
        *out = answer;
        *out_size = kStopAnswerLen;
        return 0;
    }
    model_manage_t& task = it->second;
    if (task.cur_sta == 1) task.cur_sta = 2;
    g_model_manage_queue.push(task);
    ++g_worker_tasks;
    g_model_manage_map.erase(it);
    AI_LOGD("queue.push, map.erase(%d)", task_id);
    return 1;
}

void model_manage_init(void) {
    if (g_model_manage_is_running.load() != 0) {
        AI_LOGW("model manage has been inited!");
        return;
    }
    // The directories exist before the first negotiation can be answered: a
    // task that arrives before the worker has run must find its download
    // directory.
    make_dirs();
    g_model_manage_is_running = 1;
    model_manage_thread_id = std::thread(thread_model_manage);
    model_manage_monitor_thread_id = std::thread(thread_model_manage_monitor);
    AI_LOGI("model manage init done!");
}

void model_manage_deinit(void) {
    if (g_model_manage_is_running.load() != 0) {
        {
            std::lock_guard<std::mutex> lock(monitor_sleep_lock);
            g_model_manage_is_running = 0;
        }
        monitor_sleep_cv.notify_all();
        g_model_manage_queue.push(model_manage_t{});
        if (model_manage_thread_id.joinable()) model_manage_thread_id.join();
        if (model_manage_monitor_thread_id.joinable()) model_manage_monitor_thread_id.join();
    }
    AI_LOGI("model manage deinit done!");
}
