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
