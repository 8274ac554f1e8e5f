/*
 * Media SDK host stand-in: image engine (IVE): DMA, colour conversion, add,
 * Sobel, 16-to-8-bit, threshold, histogram, resize, cross-correlation, the
 * KCF tracker and the completion query.
 *
 * A task is submitted with a handle; ss_mpi_ive_query with is_block answers
 * OT_ERR_IVE_BUSY (0xa01d8041) while the task is not finished.
 *
 * In this stand-in every task is done when its submission returns. Resize,
 * cross-correlation and the modes nothing uses check their arguments and
 * answer OT_ERR_IVE_NOT_SUPPORT.
 */
#ifndef SS_MPI_IVE_H
#define SS_MPI_IVE_H

#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_IVE_INVALID_DEV_ID OT_MOD_ERR(OT_ID_IVE, OT_ERR_INVALID_DEV_ID)
#define OT_ERR_IVE_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_IVE, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_IVE_NULL_PTR OT_MOD_ERR(OT_ID_IVE, OT_ERR_NULL_PTR) /* 0xa01d800a */
#define OT_ERR_IVE_NOT_SUPPORT OT_MOD_ERR(OT_ID_IVE, OT_ERR_NOT_SUPPORT)
#define OT_ERR_IVE_NOT_PERM OT_MOD_ERR(OT_ID_IVE, OT_ERR_NOT_PERM)
#define OT_ERR_IVE_EXIST OT_MOD_ERR(OT_ID_IVE, OT_ERR_EXIST)
#define OT_ERR_IVE_UNEXIST OT_MOD_ERR(OT_ID_IVE, OT_ERR_UNEXIST)
#define OT_ERR_IVE_NO_MEM OT_MOD_ERR(OT_ID_IVE, OT_ERR_NO_MEM)
#define OT_ERR_IVE_BAD_ADDR OT_MOD_ERR(OT_ID_IVE, OT_ERR_BAD_ADDR)
#define OT_ERR_IVE_BUSY OT_MOD_ERR(OT_ID_IVE, OT_ERR_BUSY) /* 0xa01d8041: task not finished */

typedef td_s32 ot_ive_handle;

/* ---- DMA ---- */
typedef enum {
    OT_IVE_DMA_MODE_DIRECT_COPY = 0,
    OT_IVE_DMA_MODE_INTERVAL_COPY = 1, /* elem_size bytes of every hor_seg_size bytes, every ver_seg_rows rows */
    OT_IVE_DMA_MODE_SET_3BYTE = 2,
    OT_IVE_DMA_MODE_SET_8BYTE = 3, /* every byte from the 8-byte pattern val */
    OT_IVE_DMA_MODE_BUTT
} ot_ive_dma_mode;

typedef struct {
    ot_ive_dma_mode mode;
    td_u64 val;
    td_u8 hor_seg_size;
    td_u8 elem_size;
    td_u8 ver_seg_rows;
} ot_ive_dma_ctrl;

/* ---- colour conversion ---- */
typedef enum {
    OT_IVE_CSC_MODE_VIDEO_BT601_YUV_TO_RGB = 0,
    OT_IVE_CSC_MODE_VIDEO_BT709_YUV_TO_RGB = 1,
    OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB = 2,
    OT_IVE_CSC_MODE_PIC_BT709_YUV_TO_RGB = 3,
    OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_HSV = 4,
    OT_IVE_CSC_MODE_PIC_BT709_YUV_TO_HSV = 5,
    OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_LAB = 6,
    OT_IVE_CSC_MODE_PIC_BT709_YUV_TO_LAB = 7,
    OT_IVE_CSC_MODE_VIDEO_BT601_RGB_TO_YUV = 8,
    OT_IVE_CSC_MODE_VIDEO_BT709_RGB_TO_YUV = 9,
    OT_IVE_CSC_MODE_PIC_BT601_RGB_TO_YUV = 10,
    OT_IVE_CSC_MODE_PIC_BT709_RGB_TO_YUV = 11,
    OT_IVE_CSC_MODE_BUTT
} ot_ive_csc_mode;

typedef struct {
    ot_ive_csc_mode mode;
} ot_ive_csc_ctrl;

