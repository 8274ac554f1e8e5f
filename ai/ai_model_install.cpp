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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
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
// The second name the package in force gets while a new package of the
// same name takes its place; no package takes it either.
constexpr const char* kAside = "/app/models/ML_Model/.previous";
constexpr const char* kAsideName = ".previous";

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

std::atomic<aso_install_step_fn> g_step_hook{nullptr};

void install_step(const char* step) {
    if (const aso_install_step_fn hook = g_step_hook.load()) hook(step);
}

void copy_field(char* dst, size_t size, const std::string& value) {
    std::memset(dst, 0, size);
    std::strncpy(dst, value.c_str(), size - 1);
}

std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Puts the package unpacked in kNewDir in use in place of the one in
// AMM_ML_PLATE_DIR, under the model lock with model 5 unloaded: its
// configuration and keys are read, its recognition model is loaded as
// model 5 and its font as the overlay's, so a package whose files do not
// serve their roles is known now, not at the next start. Until commit()
// the destructor puts everything back: the folder, the keys of a package
// in force, model 5's path and the font (the caller loads model 5 again).
class package_swap {
public:
    explicit package_swap(ai_info_t* ai) : ai_(ai), rec_(&ai->model_info[PLATE_REC]) {
        std::memcpy(previous_model_, rec_->model_path, sizeof previous_model_);
    }
    ~package_swap() {
        if (!committed_) roll_back();
    }
    package_swap(const package_swap&) = delete;
    package_swap& operator=(const package_swap&) = delete;

    bool swap_in(char* font_path, char* model_path) {
        std::error_code ec;
        remove_tree(kOldDir);
        if (fs::exists(AMM_ML_PLATE_DIR, ec)) {
            fs::rename(AMM_ML_PLATE_DIR, kOldDir, ec);
            if (ec) {
                AI_LOGE("rename %s failed: %s", AMM_ML_PLATE_DIR, ec.message().c_str());
                return false;
            }
            moved_old_ = true;
        }
        fs::rename(kNewDir, AMM_ML_PLATE_DIR, ec);
        if (ec) {
            AI_LOGE("rename %s failed: %s", kNewDir, ec.message().c_str());
            return false;
        }
        placed_new_ = true;
        const int ret = pp_ml_analysis_json_config(font_path, model_path);
        if (ret != 0) {
            AI_LOGE("pp_ml_analysis_json_config is error:%d", ret);
            return false;
        }
        keys_read_ = true;
        std::snprintf(rec_->model_path, sizeof rec_->model_path, "%s", model_path);
        const int32_t loaded = ap_init_models(rec_, 1);
        if (loaded != 0) {
            AI_LOGE("package model %s does not load: %d", model_path, loaded);
            return false;
        }
        model_loaded_ = true;
        font_replaced_ = true;
        if (!iop_reload_freetype(font_path)) {
            AI_LOGE("package font %s does not load", font_path);
            return false;
        }
        return true;
    }

    // The new package stays in use; the one it replaced goes.
    void commit() {
        committed_ = true;
        remove_tree(kOldDir);
    }

private:
    void roll_back() {
        std::error_code ec;
        if (model_loaded_) ap_deinit_models(rec_, 1);
        std::memcpy(rec_->model_path, previous_model_, sizeof previous_model_);
        if (placed_new_) remove_tree(AMM_ML_PLATE_DIR);
        if (moved_old_) {
            fs::rename(kOldDir, AMM_ML_PLATE_DIR, ec);
            if (ec) AI_LOGE("restore %s failed: %s", AMM_ML_PLATE_DIR, ec.message().c_str());
        }
        remove_tree(kNewDir);
        if (keys_read_ && ai_->load_type.load() != BUILT_IN) reload_package_keys();
        if (font_replaced_) iop_reload_freetype(field_text(ai_->ttf_path, sizeof ai_->ttf_path));
    }

    ai_info_t* ai_;
    ai_model_info_t* rec_;
    char previous_model_[sizeof ai_model_info_t::model_path];
    bool moved_old_ = false;
    bool placed_new_ = false;
    bool keys_read_ = false;
    bool model_loaded_ = false;
    bool font_replaced_ = false;
    bool committed_ = false;
};

using settings_t = std::vector<std::pair<std::string, nlohmann::json>>;

