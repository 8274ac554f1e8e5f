/*
 * Media SDK host stand-in: image, data and memory records of the image
 * engine (IVE), in MMZ memory.
 */
#ifndef SS_MPI_SVP_H
#define SS_MPI_SVP_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Image types. Strides are in pixels; in a multi-plane image plane i + 1
 * starts right after plane i. */
typedef enum {
    OT_SVP_IMG_TYPE_U8C1 = 0, /* one plane, 1 byte per pixel */
    OT_SVP_IMG_TYPE_S8C1 = 1,
    OT_SVP_IMG_TYPE_YUV420SP = 2, /* luma, then interleaved chroma of half height */
    OT_SVP_IMG_TYPE_YUV422SP = 3, /* luma, then interleaved chroma of full height */
    OT_SVP_IMG_TYPE_YUV420P = 4,
    OT_SVP_IMG_TYPE_YUV422P = 5,
    OT_SVP_IMG_TYPE_S8C2_PACKAGE = 6,
    OT_SVP_IMG_TYPE_S8C2_PLANAR = 7,
    OT_SVP_IMG_TYPE_S16C1 = 8, /* one plane, 2 bytes per pixel */
    OT_SVP_IMG_TYPE_U16C1 = 9,
    OT_SVP_IMG_TYPE_U8C3_PACKAGE = 10, /* one plane, B G R interleaved */
    OT_SVP_IMG_TYPE_U8C3_PLANAR = 11,  /* three full planes */
    OT_SVP_IMG_TYPE_S32C1 = 12,
    OT_SVP_IMG_TYPE_U32C1 = 13, /* one plane, 4 bytes per pixel */
    OT_SVP_IMG_TYPE_S64C1 = 14,
    OT_SVP_IMG_TYPE_U64C1 = 15,
    OT_SVP_IMG_TYPE_BUTT = 16
} ot_svp_img_type;

/* An image: 72 bytes. */
typedef struct {
    td_u64 phys_addr[3];
    td_u64 virt_addr[3];
    td_u32 stride[3];
    td_u32 width;
    td_u32 height;
    ot_svp_img_type type;
} ot_svp_img;

#ifdef __cplusplus
static_assert(sizeof(ot_svp_img) == 72, "ot_svp_img is 72 bytes");
#else
_Static_assert(sizeof(ot_svp_img) == 72, "ot_svp_img is 72 bytes");
#endif

typedef ot_svp_img ot_svp_src_img;
typedef ot_svp_img ot_svp_dst_img;

/* A two-dimensional byte area: height rows of width bytes, stride bytes apart. */
typedef struct {
    td_u64 phys_addr;
    td_u64 virt_addr;
    td_u32 stride;
    td_u32 width;
    td_u32 height;
    td_u32 reserved;
} ot_svp_data;

typedef ot_svp_data ot_svp_src_data;
typedef ot_svp_data ot_svp_dst_data;

/* A plain memory block. */
typedef struct {
    td_u64 phys_addr;
    td_u64 virt_addr;
    td_u32 size;
} ot_svp_mem_info;

typedef ot_svp_mem_info ot_svp_src_mem_info;
typedef ot_svp_mem_info ot_svp_dst_mem_info;

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_SVP_H */
