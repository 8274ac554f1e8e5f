// Installation of a model-management task's package (see ai_model_install.h):
// where the package comes from per load type, the SD-card package reader,
// the MD5 check, unpacking beside the package in use, the swap under the
// model lock, keeping the package, and the configuration written back.
//
// No step runs a shell: files are copied, removed and renamed through the
// file system, and only the archive operations run outside programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_configs.h"
#include "ai/ai_model_install.h"
#include "ai/ai_model_manage.h"
#include "ai/ai_port.h"
#include "ai/ai_process.h"
#include "ai/ai_system_op.h"
#include "ai/img_opencv_process.h"
#include "ai/plate_processes.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log.h"
#include "misc/file/file_replace.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderLen = 8192;
constexpr uint8_t kCmdModelManage = 0xF1;
constexpr const char* kBuiltInFont = "/run/ai/configs/platech.ttf";
constexpr const char* kBuiltInPlateRec = "/run/ai/models/plate_rec_color_no_cal_npu.om";
// The new package is unpacked here and swapped with the one in use; the one
// it replaced waits in kOldDir until the new one is known to work.
constexpr const char* kNewDir = "/run/ai/ml_plate.new";
constexpr const char* kOldDir = "/run/ai/ml_plate.old";
// The kept package is copied here first and renamed into place once the
// new package is in use. Its name is the module's own: no package takes it.
constexpr const char* kKeepTmp = "/app/models/ML_Model/.incoming";
constexpr const char* kKeepTmpName = ".incoming";

// pkg_md5 of the AI state: written here, read by the negotiation on the
// link's thread.
std::mutex g_pkg_md5_lock;

enum read_result { kReadOk = 0, kReadFailed = -1, kReadMissing = -2 };