// What an installation records in configs.json.
settings_t installed_settings(const model_manage_t& task, const std::string& font_path,
                              const std::string& model_path, const std::string& region) {
    settings_t s{{"/model_info/model/5/model_path", model_path}};
    if (task.load_type == BUILT_IN) {
        s.emplace_back("/plate_info/load_type", "BUILT_IN");
    } else {
        s.emplace_back("/plate_info/load_type", "ON_LINE");
        s.emplace_back("/plate_info/pkg_md5", std::string(task.md5_sign));
        s.emplace_back("/plate_info/path_7z", task.local_file_path);
        s.emplace_back("/plate_info/passwd_7z", task.password);
    }
    s.emplace_back("/plate_info/plate_model_geo_codes", region);
    s.emplace_back("/plate_info/ttf_path", font_path);
    return s;
}

// configs.json saved with the changes, as one whole-file replace.
bool save_settings(const settings_t& changes, const char* saving_step, const char* saved_step) {
    install_step(saving_step);
    if (ai_config.updateAndSaveConfig(changes) != 0) {
        AI_LOGE("save configs failed");
        return false;
    }
    install_step(saved_step);
    return true;
}

// Every entry of the kept-package folder but `keep` removed; the paths
// removed.
std::vector<fs::path> remove_packages_but(const std::string& keep) {
    const fs::path kept = fs::path(keep).lexically_normal();
    std::error_code ec;
    std::vector<fs::path> others;
    for (const auto& entry : fs::directory_iterator(AMM_ML_MODEL_DIR, ec)) {
        if (entry.path().lexically_normal() != kept) others.push_back(entry.path());
    }
    for (const fs::path& other : others) {
        std::error_code rm;
        fs::remove_all(other, rm);
    }
    if (!others.empty()) sync_parent_dir(others.front().string());
    return others;
}

// The package's name recorded: configs.json saved naming it, then every
// other package removed.
bool record_package(const std::string& local, const settings_t& settings) {
    if (!save_settings(settings, "saving", "saved")) return false;
    remove_packages_but(local);
    install_step("tidied");
    return true;
}

// The new package, copied to kKeepTmp, kept as local: put in place beside
// the package in force, then configs.json saved naming it, then the other
// removed, so that configs.json names a whole package at every moment and
// a power cut anywhere leaves one package in force. When the package in
// force has that very name, it first gets a second one, kAside, recorded in
// configs.json, which frees its name. False when configs.json could not be
// saved naming the new package: the package in force is kept and recorded
// as before (under kAside when it got there).
bool keep_and_record(const std::string& local, const settings_t& settings) {
    ai_info_t* ai = get_ai_info();
    std::error_code ec;
    // Whether the rename below would replace the file configs.json names.
    const fs::path in_force = fs::path(field_text(ai->path_7z, sizeof ai->path_7z)).lexically_normal();
    if (fs::path(local).lexically_normal() == in_force && fs::exists(local, ec)) {
        fs::remove(kAside, ec);
        if (::link(local.c_str(), kAside) != 0) {
            AI_LOGE("link %s to %s failed: %s", local.c_str(), kAside, std::strerror(errno));
            return false;
        }
        sync_parent_dir(kAside);
        install_step("aside");
        if (!save_settings({{"/plate_info/path_7z", std::string(kAside)}}, "aside saving", "aside saved")) {
            fs::remove(kAside, ec);
            return false;
        }
        copy_field(ai->path_7z, sizeof ai->path_7z, kAside);
    }
    fs::rename(kKeepTmp, local, ec);
    if (ec) {
        AI_LOGE("keep %s failed: %s", local.c_str(), ec.message().c_str());
        return false;
    }
    sync_parent_dir(local);
    install_step("placed");
    if (record_package(local, settings)) return true;
    fs::remove(local, ec);
    sync_parent_dir(local);
    return false;
}

