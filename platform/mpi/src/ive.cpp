// IVE tasks on OpenCV: DMA copies and fills, NV21 <-> packed BGR, weighted
// add, 5 x 5 Sobel, 16-to-8-bit, threshold and histogram. Every task runs to
// its end when it is submitted, so a query always finds it finished (tests
// make the engine look busy with fault injection on ss_mpi_ive_query).
// Resize, cross-correlation, planar colour conversion and the modes nothing
// calls check their arguments and answer "not supported". The KCF tracker
// is in kcf.cpp.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "color.h"
#include "mpi_core.h"
#include "ss_mpi_ive.h"

namespace core = ss_mpi_core;

namespace {

// 256 counters of 4 bytes each, so the histogram destination needs 1,024 bytes.
constexpr int kHistBins = 256;

struct ive_state {
    // The only shared state is the handle counter, which reset_all sets back to 0.
    std::atomic<ot_ive_handle> next{0};
};

ive_state& st();

void reset_all() { st().next.store(0); }

ive_state& st() {
    static ive_state s;
    static const bool hooked = [] {
        // The object count is always 0, because no task outlives its submission.
        core::register_module(OT_ID_IVE, {reset_all, [] { return std::size_t{0}; }, true});
        return true;
    }();
    (void)hooked;
    return s;
}

// A finished task's handle (handles count up and wrap to 0).
ot_ive_handle new_handle() {
    auto& s = st();
    ot_ive_handle h = s.next.load();
    // On a lost race compare_exchange_weak reloads h and retries, so concurrent callers each get a
    // different handle. After INT32_MAX the next handle is 0.
    while (!s.next.compare_exchange_weak(h, h == INT32_MAX ? 0 : h + 1)) {
    }
    return h;
}

td_s32 img(const ot_svp_img* i) {
    if (i == nullptr) return OT_ERR_IVE_NULL_PTR;
    // A null image reports NULL_PTR ahead of any address check.
    return core::svp_img_in_memory(*i) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
}

td_s32 mem(const ot_svp_mem_info* m) {
    if (m == nullptr) return OT_ERR_IVE_NULL_PTR;
    return core::svp_mem_in_memory(*m) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
}

td_s32 ptr(const void* p) { return p == nullptr ? OT_ERR_IVE_NULL_PTR : TD_SUCCESS; }
td_s32 flag(td_bool b) { return core::is_bool(b) ? TD_SUCCESS : OT_ERR_IVE_ILLEGAL_PARAM; }

// The first failing check, or TD_SUCCESS when all pass.
td_s32 first_failure(std::initializer_list<td_s32> checks) {
    // Every check in the list has already been evaluated, left to right, before this loop runs;
    // the loop only picks the first failure in list order. Callers therefore order the list by
    // priority, and each check must itself tolerate null.
    for (td_s32 c : checks) {
        if (c != TD_SUCCESS) return c;
    }
    return TD_SUCCESS;
}

// The first failing check, or "not supported" when all pass.
td_s32 unsupported_after(std::initializer_list<td_s32> checks) {
    td_s32 r = first_failure(checks);
    return r != TD_SUCCESS ? r : OT_ERR_IVE_NOT_SUPPORT;
}

// Plane `n` of an image as a matrix of `rows` rows; the byte stride is the
// pixel stride x bytes per pixel (an interleaved chroma plane, CV_8UC2, has
// width / 2 pairs and its stride in bytes). Empty when the plane is not in
// live memory.
cv::Mat plane(const ot_svp_img& i, int n, int rows, int cv_type) {
    // Example: U8C3 of stride 640 gives a step of 1,920 bytes. An NV21 chroma plane of stride 640
    // keeps a step of 640 bytes and gets 320 pair columns.
    const std::size_t elem = cv_type == CV_8UC2 ? 1 : CV_ELEM_SIZE(cv_type);
    const std::size_t step = static_cast<std::size_t>(i.stride[n]) * elem;
    // The whole step x rows span must lie in registered memory, not just its first byte.
    td_u8* p = core::registry_virt(i.phys_addr[n], static_cast<td_u64>(step) * static_cast<td_u64>(rows));
    if (p == nullptr) return {};
    const int cols = cv_type == CV_8UC2 ? static_cast<int>(i.width / 2) : static_cast<int>(i.width);
    return cv::Mat(rows, cols, cv_type, p, step);
}

cv::Mat u8c1(const ot_svp_img& i) { return plane(i, 0, static_cast<int>(i.height), CV_8UC1); }

bool same_size(const ot_svp_img& a, const ot_svp_img& b) { return a.width == b.width && a.height == b.height; }

// ---- DMA ----

// Bytes a DMA source or destination spans: `rows` rows `stride` apart, the
// last one `last` bytes long.
td_u8* area(const ot_svp_data& d, td_u32 rows, td_u64 last) {
    if (rows == 0 || last == 0) return nullptr;
    // Spans rows - 1 full strides plus the last row's bytes: stride 64, 10 rows, last 50 gives 626
    // bytes, so padding after the final row is not required.
    return core::registry_virt(d.phys_addr, static_cast<td_u64>(d.stride) * (rows - 1) + last);
}

td_s32 dma_direct(const ot_svp_data& src, const ot_svp_data& dst) {
    // The destination must be at least as wide and tall as the source, and both strides must cover
    // the source width; only the source-sized area is written.
    if (src.width == 0 || src.height == 0 || src.stride < src.width || dst.stride < src.width ||
        dst.width < src.width || dst.height < src.height) {
        return OT_ERR_IVE_ILLEGAL_PARAM;
    }
    const td_u8* s = area(src, src.height, src.width);
    td_u8* d = area(dst, src.height, src.width);
    if (s == nullptr || d == nullptr) return OT_ERR_IVE_BAD_ADDR;
    for (td_u32 r = 0; r < src.height; ++r) {
        // memmove keeps each row correct when its source and destination bytes overlap.
        std::memmove(d + static_cast<td_u64>(r) * dst.stride, s + static_cast<td_u64>(r) * src.stride, src.width);
    }
    return TD_SUCCESS;
}

// From every hor_seg_size bytes of a row its first elem_size bytes, from
// every ver_seg_rows rows the first; the destination gets them packed.
td_s32 dma_interval(const ot_svp_data& src, const ot_svp_data& dst, const ot_ive_dma_ctrl& c) {
    // Requires hor_seg_size of at least 2 and elem_size from 1 to hor_seg_size - 1.
    if (c.hor_seg_size < 2 || c.elem_size == 0 || c.elem_size >= c.hor_seg_size || c.ver_seg_rows == 0) {
        return OT_ERR_IVE_ILLEGAL_PARAM;
    }
    const td_u32 segs = src.width / c.hor_seg_size;
    // Example: width 100, hor_seg_size 8, elem_size 3 gives 12 segments (the last 4 bytes are
    // skipped) and 36 output bytes per row. Height 10 with ver_seg_rows 4 gives 3 output rows,
    // from source rows 0, 4 and 8.
    const td_u32 rows = (src.height + c.ver_seg_rows - 1) / c.ver_seg_rows;
    const td_u64 out_width = static_cast<td_u64>(segs) * c.elem_size;
    if (segs == 0 || src.height == 0 || src.stride < src.width || dst.stride < out_width || dst.width < out_width ||
        dst.height < rows) {
        return OT_ERR_IVE_ILLEGAL_PARAM;
    }
    // The source is read up to the last element of the last segment only.
    const td_u64 src_last = static_cast<td_u64>(segs - 1) * c.hor_seg_size + c.elem_size;
    // With the example: 9 source rows are spanned and the last one is read to byte 11 x 8 + 3 =
    // 91.
    const td_u8* s = area(src, (rows - 1) * c.ver_seg_rows + 1, src_last);
    td_u8* d = area(dst, rows, out_width);
    if (s == nullptr || d == nullptr) return OT_ERR_IVE_BAD_ADDR;
    for (td_u32 r = 0; r < rows; ++r) {
        const td_u8* in = s + static_cast<td_u64>(r) * c.ver_seg_rows * src.stride;
        td_u8* out = d + static_cast<td_u64>(r) * dst.stride;
        for (td_u32 k = 0; k < segs; ++k) {
            std::memcpy(out + static_cast<td_u64>(k) * c.elem_size, in + static_cast<td_u64>(k) * c.hor_seg_size,
                        c.elem_size);
        }
    }
    return TD_SUCCESS;
}

// Every byte of the area from the low `period` bytes of val (little-endian).
td_s32 dma_set(const ot_svp_data& dst, td_u64 val, int period) {
    if (dst.width == 0 || dst.height == 0 || dst.stride < dst.width) return OT_ERR_IVE_ILLEGAL_PARAM;
    td_u8* d = area(dst, dst.height, dst.width);
    if (d == nullptr) return OT_ERR_IVE_BAD_ADDR;
    td_u8 pattern[8];
    // Byte k of the pattern is byte k % period of val, so period 3 repeats the three low bytes.
    for (int k = 0; k < 8; ++k) pattern[k] = static_cast<td_u8>(val >> (8 * (k % period)));
    for (td_u32 r = 0; r < dst.height; ++r) {
        td_u8* row = d + static_cast<td_u64>(r) * dst.stride;
        // x % period restarts the pattern at the first byte of each row, whatever the stride.
        for (td_u32 x = 0; x < dst.width; ++x) row[x] = pattern[x % period];
    }
    return TD_SUCCESS;
}

}  // namespace