void remove_tree(const char* path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Copies src from byte offset on into a new dst, flushed to disk. False (dst
// removed) on any failure.
bool copy_file_synced(const std::string& src, off_t offset, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = ::lseek(in, offset, SEEK_SET) == offset;
    std::vector<char> buf(64 * 1024);
    while (ok) {
        const ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < r;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) {
        std::error_code ec;
        fs::remove(dst, ec);
    }
    return ok;
}

void send_interim(uint16_t task_id) {
    const uint8_t answer[4] = {CMD_STOP, static_cast<uint8_t>(task_id & 0xFF), static_cast<uint8_t>(task_id >> 8),
                               AMM_ST_MD5_OK};
    long_tcp_server_ack_protocol(0, kCmdModelManage, answer, sizeof answer);
}

bool json_to_size(const nlohmann::json& v, int64_t* out) {
    if (v.is_number_integer()) {
        *out = v.get<int64_t>();
    } else if (v.is_number_unsigned()) {
        *out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_float()) {
        *out = static_cast<int64_t>(v.get<double>());
    } else {
        return false;
    }
    return true;
}

// Reads the SD-card package task.file_name: its JSON header fills the task's
// version, file name, MD5 and size, and the archive after the header goes
// into the task's temporary file.
int amm_get_tf_pkg_info_and_file(model_manage_t& task) {
    std::error_code ec;
    if (!fs::exists(task.file_name, ec)) {
        AI_LOGE("load file[%s] from TF card is not find", task.file_name.c_str());
        return kReadMissing;
    }
    std::ifstream in(task.file_name, std::ios::binary);
    if (!in.is_open()) {
        AI_LOGE("pkg_file file(%s) load fail", task.file_name.c_str());
        return kReadFailed;
    }
    std::string header(kHeaderLen, '\0');
    in.read(header.data(), static_cast<std::streamsize>(kHeaderLen));
    header.resize(static_cast<size_t>(in.gcount()));
    const size_t end = header.find('\0');
    if (end != std::string::npos) header.resize(end);
    const nlohmann::json config = nlohmann::json::parse(header, nullptr, false);
    if (config.is_discarded() || config.is_null()) {
        AI_LOGE("config json is null");
        return kReadFailed;
    }
    const std::string shown = config.is_object() || config.is_array()
                                  ? config.flatten().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                  : config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    AI_LOGD("get tf pkg config: %s", shown.c_str());

    const nlohmann::json type = amm_get_config(config, "pkg_type", "MAX");
    if (!type.is_string()) return kReadFailed;
    const auto& types = amm_task_type_map();
    const auto found = types.find("TASK_" + type.get<std::string>());
    const int given = found == types.end() ? -1 : found->second;
    if (given != task.task_type) {
        AI_LOGW("The specified file type does not match, expect(%d) Given(%d)", task.task_type, given);
        return kReadFailed;
    }
    const nlohmann::json version = amm_get_config(config, "pkg_version", nullptr);
    const nlohmann::json file = amm_get_config(config, "pkg_file", nullptr);
    const nlohmann::json md5 = amm_get_config(config, "pkg_md5", nullptr);
    const nlohmann::json size = amm_get_config(config, "pkg_size", nullptr);
    int64_t file_size = 0;
    if (!version.is_string() || !file.is_string() || !md5.is_string() || !json_to_size(size, &file_size)) {
        AI_LOGE("tf pkg config is incomplete");
        return kReadFailed;
    }
    const std::string name = file.get<std::string>();
    if (!amm_is_single_name(name)) {
        AI_LOGE("pkg_file(%s) is not a plain file name", name.c_str());
        return kReadFailed;
    }
    task.version = version.get<std::string>();
    const std::string card_path = task.file_name;
    task.file_name = name;
    std::memset(task.md5_sign, 0, sizeof task.md5_sign);
    std::strncpy(task.md5_sign, md5.get<std::string>().c_str(), sizeof task.md5_sign - 1);
    task.file_size = file_size;

    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%05d", task.task_id);
    task.tmp_file_path = std::string(AMM_DOWNLOAD_DIR) + "/" + name + suffix;
    in.close();
    // The archive goes into the RAM-backed download folder: it must pass the
    // checks of an upload of its size first, so a card file larger than the
    // room there is refused before anything is copied.
    const uintmax_t card_size = fs::file_size(card_path, ec);
    if (ec) {
        AI_LOGE("pkg_file file(%s) load fail", card_path.c_str());
        return kReadFailed;
    }
    if (!amm_download_room(card_size > kHeaderLen ? card_size - kHeaderLen : 0)) return kReadFailed;
    if (!copy_file_synced(card_path, static_cast<off_t>(kHeaderLen), task.tmp_file_path)) {
        AI_LOGE("tmp_file file(%s) load fail", task.tmp_file_path.c_str());
        return kReadFailed;
    }
    return kReadOk;
}

// Reads the configuration of the package in AMM_ML_PLATE_DIR again, so
// that its keys are in force once more; the paths are not needed.
void reload_package_keys() {
    char font[PP_PATH_LEN]{};
    char model[PP_PATH_LEN]{};
    const int ret = pp_ml_analysis_json_config(font, model);
    if (ret != 0) AI_LOGE("keys of the package in %s not read again: %d", AMM_ML_PLATE_DIR, ret);
}

// Puts the unpacked package in kNewDir in use: swaps it with the one in
// use, reads its configuration (which loads its keys) and loads its
// recognition model as model 5, so a package whose model is missing or no
// model is known now, not at the next start. On failure everything goes
// back: the folder, model 5's path and, when a package was in force, its
// keys; the caller loads model 5 again. Caller holds the model lock with
// model 5 unloaded.
bool swap_in_new_package(ai_model_info_t* plate_rec, char* font_path, char* model_path) {
    std::error_code ec;
    remove_tree(kOldDir);
    const bool had_old = fs::exists(AMM_ML_PLATE_DIR, ec);
    if (had_old) {
        fs::rename(AMM_ML_PLATE_DIR, kOldDir, ec);
        if (ec) {
            AI_LOGE("rename %s failed: %s", AMM_ML_PLATE_DIR, ec.message().c_str());
            return false;
        }
    }
    fs::rename(kNewDir, AMM_ML_PLATE_DIR, ec);
    bool keys_read = false;
    if (ec) {
        AI_LOGE("rename %s failed: %s", kNewDir, ec.message().c_str());
    } else {
        const int ret = pp_ml_analysis_json_config(font_path, model_path);
        if (ret == 0) {
            keys_read = true;
            char previous[sizeof plate_rec->model_path];
            std::memcpy(previous, plate_rec->model_path, sizeof previous);
            std::snprintf(plate_rec->model_path, sizeof plate_rec->model_path, "%s", model_path);
            const int32_t loaded = ap_init_models(plate_rec, 1);
            if (loaded == 0) {
                remove_tree(kOldDir);
                return true;
            }
            AI_LOGE("package model %s does not load: %d", model_path, loaded);
            std::memcpy(plate_rec->model_path, previous, sizeof previous);
        } else {
            AI_LOGE("pp_ml_analysis_json_config is error:%d", ret);
        }
        remove_tree(kNewDir);
        fs::rename(AMM_ML_PLATE_DIR, kNewDir, ec);
    }
    if (had_old) {
        fs::rename(kOldDir, AMM_ML_PLATE_DIR, ec);
        if (ec) AI_LOGE("restore %s failed: %s", AMM_ML_PLATE_DIR, ec.message().c_str());
    }
    if (keys_read && get_ai_info()->load_type.load() != BUILT_IN) reload_package_keys();
    return false;
}

// The kept package: the prepared copy renamed to its place, every other
// entry of the folder removed.
void keep_package(const std::string& local_file_path) {
    std::error_code ec;
    fs::rename(kKeepTmp, local_file_path, ec);
    if (ec) {
        AI_LOGE("keep %s failed: %s", local_file_path.c_str(), ec.message().c_str());
        return;
    }
    std::vector<fs::path> others;
    for (const auto& entry : fs::directory_iterator(AMM_ML_MODEL_DIR, ec)) {
        if (entry.path() != fs::path(local_file_path)) others.push_back(entry.path());
    }
    for (const fs::path& other : others) {
        std::error_code rm;
        fs::remove_all(other, rm);
    }
    sync_parent_dir(local_file_path);
}

void copy_field(char* dst, size_t size, const std::string& value) {
    std::memset(dst, 0, size);
    std::strncpy(dst, value.c_str(), size - 1);
}

// What a package to install is refused for before anything is unpacked:
// the name the module uses for its own copy, and values the next start
// would read back cut (configs.json's path and password go into the AI
// state's fixed fields).
bool package_names_fit(const model_manage_t& task, const ai_info_t& ai) {
    if (fs::path(task.local_file_path).filename() == kKeepTmpName) {
        AI_LOGE("package name(%s) is the module's own", task.file_name.c_str());
        return false;
    }
    if (task.load_type == TF_CAED) return true;  // nothing is kept or recorded
    if (task.local_file_path.size() >= sizeof ai.path_7z) {
        AI_LOGE("package path(%s) is longer than %zu bytes", task.local_file_path.c_str(), sizeof ai.path_7z - 1);
        return false;
    }
    if (task.password.size() >= sizeof ai.passwd_7z) {
        AI_LOGE("package password is longer than %zu characters", sizeof ai.passwd_7z - 1);
        return false;
    }
    return true;
}

void remove_contents(const char* dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry.path());
    for (const fs::path& entry : entries) fs::remove_all(entry, ec);
}

}  // namespace

