/*
 * Media SDK host stand-in: basic types, module ids, status codes, channel
 * addresses, geometry, payload types, pixel formats and the video frame
 * record shared by every module.
 *
 * Status convention: every ss_mpi_ call returns a 32-bit status, 0 on
 * success. A failure is 0xA0000000 | module id << 16 | level << 13 | code,
 * negative as a signed value; callers log it with "%#x". The codes are listed
 * in ot_err_code below and in docs/mpi.md.
 */
#ifndef SS_MPI_TYPES_H
#define SS_MPI_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ---- */
typedef uint8_t td_u8;
typedef uint16_t td_u16;
typedef uint32_t td_u32;
typedef uint64_t td_u64;
typedef int8_t td_s8;
typedef int16_t td_s16;
typedef int32_t td_s32;
typedef int64_t td_s64;
typedef char td_char;
typedef float td_float;
typedef double td_double;
typedef void td_void;
typedef td_u64 td_phys_addr_t;

/* The SDK's boolean: 32 bits, 0 false, 1 true. */
typedef td_u32 td_bool;
#define TD_FALSE 0U
#define TD_TRUE 1U

#define TD_SUCCESS 0
#define TD_FAILURE (-1)
#ifdef __cplusplus
#define TD_NULL nullptr
#else
#define TD_NULL ((void*)0)
#endif

/* ---- module ids (the first word of a channel address) ---- */
typedef enum {
    OT_ID_VB = 1,
    OT_ID_SYS = 2,
    OT_ID_VDEC = 5,
    OT_ID_AVS = 6,
    OT_ID_VPSS = 7,
    OT_ID_VENC = 8,
    OT_ID_VGS = 9,
    OT_ID_VO = 15,
    OT_ID_VI = 16,
    OT_ID_IVE = 29,
    OT_ID_HDMI = 32,
    OT_ID_BUTT = 33
} ot_mod_id;

/* Channel address {module id, device id, channel id}. For VPSS the device is
 * the group, for VO the video layer, for VI the pipe. */
typedef struct {
    ot_mod_id mod_id;
    td_s32 dev_id;
    td_s32 chn_id;
} ot_mpp_chn;

/* ---- status codes ---- */
#define OT_ERR_LEVEL_ERROR 4U
#define OT_DEFINE_ERR(mod, level, code) \
    ((td_s32)(0xA0000000U | ((td_u32)(mod) << 16) | ((td_u32)(level) << 13) | (td_u32)(code)))

typedef enum {
    OT_ERR_INVALID_DEV_ID = 1, /* device, group, layer or pipe id out of range */
    OT_ERR_INVALID_CHN_ID = 2, /* channel id out of range */
    OT_ERR_ILLEGAL_PARAM = 3,  /* a value outside its range or inconsistent */
    OT_ERR_EXIST = 4,          /* already created / bound */
    OT_ERR_UNEXIST = 5,        /* not created / not bound / unknown handle */
    OT_ERR_NULL_PTR = 10,      /* a required pointer is null */
    OT_ERR_NOT_CONFIG = 11,    /* used before its attributes were set */
    OT_ERR_NOT_SUPPORT = 12,   /* not supported (unknown payload, engine not present) */
    OT_ERR_NOT_PERM = 13,      /* not allowed in the current state */
    OT_ERR_NO_MEM = 16,        /* host memory exhausted */
    OT_ERR_NO_BUF = 17,        /* no buffer (pool missing or exhausted) */
    OT_ERR_BUF_EMPTY = 18,     /* nothing to take (no frame, no stream) */
    OT_ERR_BUF_FULL = 19,      /* queue full */
    OT_ERR_NOT_READY = 20,     /* the media system is not initialised */
    OT_ERR_BAD_ADDR = 21,      /* an address outside every registered block */
    OT_ERR_BUSY = 65           /* resource in use / engine task not finished */
} ot_err_code;

#define OT_MOD_ERR(mod, code) OT_DEFINE_ERR(mod, OT_ERR_LEVEL_ERROR, code)

/* ---- geometry ---- */
typedef struct {
    td_s32 x;
    td_s32 y;
} ot_point;

typedef struct {
    td_u32 width;
    td_u32 height;
} ot_size;

typedef struct {
    td_s32 x;
    td_s32 y;
    td_u32 width;
    td_u32 height;
} ot_rect;

/* ---- payload types ---- */
typedef enum {
    OT_PT_JPEG = 26,
    OT_PT_H264 = 96,
    OT_PT_MP4VIDEO = 230,
    OT_PT_H265 = 265,
    OT_PT_MJPEG = 1002
} ot_payload_type;

