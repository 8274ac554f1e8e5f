// Operations on model archives: unpacking a password-protected 7-Zip
// archive, MD5 checks of files and sign files, and the kernel-module
// wrappers. Every outside command goes through the process runner. The
// installer of model packages, built on these, is ai/ai_model_install.h.
#pragma once

#include <cstdint>
#include <string>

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

// The fixed password of SD-card packages and of the built-in model archive:
// the setting ASO_MODELS_KEY_FILE, its first line without the line end. 0,
// or -1 when the file is missing or the line empty (the caller logs what
// that stops).
inline constexpr const char* ASO_MODELS_KEY_FILE = "/app/cfg/keys/models.key";
int aso_read_models_key(std::string* key);