extern "C" {

td_s32 ss_mpi_ive_dma(ot_ive_handle* handle, const ot_svp_src_data* src, const ot_svp_dst_data* dst,
                      const ot_ive_dma_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_dma", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        if (handle == nullptr || dst == nullptr || ctrl == nullptr) return OT_ERR_IVE_NULL_PTR;
        // The fill modes never read a source, so a null src fails only for the copy modes.
        const bool fills = ctrl->mode == OT_IVE_DMA_MODE_SET_3BYTE || ctrl->mode == OT_IVE_DMA_MODE_SET_8BYTE;
        if (!fills && src == nullptr) return OT_ERR_IVE_NULL_PTR;
        // The mode range is checked after the null checks. The default branch below treats every
        // other in-range mode as an 8-byte fill.
        if (!core::below(ctrl->mode, OT_IVE_DMA_MODE_BUTT) || !core::is_bool(is_instant)) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        td_s32 r = TD_SUCCESS;
        switch (ctrl->mode) {
            case OT_IVE_DMA_MODE_DIRECT_COPY: r = dma_direct(*src, *dst); break;
            case OT_IVE_DMA_MODE_INTERVAL_COPY: r = dma_interval(*src, *dst, *ctrl); break;
            case OT_IVE_DMA_MODE_SET_3BYTE: r = dma_set(*dst, ctrl->val, 3); break;
            default: r = dma_set(*dst, ctrl->val, 8); break;
        }
        // The handle is written only when the task succeeded.
        if (r == TD_SUCCESS) *handle = new_handle();
        return r;
    });
}