/* ---- add: dst = x * src1 + y * src2, weights as fractions of 65,536 ---- */
typedef struct {
    td_u16 x;
    td_u16 y;
} ot_ive_add_ctrl;

/* ---- Sobel ---- */
typedef enum {
    OT_IVE_SOBEL_OUT_CTRL_BOTH = 0,
    OT_IVE_SOBEL_OUT_CTRL_HOR = 1,
    OT_IVE_SOBEL_OUT_CTRL_VER = 2,
    OT_IVE_SOBEL_OUT_CTRL_BUTT
} ot_ive_sobel_out_ctrl;

#define OT_IVE_MASK_NUM 25

typedef struct {
    ot_ive_sobel_out_ctrl out_ctrl;
    td_s8 mask[OT_IVE_MASK_NUM]; /* 5 x 5; the vertical mask is its transpose */
} ot_ive_sobel_ctrl;

/* ---- 16-bit to 8-bit: value * numerator / denominator ---- */
typedef enum {
    OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_S8 = 0,
    OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_U8_ABS = 1,
    OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_U8_BIAS = 2,
    OT_IVE_16BIT_TO_8BIT_MODE_U16_TO_U8 = 3,
    OT_IVE_16BIT_TO_8BIT_MODE_BUTT
} ot_ive_16bit_to_8bit_mode;

typedef struct {
    ot_ive_16bit_to_8bit_mode mode;
    td_u16 denominator;
    td_u8 numerator;
    td_s8 bias;
} ot_ive_16bit_to_8bit_ctrl;

/* ---- threshold ---- */
typedef enum {
    OT_IVE_THRESHOLD_MODE_BINARY = 0, /* <= low: min_val, > low: max_val */
    OT_IVE_THRESHOLD_MODE_TRUNC = 1,
    OT_IVE_THRESHOLD_MODE_TO_MIN_VAL = 2,
    OT_IVE_THRESHOLD_MODE_MIN_MID_MAX = 3,
    OT_IVE_THRESHOLD_MODE_BUTT
} ot_ive_threshold_mode;

typedef struct {
    ot_ive_threshold_mode mode;
    td_u8 low_threshold;
    td_u8 high_threshold;
    td_u8 min_val;
    td_u8 mid_val;
    td_u8 max_val;
} ot_ive_threshold_ctrl;

/* ---- resize ---- */
typedef enum { OT_IVE_RESIZE_MODE_LINEAR = 0, OT_IVE_RESIZE_MODE_AREA = 1, OT_IVE_RESIZE_MODE_BUTT } ot_ive_resize_mode;

typedef struct {
    ot_ive_resize_mode mode;
    ot_svp_mem_info mem; /* work memory */
    td_u16 num;          /* image pairs */
} ot_ive_resize_ctrl;

/* ---- normalised cross-correlation result ---- */
typedef struct {
    td_u64 numerator;
    td_u64 quad_sum1;
    td_u64 quad_sum2;
    td_u8 reserved[8];
} ot_ive_ncc_dst_mem;

/* ---- KCF tracker ---- */
/* Runs on OpenCV's KCF filter on plane 0 of the source: trained objects are
 * initialised on the frame, tracked ones updated; a lost object returns to
 * the free objects, and get_obj_bbox then gives a count of 0. */
/* x and y in 24.8 fixed point (pixels x 256), width and height in pixels. */
typedef struct {
    td_s32 x;
    td_s32 y;
    td_u32 width;
    td_u32 height;
} ot_ive_rect_s24q8;

typedef struct {
    ot_ive_rect_s24q8 roi;
    td_u32 roi_id;
} ot_ive_roi_info;

/* The engine's object list, created on caller memory. */
typedef struct {
    td_u64 mem_phys_addr;
    td_u64 mem_virt_addr;
    td_u32 mem_size;
    td_u32 max_obj_num;
    td_u32 free_obj_num;
    td_u32 train_obj_num;
    td_u32 track_obj_num; /* objects still tracked */
} ot_ive_kcf_obj_list;

typedef struct {
    ot_ive_roi_info roi_info;
    td_bool is_track_ok;
} ot_ive_kcf_bbox;

typedef struct {
    td_u32 max_bbox_num;
    td_s32 resp_threshold;
} ot_ive_kcf_bbox_ctrl;

