// IVE tasks and the KCF tracker. The engine is not here yet: every call
// checks its arguments and the memory it would touch, then answers "not
// supported".
#include "checks.h"
#include "mpi_core.h"
#include "ss_mpi_ive.h"

namespace core = ss_mpi_core;

namespace {

td_s32 img(const ot_svp_img* i) {
    if (i == nullptr) return OT_ERR_IVE_NULL_PTR;
    return core::svp_img_in_memory(*i) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
}

td_s32 mem(const ot_svp_mem_info* m) {
    if (m == nullptr) return OT_ERR_IVE_NULL_PTR;
    return core::svp_mem_in_memory(*m) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
}

// The first failing check, or "not supported" when all pass.
td_s32 first_failure(std::initializer_list<td_s32> checks) {
    for (td_s32 c : checks) {
        if (c != TD_SUCCESS) return c;
    }
    return OT_ERR_IVE_NOT_SUPPORT;
}

td_s32 ptr(const void* p) { return p == nullptr ? OT_ERR_IVE_NULL_PTR : TD_SUCCESS; }
td_s32 flag(td_bool b) { return core::is_bool(b) ? TD_SUCCESS : OT_ERR_IVE_ILLEGAL_PARAM; }

}  // namespace

extern "C" {

td_s32 ss_mpi_ive_dma(ot_ive_handle* handle, const ot_svp_src_data* src, const ot_svp_dst_data* dst,
                      const ot_ive_dma_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_dma", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        if (handle == nullptr || dst == nullptr || ctrl == nullptr) return OT_ERR_IVE_NULL_PTR;
        bool fills = ctrl->mode == OT_IVE_DMA_MODE_SET_3BYTE || ctrl->mode == OT_IVE_DMA_MODE_SET_8BYTE;
        if (!fills && src == nullptr) return OT_ERR_IVE_NULL_PTR;
        if (!core::below(ctrl->mode, OT_IVE_DMA_MODE_BUTT)) return OT_ERR_IVE_ILLEGAL_PARAM;
        td_s32 src_ok = fills || core::svp_data_in_memory(*src) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
        td_s32 dst_ok = core::svp_data_in_memory(*dst) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
        return first_failure({flag(is_instant), src_ok, dst_ok});
    });
}

td_s32 ss_mpi_ive_csc(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                      const ot_ive_csc_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_csc", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        if (ctrl != nullptr && !core::below(ctrl->mode, OT_IVE_CSC_MODE_BUTT)) return OT_ERR_IVE_ILLEGAL_PARAM;
        return first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), img(dst)});
    });
}

td_s32 ss_mpi_ive_add(ot_ive_handle* handle, const ot_svp_src_img* src1, const ot_svp_src_img* src2,
                      const ot_svp_dst_img* dst, const ot_ive_add_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_add", {}, [&]() -> td_s32 {
        return first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src1), img(src2), img(dst)});
    });
}

td_s32 ss_mpi_ive_sobel(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst_h,
                        const ot_svp_dst_img* dst_v, const ot_ive_sobel_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_sobel", {ctrl ? ctrl->out_ctrl : -1}, [&]() -> td_s32 {
        if (ctrl != nullptr && !core::below(ctrl->out_ctrl, OT_IVE_SOBEL_OUT_CTRL_BUTT))
            return OT_ERR_IVE_ILLEGAL_PARAM;
        bool hor = ctrl != nullptr && ctrl->out_ctrl != OT_IVE_SOBEL_OUT_CTRL_VER;
        bool ver = ctrl != nullptr && ctrl->out_ctrl != OT_IVE_SOBEL_OUT_CTRL_HOR;
        return first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), hor ? img(dst_h) : TD_SUCCESS,
                              ver ? img(dst_v) : TD_SUCCESS});
    });
}

td_s32 ss_mpi_ive_16bit_to_8bit(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                                const ot_ive_16bit_to_8bit_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_16bit_to_8bit", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        if (ctrl != nullptr && (!core::below(ctrl->mode, OT_IVE_16BIT_TO_8BIT_MODE_BUTT) || ctrl->denominator == 0)) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        return first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), img(dst)});
    });
}

td_s32 ss_mpi_ive_threshold(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                            const ot_ive_threshold_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_threshold", {ctrl ? ctrl->mode : -1}, [&]() -> td_s32 {
        if (ctrl != nullptr && !core::below(ctrl->mode, OT_IVE_THRESHOLD_MODE_BUTT)) return OT_ERR_IVE_ILLEGAL_PARAM;
        return first_failure({ptr(handle), ptr(ctrl), flag(is_instant), img(src), img(dst)});
    });
}

td_s32 ss_mpi_ive_hist(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_mem_info* dst,
                       td_bool is_instant) {
    return core::call("ss_mpi_ive_hist", {}, [&]() -> td_s32 {
        if (dst != nullptr && dst->size < 256 * sizeof(td_u32)) return OT_ERR_IVE_ILLEGAL_PARAM;
        return first_failure({ptr(handle), flag(is_instant), img(src), mem(dst)});
    });
}

td_s32 ss_mpi_ive_resize(ot_ive_handle* handle, const ot_svp_src_img src[], const ot_svp_dst_img dst[],
                         const ot_ive_resize_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_resize", {ctrl ? ctrl->num : -1}, [&]() -> td_s32 {
        if (handle == nullptr || src == nullptr || dst == nullptr || ctrl == nullptr) return OT_ERR_IVE_NULL_PTR;
        if (!core::below(ctrl->mode, OT_IVE_RESIZE_MODE_BUTT) || ctrl->num == 0) return OT_ERR_IVE_ILLEGAL_PARAM;
        for (td_u16 i = 0; i < ctrl->num; ++i) {
            if (img(&src[i]) != TD_SUCCESS || img(&dst[i]) != TD_SUCCESS) return OT_ERR_IVE_BAD_ADDR;
        }
        return first_failure({flag(is_instant), mem(&ctrl->mem)});
    });
}

td_s32 ss_mpi_ive_ncc(ot_ive_handle* handle, const ot_svp_src_img* src1, const ot_svp_src_img* src2,
                      const ot_svp_dst_mem_info* dst, td_bool is_instant) {
    return core::call("ss_mpi_ive_ncc", {}, [&]() -> td_s32 {
        if (dst != nullptr && dst->size < sizeof(ot_ive_ncc_dst_mem)) return OT_ERR_IVE_ILLEGAL_PARAM;
        return first_failure({ptr(handle), flag(is_instant), img(src1), img(src2), mem(dst)});
    });
}

td_s32 ss_mpi_ive_query(ot_ive_handle handle, td_bool* is_finish, td_bool is_block) {
    return core::call("ss_mpi_ive_query", {handle, is_block}, [&]() -> td_s32 {
        return first_failure({ptr(is_finish), flag(is_block)});
    });
}

}  // extern "C"