/* ---- pixel formats (only the values the system uses are named) ---- */
typedef enum {
    OT_PIXEL_FORMAT_RGB_888_PLANAR = 3, /* three full planes, 1 byte each */
    OT_PIXEL_FORMAT_ARGB_8888 = 11,
    OT_PIXEL_FORMAT_ABGR_8888 = 18,
    OT_PIXEL_FORMAT_RGB_BAYER_8BPP = 19,
    OT_PIXEL_FORMAT_RGB_BAYER_10BPP = 20,
    OT_PIXEL_FORMAT_RGB_BAYER_12BPP = 21,
    OT_PIXEL_FORMAT_RGB_BAYER_14BPP = 22,
    OT_PIXEL_FORMAT_RGB_BAYER_16BPP = 23,
    OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 = 27,
    OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 28, /* NV21: every decoded, scaled and encoded frame */
    OT_PIXEL_FORMAT_YUV_SEMIPLANAR_422 = 30,
    OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 31, /* NV12 */
    OT_PIXEL_FORMAT_YUYV_PACKAGE_422 = 33,   /* 33 to 41: packed 4:2:2 orders */
    OT_PIXEL_FORMAT_YVYU_PACKAGE_422 = 34,
    OT_PIXEL_FORMAT_UYVY_PACKAGE_422 = 35,
    OT_PIXEL_FORMAT_VYUY_PACKAGE_422 = 36,
    OT_PIXEL_FORMAT_YYUV_PACKAGE_422 = 37,
    OT_PIXEL_FORMAT_YYVU_PACKAGE_422 = 38,
    OT_PIXEL_FORMAT_UVYY_PACKAGE_422 = 39,
    OT_PIXEL_FORMAT_VUYY_PACKAGE_422 = 40,
    OT_PIXEL_FORMAT_VY1UY0_PACKAGE_422 = 41,
    OT_PIXEL_FORMAT_YUV_400 = 42, /* luma only */
    OT_PIXEL_FORMAT_MODEL_UNSET = 44, /* a plate model's expected format until the model loads; no frame has it */
    OT_PIXEL_FORMAT_GRAY_8 = 53,  /* one 8-bit plane */
    OT_PIXEL_FORMAT_NONE = 60,    /* no format: a model input no frame matches */
    OT_PIXEL_FORMAT_BUTT = 64
} ot_pixel_format;

typedef enum {
    OT_VIDEO_FIELD_TOP = 1,
    OT_VIDEO_FIELD_BOTTOM = 2,
    OT_VIDEO_FIELD_INTERLACED = 3,
    OT_VIDEO_FIELD_FRAME = 4, /* progressive frame */
    OT_VIDEO_FIELD_BUTT
} ot_video_field;

typedef enum { OT_VIDEO_FORMAT_LINEAR = 0, OT_VIDEO_FORMAT_TILE_64x16 = 1, OT_VIDEO_FORMAT_BUTT } ot_video_format;

typedef enum {
    OT_COMPRESS_MODE_NONE = 0,
    OT_COMPRESS_MODE_SEG = 1,
    OT_COMPRESS_MODE_LINE = 2,
    OT_COMPRESS_MODE_FRAME = 3,
    OT_COMPRESS_MODE_BUTT
} ot_compress_mode;

typedef enum {
    OT_DYNAMIC_RANGE_SDR8 = 0,
    OT_DYNAMIC_RANGE_SDR10 = 1,
    OT_DYNAMIC_RANGE_HDR10 = 2,
    OT_DYNAMIC_RANGE_BUTT
} ot_dynamic_range;

typedef enum { OT_COLOR_GAMUT_BT601 = 0, OT_COLOR_GAMUT_BT709 = 1, OT_COLOR_GAMUT_BUTT } ot_color_gamut;

typedef enum { OT_DATA_BIT_WIDTH_8 = 0, OT_DATA_BIT_WIDTH_10 = 1, OT_DATA_BIT_WIDTH_BUTT } ot_data_bit_width;

typedef enum {
    OT_ROTATION_0 = 0,
    OT_ROTATION_90 = 1,
    OT_ROTATION_180 = 2,
    OT_ROTATION_270 = 3,
    OT_ROTATION_BUTT
} ot_rotation;

/* Coordinates of a crop: ratio (thousandths of the picture) or absolute pixels. */
typedef enum { OT_COORD_RATIO = 0, OT_COORD_ABS = 1, OT_COORD_BUTT } ot_coord;

typedef struct {
    td_bool enable;
    ot_coord crop_coord;
    ot_rect crop_rect;
} ot_crop_info;

/* Source and destination frame rate; -1 and -1 turn the control off. */
typedef struct {
    td_s32 src_frame_rate;
    td_s32 dst_frame_rate;
} ot_frame_rate_ctrl;

/* Low delay of a decoder or scaler channel: output starts after line_cnt lines. */
typedef struct {
    td_bool enable;
    td_u32 line_cnt;
    td_bool one_buf_en;
} ot_low_delay_info;

/* ---- the video frame ---- */
typedef struct {
    td_u32 width;
    td_u32 height;
    ot_video_field field;
    ot_pixel_format pixel_format;
    ot_video_format video_format;
    ot_compress_mode compress_mode;
    ot_dynamic_range dynamic_range;
    ot_color_gamut color_gamut;
    td_u32 header_stride[3];
    td_u32 stride[3];
    td_phys_addr_t header_phys_addr[3];
    td_phys_addr_t phys_addr[3];
    td_void* header_virt_addr[3];
    td_void* virt_addr[3];
    td_s16 offset_top;
    td_s16 offset_bottom;
    td_s16 offset_left;
    td_s16 offset_right;
    td_u32 time_ref;
    td_u64 pts;
    td_u64 user_data[2];
    td_u32 frame_flag;
    td_u32 reserved;
} ot_video_frame;

/* A frame with the pool its block came from and the module that made it. */
typedef struct {
    ot_video_frame video_frame;
    td_u32 pool_id;
    ot_mod_id mod_id;
} ot_video_frame_info;

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_TYPES_H */