td_s32 ss_mpi_ive_csc(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                      const ot_ive_csc_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_csc", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        // The mode is checked before the null checks, so an out-of-range mode outranks a null
        // pointer.
        if (ctrl != nullptr && !core::below(ctrl->mode, OT_IVE_CSC_MODE_BUTT)) return OT_ERR_IVE_ILLEGAL_PARAM;
        td_s32 r = first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), img(dst)});
        if (r != TD_SUCCESS) return r;
        // Only BT.601 NV21 to packed BGR and packed BGR to NV21 are carried out.
        const bool to_bgr = ctrl->mode == OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB &&
                            src->type == OT_SVP_IMG_TYPE_YUV420SP && dst->type == OT_SVP_IMG_TYPE_U8C3_PACKAGE;
        const bool to_yuv = ctrl->mode == OT_IVE_CSC_MODE_PIC_BT601_RGB_TO_YUV &&
                            src->type == OT_SVP_IMG_TYPE_U8C3_PACKAGE && dst->type == OT_SVP_IMG_TYPE_YUV420SP;
        // Other modes and the planar layouts have no caller.
        if (!to_bgr && !to_yuv) return OT_ERR_IVE_NOT_SUPPORT;
        // 4:2:0 chroma pairs up rows and columns, so both sizes must be even.
        if (!same_size(*src, *dst) || src->width % 2 != 0 || src->height % 2 != 0) return OT_ERR_IVE_ILLEGAL_PARAM;
        const ot_svp_img& yuv = to_bgr ? *src : *dst;
        const ot_svp_img& bgr = to_bgr ? *dst : *src;
        if (yuv.stride[1] < yuv.width) return OT_ERR_IVE_ILLEGAL_PARAM;
        const int h = static_cast<int>(yuv.height);
        cv::Mat y = plane(yuv, 0, h, CV_8UC1);
        // Half the rows and width / 2 V/U pairs, with the chroma stride counted in bytes.
        cv::Mat vu = plane(yuv, 1, h / 2, CV_8UC2);
        cv::Mat c = plane(bgr, 0, h, CV_8UC3);
        // All three planes are mapped before any write, so a bad address leaves the destination
        // untouched.
        if (y.empty() || vu.empty() || c.empty()) return OT_ERR_IVE_BAD_ADDR;
        if (to_bgr) {
            core::nv21_to_bgr(y.data, static_cast<uint32_t>(y.step), vu.data, static_cast<uint32_t>(vu.step),
                              yuv.width, yuv.height, c.data, static_cast<uint32_t>(c.step));
        } else {
            core::bgr_to_nv21(c.data, static_cast<uint32_t>(c.step), yuv.width, yuv.height, y.data,
                              static_cast<uint32_t>(y.step), vu.data, static_cast<uint32_t>(vu.step));
        }
        *handle = new_handle();
        return TD_SUCCESS;
    });
}

