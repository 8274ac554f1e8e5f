// Grey, gradient, complexity and resize of images (see img_process_analysis.h).
#include "ai/img_process_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ai/img_process_colour.h"
#include "ai/img_process_detail.h"
#include "log/log.h"
#include "ss_mpi_sys.h"

using namespace ip_detail;

namespace {

constexpr uint32_t kHistBins = 256;

}  // namespace

// Needs U8C3 in and U8C1 out. Package input is first split into a planar temporary so that each
// channel can be read as its own plane; planar input is used in place. Each IVE add takes only two
// images, so the weighted sum is built in two steps: the B and G part into t_u8, then that part
// plus R into dst.
int32_t ip_bgr_to_gray(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    if (!is_u8c3(src->type)) {
        AI_LOGE("input img type is not U8C3!");
        return -1;
    }
    if (dst->type != OT_SVP_IMG_TYPE_U8C1) {
        AI_LOGE("output img type is not U8C1!");
        return -1;
    }
    temp_images temps(2);
    int32_t ret = 0;
    ot_svp_img* t_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
    if (t_u8 == nullptr) {
        AI_LOGE("ip_create_image t_u8 is error(0x%X)!", ret);
        return ret;
    }
    const ot_svp_img* planar = src;
    if (src->type == OT_SVP_IMG_TYPE_U8C3_PACKAGE) {
        ot_svp_img* p = temps.create(OT_SVP_IMG_TYPE_U8C3_PLANAR, src->width, src->height, &ret);
        if (p == nullptr) {
            AI_LOGE("ip_create_image src_planar is error(0x%X)!", ret);
            return ret;
        }
        ret = ip_bgr_package_to_planar(src, p);
        if (ret != 0) {
            AI_LOGE("ip_bgr_package_to_planar is error(0x%X)!", ret);
            return ret;
        }
        planar = p;
    }
    const ot_svp_img b = plane_image(*planar, 0), g = plane_image(*planar, 1), r = plane_image(*planar, 2);
    ot_ive_handle handle = -1;
    // Weights are fractions of 65,536: 7471 and 38469 give about 0.114 B and 0.587 G, so t_u8
    // holds at most about 0.701 x 255 and fits in U8.
    ot_ive_add_ctrl add1{7471, 38469};
    ret = ss_mpi_ive_add(&handle, &b, &g, t_u8, &add1, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_add 1 is error(0x%X)!", ret);
        return ret;
    }
    // 65535 keeps t_u8 nearly whole, and 19595 adds about 0.299 R. Worked: B = G = R = 200 gives
    // t_u8 about 140, then about 140 + 60 = 200. Only this add is instant, and the wait is on its
    // handle.
    ot_ive_add_ctrl add2{65535, 19595};
    ret = ss_mpi_ive_add(&handle, t_u8, &r, dst, &add2, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_add 2 is error(0x%X)!", ret);
        return ret;
    }
    return ip_wait_ive(handle);
}

