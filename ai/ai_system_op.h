// Operations on model archives: unpacking a password-protected 7-Zip
// archive, MD5 checks of files and sign files, and the kernel-module
// wrappers. Every outside command goes through the process runner.
#pragma once

#include <cstdint>

// 0 when the archive was unpacked into out_dir, -1 otherwise.
int aso_decompression_use_shell_7z(const char* archive, const char* out_dir, const char* password);

// What a plate package may unpack to, and the free space that must stay on
// the target's file system (the RAM-backed /run) once it is unpacked.
inline constexpr uint64_t ASO_PACKAGE_MAX_UNPACKED = 128ull << 20;
inline constexpr uint64_t ASO_UNPACK_RESERVE = 16ull << 20;
// Unpacks an archive from outside (a plate package) as
// aso_decompression_use_shell_7z does, once the archive's own listing says
// it is safe: a 7-Zip archive whose members are plain files and folders at
// relative paths without ".." (no links, devices or pipes), whose unpacked
// size (in whole 4 KiB pages, one page per member) is at most max_unpacked
// and leaves ASO_UNPACK_RESERVE of the free space of out_dir's file system.
// 0, or -1 (logged) with nothing unpacked when a check fails.
int aso_decompression_checked(const char* archive, const char* out_dir, const char* password,
                              uint64_t max_unpacked);
// 0 when the MD5 of the file at path equals expected (32 hex digits).
int aso_compare_md5(const char* path, const char* expected);
// Reads the expected MD5 from a sign file into md5_out (at least 33 bytes).
int aso_get_md5_in_signfile(const char* path, char* md5_out);

int aso_load_kernel_module(const char* module, const char* args);
int aso_unload_kernel_module(const char* module);
// 1 when a line of the loaded-module list contains pattern, else 0.
int aso_is_module_loaded(const char* pattern);

#include <string>

struct model_manage_t;

// The fixed password of SD-card packages and of the built-in model archive:
// the setting ASO_MODELS_KEY_FILE, its first line without the line end. 0,
// or -1 when the file is missing or the line empty (the caller logs what
// that stops).
inline constexpr const char* ASO_MODELS_KEY_FILE = "/app/cfg/keys/models.key";
int aso_read_models_key(std::string* key);

// Installs the package of a finished model-management task (the worker's
// own copy of it): checks, unpacks, activates and records it. Returns the
// worker's final answer status (ai/ai_model_manage.h); the interim status 0
// is sent from inside once the package passed its MD5 check. Status 2 only
// once the package's recognition model loaded and every value the next
// start reads back fits its field.
int aso_install_model_package(const model_manage_t& task);

// Whether md5 (32 characters) is the MD5 of the plate package in force
// (pkg_md5 of the AI state). The installer changes that field on its
// worker while the link's thread asks: both go through this lock.
bool aso_is_package_md5_in_force(const char* md5);

// The kept plate package failed at start (it did not check, unpack, read
// or load): one ERROR line names it; it is moved aside into
// ASO_SET_ASIDE_DIR (kept, not deleted), its unpacked files are removed,
// and this run and configs.json go back to the built-in plate model and
// font, so the next start does not try it again. Called by the AI main
// thread during its set-up, before model management starts.
inline constexpr const char* ASO_SET_ASIDE_DIR = "/app/models/ML_Model.failed";
void aso_set_aside_kept_package(void);
