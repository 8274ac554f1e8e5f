// The installer of model packages: a finished model-management task's
// package checked, unpacked, activated and recorded, the question whether a
// package is the one in force, and the set-aside of a kept package that
// fails at start. Built on the archive and MD5 operations of
// ai/ai_system_op.h.
#pragma once

struct model_manage_t;

// Installs the package of a finished model-management task (the worker's
// own copy of it): checks, unpacks, activates and records it. Returns the
// worker's final answer status (ai/ai_model_manage.h); the interim status 0
// is sent from inside once the package passed its MD5 check. Status 2 only
// once the package's configuration and keys were read, its recognition
// model and its font loaded, every value the next start reads back fits
// its field and configs.json was saved naming it; any other ending leaves
// the package in force, on the flash and in this run.
int aso_install_model_package(const model_manage_t& task);

// Test seam: called on the worker with the name of each step of an
// installation after which what the flash holds has changed, or is about
// to ("copied", "aside", "aside saving", "aside saved", "placed", "saving",
// "saved", "tidied"; docs/model_packages.md); none in service. Returns the
// hook it replaces.
typedef void (*aso_install_step_fn)(const char* step);
aso_install_step_fn aso_set_install_step_hook(aso_install_step_fn fn);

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

// Removes from AMM_ML_MODEL_DIR every entry but the package configs.json
// names (path_7z of the AI state), each with a WARNING line: what an
// installation cut short left there. Called by the AI main thread at start
// once configs.json was read, before the kept package is checked.
void aso_remove_unnamed_packages(void);
