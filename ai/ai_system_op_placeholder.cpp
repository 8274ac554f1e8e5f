// Placeholders for the archive operations until their module lands: each
// records its call and fails, so the AI set-up stops before any back-end.
#include "ai/ai_system_op.h"

#include "media/oculon/placeholder_calls.h"

int aso_decompression_use_shell_7z(const char* archive, const char* out_dir, const char*) {
    placeholder_call("aso_decompression_use_shell_7z(%s, %s)", archive, out_dir);
    return -1;
}
int aso_compare_md5(const char* path, const char*) {
    placeholder_call("aso_compare_md5(%s)", path);
    return -1;
}
int aso_get_md5_in_signfile(const char* path, char*) {
    placeholder_call("aso_get_md5_in_signfile(%s)", path);
    return -1;
}