// U8C3 input is converted to grey in a temporary first; U8C1 input is used in place. There are
// five temporaries at most: grey, both S16 Sobel outputs and both U8 magnitudes, each of the
// source's size.
int32_t ip_calculate_struct_tensor_H(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input or output is NULL!");
        return -1;
    }
    if (dst->type != OT_SVP_IMG_TYPE_U8C1) {
        AI_LOGE("output img type is not U8C1!");
        return -1;
    }
    if (src->type != OT_SVP_IMG_TYPE_U8C1 && !is_u8c3(src->type)) {
        AI_LOGE("input img type is not U8C1 or U8C3!");
        return -1;
    }
    temp_images temps(5);
    int32_t ret = 0;
    const ot_svp_img* gray = src;
    if (src->type != OT_SVP_IMG_TYPE_U8C1) {
        ot_svp_img* t = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
        if (t == nullptr) {
            AI_LOGE("ip_create_image t_src is error(0x%X)!", ret);
            return ret;
        }
        ret = ip_bgr_to_gray(src, t);
        if (ret != 0) {
            AI_LOGE("ip_bgr_to_gray is error(0x%X)!", ret);
            return ret;
        }
        gray = t;
    }
    const uint32_t w = src->width, h = src->height;
    ot_svp_img* h_s16 = temps.create(OT_SVP_IMG_TYPE_S16C1, w, h, &ret);
    if (h_s16 == nullptr) {
        AI_LOGE("ip_create_image h_s16 is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* v_s16 = temps.create(OT_SVP_IMG_TYPE_S16C1, w, h, &ret);
    if (v_s16 == nullptr) {
        AI_LOGE("ip_create_image v_s16 is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* h_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, w, h, &ret);
    if (h_u8 == nullptr) {
        AI_LOGE("ip_create_image h_u8 is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* v_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, w, h, &ret);
    if (v_u8 == nullptr) {
        AI_LOGE("ip_create_image v_u8 is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_sobel_ctrl sobel{};
    sobel.out_ctrl = OT_IVE_SOBEL_OUT_CTRL_BOTH;
    // The 3 x 3 kernel sits in the middle of the 5 x 5 mask: r = 0, c = 0 writes mask[6] and r =
    // 2, c = 2 writes mask[18]. The outer ring stays zero from sobel{}.
    const td_s8 kernel[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) sobel.mask[(r + 1) * 5 + c + 1] = kernel[r * 3 + c];
    }
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_sobel(&handle, gray, h_s16, v_s16, &sobel, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_sobel is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_16bit_to_8bit_ctrl to8{};
    // Absolute value times 255 / 1,024. A 3 x 3 Sobel of U8 grey reaches at most 4 x 255 = 1,020
    // in size, which maps to 254, so no value is clipped. Worked: Gx = 400 gives about 99.6.
    to8.mode = OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_U8_ABS;
    to8.numerator = 255;
    to8.denominator = 1024;
    ret = ss_mpi_ive_16bit_to_8bit(&handle, h_s16, h_u8, &to8, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_16bit_to_8bit H is error(0x%X)!", ret);
        return ret;
    }
    ret = ss_mpi_ive_16bit_to_8bit(&handle, v_s16, v_u8, &to8, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_16bit_to_8bit V is error(0x%X)!", ret);
        return ret;
    }
    // Both weights are half of 65,536, so dst is the mean of the two magnitudes: 99.6 and 49.8
    // (from Gy = -200) give about 75.
    ot_ive_add_ctrl mean{32768, 32768};
    ret = ss_mpi_ive_add(&handle, h_u8, v_u8, dst, &mean, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_add is error(0x%X)!", ret);
        return ret;
    }
    return ip_wait_ive(handle);
}

// Takes the gradient image, applies a binary threshold, then takes a histogram of the result. The
// count in bin 255 divided by width x height is the share of pixels past the threshold, between 0
// and 1. Worked: 30,720 such pixels in a 640 x 480 image give 0.1.
int32_t ip_calculate_image_complexity(const ot_svp_img* src, uint8_t threshold, float* complexity) {
    if (src == nullptr || complexity == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    if (src->type != OT_SVP_IMG_TYPE_U8C1 && !is_u8c3(src->type)) {
        AI_LOGE("input img type is not U8C1 or U8C3!");
        return -1;
    }
    temp_images temps(3);
    int32_t ret = 0;
    ot_svp_img* t_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
    if (t_u8 == nullptr) {
        AI_LOGE("ip_create_image t_u8 is error(0x%X)!", ret);
        return ret;
    }
    ret = ip_calculate_struct_tensor_H(src, t_u8);
    if (ret != 0) {
        AI_LOGE("ip_calculate_struct_tensor_H is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* h_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
    if (h_u8 == nullptr) {
        AI_LOGE("ip_create_image h_u8 is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_threshold_ctrl thr{};
    // Binary mode writes max_val 255 past the threshold and min_val 0 otherwise, so only bins 0
    // and 255 can be non-zero.
    thr.mode = OT_IVE_THRESHOLD_MODE_BINARY;
    thr.low_threshold = threshold;
    thr.min_val = 0;
    thr.max_val = 255;
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_threshold(&handle, t_u8, h_u8, &thr, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_threshold is error(0x%X)!", ret);
        return ret;
    }
    // 256 u32 bins: a U32C1 image of 255 x 1 has a 256-pixel stride.
    ot_svp_img* hist = temps.create(OT_SVP_IMG_TYPE_U32C1, kHistBins - 1, 1, &ret);
    if (hist == nullptr) {
        AI_LOGE("ip_create_image hist_ret is error(0x%X)!", ret);
        return ret;
    }
    // The histogram writes 256 u32 counts, 1,024 bytes, into the temporary's first plane. Only
    // this call is instant; the threshold submitted before it is followed by the wait on this
    // handle.
    ot_svp_mem_info bins{hist->phys_addr[0], hist->virt_addr[0], kHistBins * sizeof(uint32_t)};
    ret = ss_mpi_ive_hist(&handle, h_u8, &bins, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_hist is error(0x%X)!", ret);
        return ret;
    }
    ret = ip_wait_ive(handle);
    if (ret != TD_SUCCESS) return ret;
    uint32_t top = 0;
    // Bin 255 starts at byte 255 x 4 = 1,020. The count is copied out with memcpy rather than read
    // through a cast pointer into the mapped address.
    std::memcpy(&top, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(hist->virt_addr[0])) +
                          (kHistBins - 1) * sizeof(uint32_t),
                sizeof top);
    *complexity = static_cast<float>(top) / static_cast<float>(src->height) / static_cast<float>(src->width);
    return 0;
}

// Resizes one image (num = 1) in linear mode with a small MMZ work buffer. The buffer is freed
// after the call whether the submission or the wait succeeds or fails; only a failed allocation
// returns early. The wait runs only after a successful submission.
int32_t ip_resize(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    constexpr uint32_t kResizeWorkBytes = 49;
    ot_svp_mem_info work{};
    int32_t ret = ip_create_mem_info(&work, kResizeWorkBytes);
    if (ret != 0) return ret;
    ot_ive_resize_ctrl ctrl{};
    ctrl.mode = OT_IVE_RESIZE_MODE_LINEAR;
    ctrl.mem = work;
    ctrl.num = 1;
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_resize(&handle, src, dst, &ctrl, TD_TRUE);
    if (ret == TD_SUCCESS) ret = ip_wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_resize is error:0x%X", ret);
    ss_mpi_sys_mmz_free(work.phys_addr, reinterpret_cast<void*>(static_cast<uintptr_t>(work.virt_addr)));
    return ret;
}