// What a package to install is refused for before anything is unpacked:
// the names the module uses for its own files, and values the next start
// would read back cut (configs.json's path and password go into the AI
// state's fixed fields).
bool package_names_fit(const model_manage_t& task, const ai_info_t& ai) {
    const fs::path name = fs::path(task.local_file_path).filename();
    if (name == kKeepTmpName || name == kAsideName) {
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

// The region code in force, as configs.json records it.
std::string current_region() {
    char region[2]{};
    apt_get_cur_local(region);
    return std::string(region, strnlen(region, sizeof region));
}

}  // namespace

aso_install_step_fn aso_set_install_step_hook(aso_install_step_fn fn) { return g_step_hook.exchange(fn); }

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
    std::string region;

    if (task.load_type == BUILT_IN) {
        ai->model_lock.wait();
        ap_deinit_models(plate_rec, 1);
        std::snprintf(font_path, sizeof font_path, "%s", kBuiltInFont);
        std::snprintf(model_path, sizeof model_path, "%s", kBuiltInPlateRec);
        region = current_region();
        if (!save_settings(installed_settings(task, font_path, model_path, region), "saving", "saved")) {
            ap_init_models(plate_rec, 1);  // its path is still the one in force
            ai->model_lock.post();
            return AMM_ST_PKG_ERROR;
        }
        copy_field(plate_rec->model_path, sizeof plate_rec->model_path, model_path);
        iop_reload_freetype(font_path);
        ap_init_models(plate_rec, 1);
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
        if (keep) {
            if (!copy_file_synced(package, 0, kKeepTmp)) {
                AI_LOGE("copy %s to %s failed", package.c_str(), kKeepTmp);
                remove_tree(kNewDir);
                return AMM_ST_PKG_ERROR;
            }
            sync_parent_dir(kKeepTmp);
            install_step("copied");
        }

        ai->model_lock.wait();
        ap_deinit_models(plate_rec, 1);
        bool installed = false;
        {
            package_swap swap(ai);
            if (swap.swap_in(font_path, model_path)) {
                region = current_region();
                if (task.load_type == TF_CAED) {
                    installed = true;  // this run only: nothing kept or recorded
                } else {
                    const settings_t settings = installed_settings(task, font_path, model_path, region);
                    installed = keep ? keep_and_record(task.local_file_path, settings)
                                     : record_package(task.local_file_path, settings);
                }
            }
            if (installed) swap.commit();
        }
        if (!installed) {
            if (keep) fs::remove(kKeepTmp, ec);
            ap_init_models(plate_rec, 1);
            ai->model_lock.post();
            return AMM_ST_PKG_ERROR;
        }
    }

    // In force, still under the model lock.
    copy_field(ai->ttf_path, sizeof ai->ttf_path, font_path);
    copy_field(ai->plate_model_geo_codes, sizeof ai->plate_model_geo_codes, region);
    ai->load_type = static_cast<model_manage_load_type_e>(task.load_type);
    if (task.load_type == ON_LINE || task.load_type == TF_CAED_BI) {
        {
            std::lock_guard<std::mutex> lock(g_pkg_md5_lock);
            copy_field(ai->pkg_md5, sizeof ai->pkg_md5, task.md5_sign);
        }
        copy_field(ai->path_7z, sizeof ai->path_7z, task.local_file_path);
        copy_field(ai->passwd_7z, sizeof ai->passwd_7z, task.password);
    }
    ai->model_lock.post();
    return AMM_ST_DONE;
}

bool aso_is_package_md5_in_force(const char* md5) {
    std::lock_guard<std::mutex> lock(g_pkg_md5_lock);
    return std::strncmp(md5, get_ai_info()->pkg_md5, 32) == 0;
}

void aso_set_aside_kept_package(void) {
    ai_info_t* ai = get_ai_info();
    const std::string kept = field_text(ai->path_7z, sizeof ai->path_7z);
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
    const bool saved = ai_config.updateAndSaveConfig({{"/model_info/model/5/model_path", std::string(kBuiltInPlateRec)},
                                                      {"/plate_info/load_type", "BUILT_IN"},
                                                      {"/plate_info/ttf_path", std::string(kBuiltInFont)}}) == 0;
    AI_LOGE("kept plate package %s failed at start: %s; built-in plate model in use%s", kept.c_str(), fate.c_str(),
            saved ? "" : " (configs not saved)");
}

void aso_remove_unnamed_packages(void) {
    const ai_info_t* ai = get_ai_info();
    const std::string named = field_text(ai->path_7z, sizeof ai->path_7z);
    for (const fs::path& removed : remove_packages_but(named)) {
        AI_LOGW("%s removed: configs.json names %s", removed.c_str(), named.empty() ? "no kept package" : named.c_str());
    }
}
