// Argument checks shared by the module stand-ins.
#pragma once

#include "mpi_core.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"

namespace ss_mpi_core {

inline bool is_bool(td_bool b) { return b == TD_FALSE || b == TD_TRUE; }

// Both sides are widened to long long, so a negative value fails instead of wrapping; below(v,
// BUTT) holds for 0 to BUTT-1 only.
template <class E>
bool below(E v, E end) {
    return static_cast<long long>(v) >= 0 && static_cast<long long>(v) < static_cast<long long>(end);
}

// Frame-rate control: off (-1, -1) or a positive destination rate not above
// a positive source rate.
inline bool valid_frame_rate(const ot_frame_rate_ctrl& fr) {
    if (fr.src_frame_rate == -1 && fr.dst_frame_rate == -1) return true;
    return fr.src_frame_rate > 0 && fr.dst_frame_rate > 0 && fr.dst_frame_rate <= fr.src_frame_rate;
}

// Formats of frames that move between the video modules.
inline bool video_pixel_format(ot_pixel_format f) {
    return f == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 || f == OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420 ||
           f == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 || f == OT_PIXEL_FORMAT_YUV_SEMIPLANAR_422 ||
           f == OT_PIXEL_FORMAT_YUV_400;
}

// Both bounds are inclusive for width and height: with 64 and 8192, 64x8192 passes and 63x100
// fails.
inline bool size_in(td_u32 w, td_u32 h, td_u32 min, td_u32 max) { return w >= min && h >= min && w <= max && h <= max; }

// The planes of a frame lie inside live registered blocks.
inline bool frame_in_memory(const ot_video_frame& f) {
    // A luma row holds width bytes, so a stride below width cannot hold it.
    if (f.width == 0 || f.height == 0 || f.stride[0] < f.width) return false;
    if (registry_virt(f.phys_addr[0], static_cast<td_u64>(f.stride[0]) * f.height) == nullptr) return false;
    td_u64 chroma_rows = 0;
    switch (f.pixel_format) {
        case OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420:
        // 4:2:0 chroma has half the rows, rounded up: height 5 gives 3 chroma rows.
        case OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420: chroma_rows = (f.height + 1) / 2; break;
        case OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422:
        case OT_PIXEL_FORMAT_YUV_SEMIPLANAR_422: chroma_rows = f.height; break;
        // Other formats, such as YUV_400, have their luma plane checked only.
        default: return true;
    }
    return f.stride[1] >= f.width && registry_virt(f.phys_addr[1], f.stride[1] * chroma_rows) != nullptr;
}

// The planes of an image lie inside live registered blocks (strides are in
// pixels; see ot_svp_img_type for the layouts).
inline bool svp_img_in_memory(const ot_svp_img& img) {
    if (!below(img.type, OT_SVP_IMG_TYPE_BUTT) || img.width == 0 || img.height == 0) return false;
    struct plane {
        td_u64 bytes_per_pixel;
        td_u64 rows;
    };
    const td_u64 h = img.height;
    plane planes[3] = {};
    // Number of planes checked; the types not set below keep one plane.
    int n = 1;
    switch (img.type) {
        case OT_SVP_IMG_TYPE_YUV420SP:
            planes[0] = {1, h};
            planes[1] = {1, (h + 1) / 2};
            n = 2;
            break;
        case OT_SVP_IMG_TYPE_YUV422SP:
            planes[0] = {1, h};
            planes[1] = {1, h};
            n = 2;
            break;
        case OT_SVP_IMG_TYPE_YUV420P:
            planes[0] = {1, h};
            planes[1] = planes[2] = {1, (h + 1) / 2};
            n = 3;
            break;
        case OT_SVP_IMG_TYPE_YUV422P:
            planes[0] = {1, h};
            planes[1] = planes[2] = {1, h};
            n = 3;
            break;
        case OT_SVP_IMG_TYPE_S8C2_PLANAR:
            planes[0] = planes[1] = {1, h};
            n = 2;
            break;
        case OT_SVP_IMG_TYPE_U8C3_PLANAR:
            planes[0] = planes[1] = planes[2] = {1, h};
            n = 3;
            break;
        case OT_SVP_IMG_TYPE_S8C2_PACKAGE:
        case OT_SVP_IMG_TYPE_S16C1:
        // Packed types have one plane whose byte length is stride times bytes per pixel times
        // rows.
        case OT_SVP_IMG_TYPE_U16C1: planes[0] = {2, h}; break;
        case OT_SVP_IMG_TYPE_U8C3_PACKAGE: planes[0] = {3, h}; break;
        case OT_SVP_IMG_TYPE_S32C1:
        case OT_SVP_IMG_TYPE_U32C1: planes[0] = {4, h}; break;
        case OT_SVP_IMG_TYPE_S64C1:
        case OT_SVP_IMG_TYPE_U64C1: planes[0] = {8, h}; break;
        default: planes[0] = {1, h}; break;
    }
    for (int i = 0; i < n; ++i) {
        // Planes after the first may have a stride of half the width, rounded down: width 7 allows
        // stride 3.
        if (img.stride[i] < (i == 0 ? img.width : img.width / 2)) return false;
        if (registry_virt(img.phys_addr[i], img.stride[i] * planes[i].bytes_per_pixel * planes[i].rows) == nullptr) {
            return false;
        }
    }
    return true;
}

// A byte area: height rows of width bytes, stride bytes apart.
inline bool svp_data_in_memory(const ot_svp_data& d) {
    if (d.width == 0 || d.height == 0 || d.stride < d.width) return false;
    // The last row needs only width bytes: stride 16, width 10 and height 3 give 16*2+10 = 42
    // bytes.
    return registry_virt(d.phys_addr, static_cast<td_u64>(d.stride) * (d.height - 1) + d.width) != nullptr;
}

inline bool svp_mem_in_memory(const ot_svp_mem_info& m) {
    // A zero size is refused before the lookup.
    return m.size != 0 && registry_virt(m.phys_addr, m.size) != nullptr;
}

}  // namespace ss_mpi_core
