// Model management: the task protocol of the model-package command (0xF1 on
// TCP 37256), its task table, worker and monitor threads.
//
// A client negotiates a task and gets a task id, sends the package in
// numbered pieces into a temporary file, and stops: a cancel ends the task,
// a finish hands a copy of it to the worker, which installs the package
// (ai/ai_system_op.h) and answers {2, task id, status} on TCP 37256.
// The file is made by the first piece; a task that gets nothing for 60 s is
// dropped; at most eight tasks live at once; a negotiation that cannot be
// served is answered as refused (docs/model_packages.md).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

enum model_manage_task_type_e : int32_t {
    TASK_ML_PLATE = 0,  // the licence-plate package, the only task served
    TASK_MODEL_PUBLIC = 1,
    TASK_MODEL_PRIVATE = 2,
    TASK_MAX = 3,
};

// Operations of the command (its first data byte).
enum model_manage_cmd_type_e : uint8_t {
    CMD_NEGOTIATE = 0,
    CMD_TRANMISSION = 1,
    CMD_STOP = 2,
};

// Worker answer statuses.
enum model_manage_status_e : uint8_t {
    AMM_ST_MD5_OK = 0,      // interim: MD5 checked, installing
    AMM_ST_MD5_ERROR = 1,   // MD5 mismatch
    AMM_ST_DONE = 2,        // installed and in use; also an unserved task type
    AMM_ST_PKG_ERROR = 3,   // not readable, not unpackable or its configuration not parsed
    AMM_ST_NO_TF_FILE = 4,  // the SD-card package file is missing
    AMM_ST_CANCELLED = 5,   // immediate answer to a cancel
};

// One task. Copying copies every field, fp included; the file is closed once,
// by whoever ends the task.
struct model_manage_t {
    int32_t cur_sta = 0;  // 0 registered, 1 receiving, 2 finished while receiving
    uint16_t task_id = 0;  // 0 is never a task: it is the worker's exit marker
    int32_t task_type = 0;  // model_manage_task_type_e
    int32_t load_type = 0;  // model_manage_load_type_e (ai/ai.h)
    std::string version;
    std::string file_name;  // "/mnt/" + name for the SD-card load types
    std::string tmp_file_path;
    std::string local_file_path;
    std::string password;
    char md5_sign[33]{};
    int64_t file_size = 0;
    int64_t cur_write_size = 0;
    struct timespec time {};  // monotonic: negotiation or last accepted piece
    FILE* fp = nullptr;
    uint16_t pkg_seq = 0;  // serial of the last accepted piece
};

// Directories of the packages.
inline constexpr const char* AMM_ML_MODEL_DIR = "/app/models/ML_Model";
inline constexpr const char* AMM_ML_PLATE_DIR = "/run/ai/ml_plate";
inline constexpr const char* AMM_DOWNLOAD_DIR = "/run/ai/download_tmp";

// Handlers of the three operations: (cmd_type, task id, body, body length,
// out answer, out answer length). 0 with an answer (malloc'd; the caller
// sends and frees it), -1 refused (no answer), 1 (stop) task handed to the
// worker, which answers later.
int amm_negotiate_handle(uint8_t cmd_type, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                         uint32_t* out_size);
int amm_transmission_handle(uint8_t cmd_type, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                            uint32_t* out_size);
int amm_stop_handle(uint8_t cmd_type, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                    uint32_t* out_size);

// Start and stop the worker and monitor threads (the AI main thread calls
// them at the end of its set-up and at its end).
void model_manage_init(void);
void model_manage_deinit(void);

// Room in the download folder for `size` bytes that a task the worker holds
// is about to put there (an SD-card package's archive): the checks a
// negotiation of an upload passes (no larger than the largest package, and
// the folder's free space less what the live tasks may still write, idle
// tasks giving way). False, logged as a refused negotiation is, when there
// is none.
bool amm_download_room(uint64_t size);

// Logs the task at DEBUG, one line per field; the password shows as "******".
void amm_print_model_manage(const model_manage_t& task);

// json[key], or def when json is null, not an object, lacks the key or holds
// the empty text.
nlohmann::json amm_get_config(const nlohmann::json& json, const std::string& key, const nlohmann::json& def);

// A name placed under the download and kept-package folders: one path
// component (no '/', not "." or "..", 1 to 255 bytes).
bool amm_is_single_name(const std::string& name);
// A card file name read under "/mnt/": folders allowed, but no ".."
// component, no leading '/', not empty.
bool amm_is_card_name(const std::string& name);

// "TASK_ML_PLATE" 0, "TASK_MODEL_PUBLIC" 1, "TASK_MODEL_PRIVATE" 2, "TASK_MAX" 3.
const std::unordered_map<std::string, model_manage_task_type_e>& amm_task_type_map(void);

// The clock the task times and the monitor's 60 s stall are measured on: the
// monotonic clock unless a test installs its own (null restores it).
// Returns the previous source.
typedef void (*amm_clock_fn)(struct timespec* ts);
amm_clock_fn amm_set_clock(amm_clock_fn fn);
