// Operations on model archives: unpacking a password-protected 7-Zip
// archive, MD5 checks of files and sign files, and the kernel-module
// wrappers. Every outside command goes through the process runner.
#pragma once

// 0 when the archive was unpacked into out_dir, -1 otherwise.
int aso_decompression_use_shell_7z(const char* archive, const char* out_dir, const char* password);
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
// is sent from inside once the package passed its MD5 check.
int aso_install_model_package(const model_manage_t& task);