typedef struct {
    ot_ive_csc_mode csc_mode;
    ot_svp_mem_info tmp_buf;
    td_u16 interp_factor;
    td_u16 lambda;
    td_u16 sigma;
    td_u8 norm_trunc_alfa;
    td_u8 resp_threshold;
} ot_ive_kcf_proc_ctrl;

td_s32 ss_mpi_ive_dma(ot_ive_handle* handle, const ot_svp_src_data* src, const ot_svp_dst_data* dst,
                      const ot_ive_dma_ctrl* ctrl, td_bool is_instant);
td_s32 ss_mpi_ive_csc(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                      const ot_ive_csc_ctrl* ctrl, td_bool is_instant);
td_s32 ss_mpi_ive_add(ot_ive_handle* handle, const ot_svp_src_img* src1, const ot_svp_src_img* src2,
                      const ot_svp_dst_img* dst, const ot_ive_add_ctrl* ctrl, td_bool is_instant);
td_s32 ss_mpi_ive_sobel(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst_h,
                        const ot_svp_dst_img* dst_v, const ot_ive_sobel_ctrl* ctrl, td_bool is_instant);
td_s32 ss_mpi_ive_16bit_to_8bit(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                                const ot_ive_16bit_to_8bit_ctrl* ctrl, td_bool is_instant);
td_s32 ss_mpi_ive_threshold(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_img* dst,
                            const ot_ive_threshold_ctrl* ctrl, td_bool is_instant);
/* 256 bins of u32 into dst (1,024 bytes). */
td_s32 ss_mpi_ive_hist(ot_ive_handle* handle, const ot_svp_src_img* src, const ot_svp_dst_mem_info* dst,
                       td_bool is_instant);
td_s32 ss_mpi_ive_resize(ot_ive_handle* handle, const ot_svp_src_img src[], const ot_svp_dst_img dst[],
                         const ot_ive_resize_ctrl* ctrl, td_bool is_instant);
/* ot_ive_ncc_dst_mem into dst. */
td_s32 ss_mpi_ive_ncc(ot_ive_handle* handle, const ot_svp_src_img* src1, const ot_svp_src_img* src2,
                      const ot_svp_dst_mem_info* dst, td_bool is_instant);
td_s32 ss_mpi_ive_query(ot_ive_handle handle, td_bool* is_finish, td_bool is_block);

td_s32 ss_mpi_ive_kcf_get_mem_size(td_u32 max_obj_num, td_u32* size);
td_s32 ss_mpi_ive_kcf_create_obj_list(const ot_svp_mem_info* mem, td_u32 max_obj_num, ot_ive_kcf_obj_list* obj_list);
td_s32 ss_mpi_ive_kcf_destroy_obj_list(ot_ive_kcf_obj_list* obj_list);
/* padding: fixed point with 5 fraction bits (48 = 1.5). */
td_s32 ss_mpi_ive_kcf_create_gauss_peak(td_u32 padding, const ot_svp_dst_mem_info* gauss_peak);
td_s32 ss_mpi_ive_kcf_create_cos_win(const ot_svp_dst_mem_info* cos_win_x, const ot_svp_dst_mem_info* cos_win_y);
td_s32 ss_mpi_ive_kcf_get_train_obj(td_u32 padding, const ot_ive_roi_info roi_info[], td_u32 obj_num,
                                    const ot_svp_mem_info* cos_win_x, const ot_svp_mem_info* cos_win_y,
                                    const ot_svp_mem_info* gauss_peak, ot_ive_kcf_obj_list* obj_list);
td_s32 ss_mpi_ive_kcf_proc(ot_ive_handle* handle, const ot_svp_src_img* src, ot_ive_kcf_obj_list* obj_list,
                           const ot_ive_kcf_proc_ctrl* ctrl, td_bool is_instant);
td_s32 ss_mpi_ive_kcf_get_obj_bbox(ot_ive_kcf_obj_list* obj_list, ot_ive_kcf_bbox bbox[], td_u32* bbox_obj_num,
                                   const ot_ive_kcf_bbox_ctrl* ctrl);
td_s32 ss_mpi_ive_kcf_obj_update(ot_ive_kcf_obj_list* obj_list, const ot_ive_kcf_bbox bbox[], td_u32 bbox_obj_num);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_IVE_H */
