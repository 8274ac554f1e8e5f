// Whole-file replacement that a crash cannot tear: the text goes into a new
// file beside the target, is flushed to disk and renamed over the target, so
// the target always holds the old or the new text, never a mix or nothing.
#pragma once

#include <sys/types.h>

#include <string>

// Replaces path with text, through "<path>.new" created with the given
// permission bits (a stale "<path>.new" is removed first, so the bits hold
// whatever an earlier run left behind; the process umask still applies).
// 0 on success; -1 when the new file cannot be created (nothing changed), or
// written, flushed or renamed (path unchanged, the new file removed).
int write_file_replace(const std::string& path, const std::string& text, mode_t mode);

// Flushes the directory that holds path, so a rename in it is on disk.
void sync_parent_dir(const std::string& path);