int aso_install_model_package(const model_manage_t& orig) {
    if (orig.task_type != TASK_ML_PLATE) {
        AI_LOGW("Task(%d) not supported", orig.task_type);
        return AMM_ST_DONE;
    }
    model_manage_t task = orig;
    // The temporary file an SD-card package is copied into belongs to this
    // copy of the task: it goes on every ending (the worker removes a
    // transmitted one).
    struct tmp_remover {
        const model_manage_t& t;
        ~tmp_remover() {
            std::error_code ec;
            if (t.load_type != ON_LINE && !t.tmp_file_path.empty()) fs::remove(t.tmp_file_path, ec);
        }
    } remove_tmp{task};
    ai_info_t* ai = get_ai_info();
    ai_model_info_t* plate_rec = &ai->model_info[PLATE_REC];
    char font_path[PP_PATH_LEN]{};
    char model_path[PP_PATH_LEN]{};

    if (task.load_type == BUILT_IN) {
        ai->model_lock.wait();
        ap_deinit_models(plate_rec, 1);
        std::snprintf(font_path, sizeof font_path, "%s", kBuiltInFont);
        std::snprintf(model_path, sizeof model_path, "%s", kBuiltInPlateRec);
    } else {
        std::string package;
        bool keep = false;
        if (task.load_type == TF_CAED || task.load_type == TF_CAED_BI) {
            const int r = amm_get_tf_pkg_info_and_file(task);
            if (r != kReadOk) {
                if (r == kReadMissing) return AMM_ST_NO_TF_FILE;
                AI_LOGE("amm_get_tf_pkg_info_and_file is error");
                return AMM_ST_PKG_ERROR;
            }
            if (aso_read_models_key(&task.password) != 0) {
                AI_LOGE("models key %s missing or empty: no archive password", ASO_MODELS_KEY_FILE);
                return AMM_ST_PKG_ERROR;
            }
            task.local_file_path = std::string(AMM_ML_MODEL_DIR) + "/" + task.file_name;
            keep = task.load_type == TF_CAED_BI;
        } else {
            keep = task.cur_sta != 0;
        }
        if (!package_names_fit(task, *ai)) return AMM_ST_PKG_ERROR;
        const bool transmitted = !(task.load_type == ON_LINE && task.cur_sta == 0);
        if (transmitted) {
            const int r = aso_compare_md5(task.tmp_file_path.c_str(), task.md5_sign);
            if (r != 0) {
                AI_LOGE("aso_compare_md5 is error:%d", r);
                return AMM_ST_MD5_ERROR;
            }
            package = task.tmp_file_path;
            send_interim(task.task_id);
        } else {
            // Nothing was sent: the kept package is installed again, once it
            // is known to be the one the client named.
            package = task.local_file_path;
            std::error_code ec;
            if (!fs::exists(package, ec)) {
                AI_LOGE("kept package %s is missing", package.c_str());
                return AMM_ST_PKG_ERROR;
            }
            const int r = aso_compare_md5(package.c_str(), task.md5_sign);
            if (r != 0) {
                AI_LOGE("aso_compare_md5 is error:%d", r);
                return AMM_ST_MD5_ERROR;
            }
        }

        remove_tree(kNewDir);
        std::error_code ec;
        fs::create_directories(kNewDir, ec);
        const int unpack =
            aso_decompression_checked(package.c_str(), kNewDir, task.password.c_str(), ASO_PACKAGE_MAX_UNPACKED);
        if (unpack != 0) {
            AI_LOGE("aso_decompression_use_shell_7z is error:%d", unpack);
            remove_tree(kNewDir);
            return AMM_ST_PKG_ERROR;
        }
        if (keep && !copy_file_synced(package, 0, kKeepTmp)) {
            AI_LOGE("copy %s to %s failed", package.c_str(), kKeepTmp);
            remove_tree(kNewDir);
            return AMM_ST_PKG_ERROR;
        }

        ai->model_lock.wait();
        ap_deinit_models(plate_rec, 1);
        if (!swap_in_new_package(plate_rec, font_path, model_path)) {
            if (keep) fs::remove(kKeepTmp, ec);
            remove_tree(kNewDir);
            ap_init_models(plate_rec, 1);
            ai->model_lock.post();
            return AMM_ST_PKG_ERROR;
        }
        if (keep) keep_package(task.local_file_path);
    }

    // Activate, still under the model lock.
    copy_field(ai->ttf_path, sizeof ai->ttf_path, font_path);
    copy_field(plate_rec->model_path, sizeof plate_rec->model_path, model_path);
    iop_reload_freetype(font_path);
    if (task.load_type == BUILT_IN) ap_init_models(plate_rec, 1);  // a package's model is loaded already
    char region[2]{};
    apt_get_cur_local(region);
    ai->plate_model_geo_codes[0] = region[0];
    ai->plate_model_geo_codes[1] = region[1];
    ai->plate_model_geo_codes[2] = '\0';
    ai->load_type = static_cast<model_manage_load_type_e>(task.load_type);
    ai->model_lock.post();

    if (task.load_type == TF_CAED) return AMM_ST_DONE;

    ai_config.updateConfig("/model_info/model/5/model_path", std::string(model_path));
    ai_config.updateConfig("/plate_info/load_type", "BUILT_IN");
    if (task.load_type != BUILT_IN) {
        ai_config.updateConfig("/plate_info/load_type", "ON_LINE");
        {
            std::lock_guard<std::mutex> lock(g_pkg_md5_lock);
            copy_field(ai->pkg_md5, sizeof ai->pkg_md5, task.md5_sign);
        }
        ai_config.updateConfig("/plate_info/pkg_md5", std::string(task.md5_sign));
        copy_field(ai->path_7z, sizeof ai->path_7z, task.local_file_path);
        ai_config.updateConfig("/plate_info/path_7z", task.local_file_path);
        copy_field(ai->passwd_7z, sizeof ai->passwd_7z, task.password);
        ai_config.updateConfig("/plate_info/passwd_7z", task.password);
    }
    ai_config.updateConfig("/plate_info/plate_model_geo_codes", std::string(ai->plate_model_geo_codes));
    ai_config.updateConfig("/plate_info/ttf_path", std::string(font_path));
    if (ai_config.saveConfig() != 0) AI_LOGE("save configs failed");
    return AMM_ST_DONE;
}