// dst = (x * src1 + y * src2) / 65,536, rounded and saturated; the weights
// may add up to more than 65,536.
td_s32 ss_mpi_ive_add(ot_ive_handle* handle, const ot_svp_src_img* src1, const ot_svp_src_img* src2,
                      const ot_svp_dst_img* dst, const ot_ive_add_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_add", {}, [&]() -> td_s32 {
        td_s32 r = first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src1), img(src2), img(dst)});
        if (r != TD_SUCCESS) return r;
        if (src1->type != OT_SVP_IMG_TYPE_U8C1 || src2->type != OT_SVP_IMG_TYPE_U8C1 ||
            dst->type != OT_SVP_IMG_TYPE_U8C1 || !same_size(*src1, *src2) || !same_size(*src1, *dst)) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        // The matrices wrap the registered memory directly, so the loop writes straight into dst.
        cv::Mat a = u8c1(*src1), b = u8c1(*src2), d = u8c1(*dst);
        if (a.empty() || b.empty() || d.empty()) return OT_ERR_IVE_BAD_ADDR;
        const td_u32 x = ctrl->x, y = ctrl->y;
        for (int row = 0; row < d.rows; ++row) {
            const td_u8* pa = a.ptr<td_u8>(row);
            const td_u8* pb = b.ptr<td_u8>(row);
            td_u8* pd = d.ptr<td_u8>(row);
            for (int col = 0; col < d.cols; ++col) {
                // Adding 32,768 before the shift rounds half up. Example: x = y = 32,768 with 200
                // and 101 gives 9,895,936 >> 16 = 151. With x = y = 65,536 the same pixels give
                // 301, saturated to 255.
                const td_u32 v = (x * pa[col] + y * pb[col] + 32768U) >> 16;
                pd[col] = static_cast<td_u8>(v > 255U ? 255U : v);
            }
        }
        *handle = new_handle();
        return TD_SUCCESS;
    });
}

