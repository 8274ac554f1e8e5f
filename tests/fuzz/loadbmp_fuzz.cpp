// Fuzz harness of the BMP reader. The input is written to a file (the
// reader takes file names) and loaded in every output format, as a picture
// and into a small canvas, into buffers no larger than the reader is told.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mpp_common/loadbmp.h"

namespace {

const std::string& input_path() {
    static const std::string path = "/tmp/loadbmp_fuzz_" + std::to_string(::getpid()) + ".bmp";
    return path;
}

constexpr osd_color_fmt kFormats[] = {OSD_COLOR_FMT_RGB444,  OSD_COLOR_FMT_RGB4444, OSD_COLOR_FMT_RGB555,
                                      OSD_COLOR_FMT_RGB565,  OSD_COLOR_FMT_RGB1555, OSD_COLOR_FMT_RGB888,
                                      OSD_COLOR_FMT_RGB8888, OSD_COLOR_FMT_CLUT2,   OSD_COLOR_FMT_CLUT4};

volatile uint32_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(input_path().c_str(), "wb");
    if (f == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;

    // Exactly the bytes the reader may write: a sanitizer catches any more.
    osd_bit_map_file_header fh{};
    osd_bit_map_info info{};
    const bool known = get_bmp_info(input_path().c_str(), &fh, &info) == TD_SUCCESS;
    const uint64_t pixels = known ? static_cast<uint64_t>(info.bmi_header.bi_width) * info.bmi_header.bi_height : 0;
    std::vector<uint8_t> picture(pixels <= (1U << 20) ? static_cast<size_t>(pixels) * 4 : 64);
    std::vector<uint8_t> canvas(16 * 12 * 4);
    for (osd_color_fmt fmt : kFormats) {
        osd_logo logo{0, 0, 0, picture.data(), static_cast<td_u32>(picture.size())};
        if (load_bmp_ex(input_path().c_str(), &logo, fmt) == TD_SUCCESS) sink = sink + logo.height * logo.stride;
        osd_logo small{16, 12, 16 * 4, canvas.data(), static_cast<td_u32>(canvas.size())};
        if (load_bmp_canvas(input_path().c_str(), &small, fmt) == TD_SUCCESS) sink = sink + canvas[0];
    }
    return 0;
}