bool aso_is_package_md5_in_force(const char* md5) {
    std::lock_guard<std::mutex> lock(g_pkg_md5_lock);
    return std::strncmp(md5, get_ai_info()->pkg_md5, 32) == 0;
}

void aso_set_aside_kept_package(void) {
    ai_info_t* ai = get_ai_info();
    const std::string kept(ai->path_7z, strnlen(ai->path_7z, sizeof ai->path_7z));
    std::string fate = "missing";
    std::error_code ec;
    if (!kept.empty() && fs::is_regular_file(fs::symlink_status(kept, ec))) {
        const std::string aside = (fs::path(ASO_SET_ASIDE_DIR) / fs::path(kept).filename()).string();
        fs::remove_all(ASO_SET_ASIDE_DIR, ec);
        fs::create_directories(ASO_SET_ASIDE_DIR, ec);
        fs::rename(kept, aside, ec);
        if (ec) {
            fate = "not moved aside: " + ec.message();
        } else {
            sync_parent_dir(aside);
            sync_parent_dir(kept);
            fate = "set aside as " + aside;
        }
    }
    remove_contents(AMM_ML_PLATE_DIR);
    copy_field(ai->ttf_path, sizeof ai->ttf_path, kBuiltInFont);
    copy_field(ai->model_info[PLATE_REC].model_path, sizeof ai->model_info[PLATE_REC].model_path, kBuiltInPlateRec);
    ai->load_type = BUILT_IN;
    ai_config.updateConfig("/model_info/model/5/model_path", std::string(kBuiltInPlateRec));
    ai_config.updateConfig("/plate_info/load_type", "BUILT_IN");
    ai_config.updateConfig("/plate_info/ttf_path", std::string(kBuiltInFont));
    const bool saved = ai_config.saveConfig() == 0;
    AI_LOGE("kept plate package %s failed at start: %s; built-in plate model in use%s", kept.c_str(), fate.c_str(),
            saved ? "" : " (configs not saved)");
}