// The 5 x 5 mask (and its transpose for the vertical output) over a U8C1
// image with replicated borders, into signed 16-bit images (saturated).
td_s32 ss_mpi_ive_sobel(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst_h,
                        const ot_svp_dst_img* dst_v, const ot_ive_sobel_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_sobel", {ctrl ? ctrl->out_ctrl : -1}, [&]() -> td_s32 {
        if (ctrl != nullptr && !core::below(ctrl->out_ctrl, OT_IVE_SOBEL_OUT_CTRL_BUTT))
            return OT_ERR_IVE_ILLEGAL_PARAM;
        // The output control picks the horizontal result, the vertical result or both. Only the
        // images it asks for are checked and written; with a null ctrl, neither is.
        const bool hor = ctrl != nullptr && ctrl->out_ctrl != OT_IVE_SOBEL_OUT_CTRL_VER;
        const bool ver = ctrl != nullptr && ctrl->out_ctrl != OT_IVE_SOBEL_OUT_CTRL_HOR;
        td_s32 r = first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), hor ? img(dst_h) : TD_SUCCESS,
                                  ver ? img(dst_v) : TD_SUCCESS});
        if (r != TD_SUCCESS) return r;
        if (src->type != OT_SVP_IMG_TYPE_U8C1 ||
            (hor && (dst_h->type != OT_SVP_IMG_TYPE_S16C1 || !same_size(*src, *dst_h))) ||
            (ver && (dst_v->type != OT_SVP_IMG_TYPE_S16C1 || !same_size(*src, *dst_v)))) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        cv::Mat in = u8c1(*src);
        if (in.empty()) return OT_ERR_IVE_BAD_ADDR;
        cv::Mat kernel(5, 5, CV_32F);
        // The mask fills the kernel row by row.
        for (int i = 0; i < OT_IVE_MASK_NUM; ++i) kernel.at<float>(i / 5, i % 5) = ctrl->mask[i];
        auto run = [&](const ot_svp_img& out_img, const cv::Mat& k) {
            cv::Mat out = plane(out_img, 0, static_cast<int>(out_img.height), CV_16SC1);
            if (out.empty()) return false;
            // An anchor of -1 centres the kernel. out already has the source's size and the CV_16S
            // type, so filter2D writes into the wrapped memory, saturating to 16 bits.
            cv::filter2D(in, out, CV_16S, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            return true;
        };
        if (hor && !run(*dst_h, kernel)) return OT_ERR_IVE_BAD_ADDR;
        // The vertical output uses the transposed mask; when the horizontal write succeeds but
        // this one fails, the error is returned with dst_h already written.
        if (ver && !run(*dst_v, kernel.t())) return OT_ERR_IVE_BAD_ADDR;
        *handle = new_handle();
        return TD_SUCCESS;
    });
}

// Mode 1: |value| x numerator / denominator, at most 255.
td_s32 ss_mpi_ive_16bit_to_8bit(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                                const ot_ive_16bit_to_8bit_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_16bit_to_8bit", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        // A zero denominator is rejected before the null checks, ahead of the division below.
        if (ctrl != nullptr && (!core::below(ctrl->mode, OT_IVE_16BIT_TO_8BIT_MODE_BUTT) || ctrl->denominator == 0)) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        td_s32 r = first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), img(dst)});
        if (r != TD_SUCCESS) return r;
        if (ctrl->mode != OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_U8_ABS) return OT_ERR_IVE_NOT_SUPPORT;
        if (src->type != OT_SVP_IMG_TYPE_S16C1 || dst->type != OT_SVP_IMG_TYPE_U8C1 || !same_size(*src, *dst)) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        cv::Mat in = plane(*src, 0, static_cast<int>(src->height), CV_16SC1);
        cv::Mat out = u8c1(*dst);
        if (in.empty() || out.empty()) return OT_ERR_IVE_BAD_ADDR;
        const td_u32 num = ctrl->numerator, den = ctrl->denominator;
        for (int row = 0; row < out.rows; ++row) {
            const td_s16* pi = in.ptr<td_s16>(row);
            td_u8* po = out.ptr<td_u8>(row);
            for (int col = 0; col < out.cols; ++col) {
                // Taking abs on int keeps -32,768 representable. Example: -300 with 1/2 gives 150;
                // with 3/2 it gives 450, saturated to 255.
                const td_u32 v = static_cast<td_u32>(std::abs(static_cast<int>(pi[col]))) * num / den;
                po[col] = static_cast<td_u8>(v > 255U ? 255U : v);
            }
        }
        *handle = new_handle();
        return TD_SUCCESS;
    });
}

