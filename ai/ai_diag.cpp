// Timing and dump diagnostics (see ai_diag.h).
#include "ai/ai_diag.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "log/log.h"

namespace {

// Both marks are read and written only under this lock, so ad_printT never copies a half-written
// mark.
std::mutex g_mark_mutex;
struct timeval g_t1 {};
struct timeval g_t2 {};

// Seconds and microseconds are differenced separately, so a negative microsecond part still works:
// from 1.999900 s to 2.000100 s gives 1000 - 999.8 = 0.2 ms.
float elapsed_ms(long sec1, long usec1, long sec2, long usec2) {
    return static_cast<float>(sec2 - sec1) * 1000.0f + static_cast<float>(usec2 - usec1) / 1000.0f;
}

std::mutex g_dump_mutex;
bool g_dump_on = true;
// The first five calls only count this down; the sixth switches dumping off for good.
int g_dump_countdown = 5;

}  // namespace

void ad_get_t1(void) {
    std::lock_guard<std::mutex> lock(g_mark_mutex);
    gettimeofday(&g_t1, nullptr);
}

void ad_get_t2(void) {
    std::lock_guard<std::mutex> lock(g_mark_mutex);
    gettimeofday(&g_t2, nullptr);
}

float ad_printT(const char* name) {
    struct timeval t1 {};
    struct timeval t2 {};
    {
        std::lock_guard<std::mutex> lock(g_mark_mutex);
        t1 = g_t1;
        t2 = g_t2;
    }
    return ad_timeval_to_flaot(t1.tv_sec, t1.tv_usec, t2.tv_sec, t2.tv_usec, name);
}

float ad_timeval_to_flaot(long sec1, long usec1, long sec2, long usec2, const char* name) {
    const float ms = elapsed_ms(sec1, usec1, sec2, usec2);
    std::printf("[%s]: times: %.3f ms\r\n", name == nullptr ? "" : name, static_cast<double>(ms));
    return ms;
}

void dump_video_frame_data(const ot_video_frame_info* frame, const char* name) {
    {
        std::lock_guard<std::mutex> lock(g_dump_mutex);
        if (!g_dump_on) return;
        if (g_dump_countdown > 0) {
            --g_dump_countdown;
            return;
        }
        // The switch is off before the null checks below, so a sixth call with no frame or name
        // still uses up the one dump.
        g_dump_on = false;
    }
    if (frame == nullptr || name == nullptr || frame->video_frame.virt_addr[0] == nullptr) return;
    const std::string path = std::string("./dump/") + name + ".yvu420sp";
    // Full luma plane plus half again for chroma: 1920 x 1080 gives 3110400 bytes.
    const size_t size = static_cast<size_t>(frame->video_frame.width) * frame->video_frame.height * 3 / 2;
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        AI_LOGE("open %s fail", path.c_str());
        return;
    }
    const size_t written = std::fwrite(frame->video_frame.virt_addr[0], 1, size, fp);
    AI_LOGI("write image to %s size: %d Byte", path.c_str(), static_cast<int>(written));
    std::fclose(fp);
    // Flushes the dump to storage before returning.
    sync();
}