// Mode 0: a value not above the low threshold becomes min_val, others max_val.
td_s32 ss_mpi_ive_threshold(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                            const ot_ive_threshold_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_threshold", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        if (ctrl != nullptr && !core::below(ctrl->mode, OT_IVE_THRESHOLD_MODE_BUTT)) return OT_ERR_IVE_ILLEGAL_PARAM;
        td_s32 r = first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), img(dst)});
        if (r != TD_SUCCESS) return r;
        if (ctrl->mode != OT_IVE_THRESHOLD_MODE_BINARY) return OT_ERR_IVE_NOT_SUPPORT;
        if (src->type != OT_SVP_IMG_TYPE_U8C1 || dst->type != OT_SVP_IMG_TYPE_U8C1 || !same_size(*src, *dst)) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        cv::Mat in = u8c1(*src), out = u8c1(*dst);
        if (in.empty() || out.empty()) return OT_ERR_IVE_BAD_ADDR;
        for (int row = 0; row < out.rows; ++row) {
            const td_u8* pi = in.ptr<td_u8>(row);
            td_u8* po = out.ptr<td_u8>(row);
            for (int col = 0; col < out.cols; ++col) {
                // The low threshold itself goes to min_val: with low_threshold 100, the value 100
                // becomes min_val and 101 becomes max_val.
                po[col] = pi[col] <= ctrl->low_threshold ? ctrl->min_val : ctrl->max_val;
            }
        }
        *handle = new_handle();
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_hist(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_mem_info* dst,
                       td_bool is_instant) {
    return core::call("ss_mpi_ive_hist", {}, [&]() -> td_s32 {
        // The destination must hold all 256 counters; an undersized one is refused before the
        // other checks.
        if (dst != nullptr && dst->size < kHistBins * sizeof(td_u32)) return OT_ERR_IVE_ILLEGAL_PARAM;
        td_s32 r = first_failure({ptr(handle), flag(is_instant), img(src), mem(dst)});
        if (r != TD_SUCCESS) return r;
        if (src->type != OT_SVP_IMG_TYPE_U8C1) return OT_ERR_IVE_ILLEGAL_PARAM;
        cv::Mat in = u8c1(*src);
        td_u8* out = core::registry_virt(dst->phys_addr, kHistBins * sizeof(td_u32));
        if (in.empty() || out == nullptr) return OT_ERR_IVE_BAD_ADDR;
        td_u32 bins[kHistBins] = {};
        for (int row = 0; row < in.rows; ++row) {
            const td_u8* p = in.ptr<td_u8>(row);
            for (int col = 0; col < in.cols; ++col) ++bins[p[col]];
        }
        // Counting into a local array and copying once keeps the destination from seeing partial
        // counts.
        std::memcpy(out, bins, sizeof bins);
        *handle = new_handle();
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_resize(ot_ive_handle* handle, const ot_svp_src_img src[], const ot_svp_dst_img dst[],
                         const ot_ive_resize_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_resize", {ctrl ? ctrl->num : -1}, [&]() -> td_s32 {
        if (handle == nullptr || src == nullptr || dst == nullptr || ctrl == nullptr) return OT_ERR_IVE_NULL_PTR;
        if (!core::below(ctrl->mode, OT_IVE_RESIZE_MODE_BUTT) || ctrl->num == 0) return OT_ERR_IVE_ILLEGAL_PARAM;
        for (td_u16 i = 0; i < ctrl->num; ++i) {
            // Each of the num image pairs must be usable; any failing image, even a null one,
            // reports BAD_ADDR.
            if (img(&src[i]) != TD_SUCCESS || img(&dst[i]) != TD_SUCCESS) return OT_ERR_IVE_BAD_ADDR;
        }
        return unsupported_after({flag(is_instant), mem(&ctrl->mem)});
    });
}

td_s32 ss_mpi_ive_ncc(ot_ive_handle* handle, const ot_svp_src_img* src1, const ot_svp_src_img* src2,
                      const ot_svp_dst_mem_info* dst, td_bool is_instant) {
    return core::call("ss_mpi_ive_ncc", {}, [&]() -> td_s32 {
        // The destination must be large enough for the NCC result record before the remaining
        // checks run.
        if (dst != nullptr && dst->size < sizeof(ot_ive_ncc_dst_mem)) return OT_ERR_IVE_ILLEGAL_PARAM;
        return unsupported_after({ptr(handle), flag(is_instant), img(src1), img(src2), mem(dst)});
    });
}

// Every task has finished by the time its submission returns.
td_s32 ss_mpi_ive_query(ot_ive_handle handle, td_bool* is_finish, td_bool is_block) {
    return core::call("ss_mpi_ive_query", {handle, is_block}, [&]() -> td_s32 {
        // The handle is not looked up, so any value reports as finished, and is_block only has to
        // be a valid boolean.
        td_s32 r = first_failure({ptr(is_finish), flag(is_block)});
        if (r != TD_SUCCESS) return r;
        *is_finish = TD_TRUE;
        return TD_SUCCESS;
    });
}

}  // extern "C"
