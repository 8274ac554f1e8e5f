/*
 * Media SDK host stand-in: video output (VO): devices, their video layer
 * (same id as the device) and the layer's windows (channels).
 *
 * Devices, layers and windows keep and check what the calls set. An enabled
 * window shows the newest frame bound to it (NV21); tests look at the
 * composed screen with ss_mpi_test::vo_snapshot.
 */
#ifndef SS_MPI_VO_H
#define SS_MPI_VO_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_VO_INVALID_DEV_ID OT_MOD_ERR(OT_ID_VO, OT_ERR_INVALID_DEV_ID)
#define OT_ERR_VO_INVALID_CHN_ID OT_MOD_ERR(OT_ID_VO, OT_ERR_INVALID_CHN_ID)
#define OT_ERR_VO_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_VO, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_VO_NULL_PTR OT_MOD_ERR(OT_ID_VO, OT_ERR_NULL_PTR)
#define OT_ERR_VO_NOT_CONFIG OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_CONFIG)
#define OT_ERR_VO_NOT_SUPPORT OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_SUPPORT)
#define OT_ERR_VO_NOT_PERM OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_PERM)
#define OT_ERR_VO_NOT_READY OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_READY)

#define OT_VO_MAX_DEV_NUM 2
#define OT_VO_MAX_LAYER_NUM 3 /* video layers 0 and 1 (one per device) and the picture-in-picture layer */
#define OT_VO_LAYER_PIP 2      /* shown on top of the video layer of the device it is bound to */
#define OT_VO_MAX_CHN_NUM 64
#define OT_VO_MIN_BUF_LEN 3
#define OT_VO_MAX_BUF_LEN 15

typedef td_s32 ot_vo_dev;
typedef td_s32 ot_vo_layer;
typedef td_s32 ot_vo_chn;

/* Interface-type bits of a device. */
typedef td_u32 ot_vo_intf_type;
#define OT_VO_INTF_CVBS 0x01U
#define OT_VO_INTF_VGA 0x02U
#define OT_VO_INTF_BT656 0x04U
#define OT_VO_INTF_BT1120 0x08U
#define OT_VO_INTF_HDMI 0x10U
#define OT_VO_INTF_MIPI 0x20U

/* Interface timings: picture size and frame rate. */
typedef enum {
    OT_VO_OUT_PAL = 0,  /* 720x576 25 Hz */
    OT_VO_OUT_NTSC = 1, /* 720x480 30 Hz */
    OT_VO_OUT_960H_PAL = 2,
    OT_VO_OUT_960H_NTSC = 3,
    OT_VO_OUT_640x480_60 = 4,
    OT_VO_OUT_480P60 = 5,
    OT_VO_OUT_576P50 = 6,
    OT_VO_OUT_800x600_60 = 7,
    OT_VO_OUT_1024x768_60 = 8,
    OT_VO_OUT_720P50 = 9,
    OT_VO_OUT_720P60 = 10,
    OT_VO_OUT_1280x800_60 = 11,
    OT_VO_OUT_1280x1024_60 = 12,
    OT_VO_OUT_1366x768_60 = 13,
    OT_VO_OUT_1400x1050_60 = 14,
    OT_VO_OUT_1440x900_60 = 15,
    OT_VO_OUT_1680x1050_60 = 16,
    OT_VO_OUT_1080P24 = 17,
    OT_VO_OUT_1080P25 = 18,
    OT_VO_OUT_1080P30 = 19,
    OT_VO_OUT_1080I50 = 20,
    OT_VO_OUT_1080I60 = 21,
    OT_VO_OUT_1080P50 = 22,
    OT_VO_OUT_1080P60 = 23,
    OT_VO_OUT_1600x1200_60 = 24,
    OT_VO_OUT_1920x1200_60 = 25,
    OT_VO_OUT_1920x2160_30 = 26,
    OT_VO_OUT_2560x1440_30 = 27,
    OT_VO_OUT_2560x1440_60 = 28,
    OT_VO_OUT_2560x1600_60 = 29,
    OT_VO_OUT_3840x2160_24 = 30,
    OT_VO_OUT_3840x2160_25 = 31,
    OT_VO_OUT_3840x2160_30 = 32,
    OT_VO_OUT_3840x2160_50 = 33,
    OT_VO_OUT_3840x2160_60 = 34,
    OT_VO_OUT_4096x2160_24 = 35,
    OT_VO_OUT_4096x2160_25 = 36,
    OT_VO_OUT_4096x2160_30 = 37,
    OT_VO_OUT_4096x2160_50 = 38,
    OT_VO_OUT_4096x2160_60 = 39,
    OT_VO_OUT_7680x4320_30 = 40,
    OT_VO_OUT_240x320_50 = 41,
    OT_VO_OUT_320x240_50 = 42,
    OT_VO_OUT_240x320_60 = 43,
    OT_VO_OUT_320x240_60 = 44,
    OT_VO_OUT_800x600_50 = 45,
    OT_VO_OUT_720x1280_60 = 46,
    OT_VO_OUT_1080x1920_60 = 47,
    OT_VO_OUT_USER = 48, /* timing from the public attributes' sync information */
    OT_VO_OUT_BUTT
} ot_vo_intf_sync;

/* User timing, used with OT_VO_OUT_USER. */
typedef struct {
    td_bool interlaced;
    td_u16 hact; /* active pixels per line */
    td_u16 vact; /* active lines */
    td_u16 hbb;
    td_u16 hfb;
    td_u16 vbb;
    td_u16 vfb;
    td_u16 hpw;
    td_u16 vpw;
    td_bool idv;
    td_bool ihs;
    td_bool ivs;
} ot_vo_sync_info;

typedef struct {
    td_u32 bg_color; /* RGB888 */
    ot_vo_intf_type intf_type;
    ot_vo_intf_sync intf_sync;
    ot_vo_sync_info sync_info;
} ot_vo_pub_attr;

/* Pixel clock of a user timing. */
typedef struct {
    td_u32 clk_source;
    td_u32 pix_clk_khz;
    td_u32 dev_div;
    td_bool clk_reverse_en;
} ot_vo_user_sync_info;

typedef enum {
    OT_VO_PARTITION_MODE_SINGLE = 0,
    OT_VO_PARTITION_MODE_MULTI = 1,
    OT_VO_PARTITION_MODE_BUTT
} ot_vo_partition_mode;

typedef struct {
    ot_rect display_rect; /* where the layer lies on the screen */
    ot_size img_size;     /* the layer's picture, scaled into display_rect */
    td_u32 display_frame_rate;
    ot_pixel_format pixel_format;
    td_bool double_frame_en;
    td_bool cluster_mode_en;
    ot_dynamic_range dst_dynamic_range;
    td_u32 display_buf_len;
    ot_vo_partition_mode partition_mode;
    ot_compress_mode compress_mode;
} ot_vo_video_layer_attr;

/* A window of the layer's picture. */
typedef struct {
    td_u32 priority;
    ot_rect rect;
    td_bool deflicker_en;
} ot_vo_chn_attr;

typedef enum {
    OT_VO_CSC_MATRIX_IDENTITY = 0, /* YUV out as it is */
    OT_VO_CSC_MATRIX_TO_RGB = 19,  /* RGB output on HDMI */
    OT_VO_CSC_MATRIX_BUTT = 32
} ot_vo_csc_matrix;

typedef struct {
    ot_vo_csc_matrix csc_matrix;
    td_u32 luma;
    td_u32 contrast;
    td_u32 hue;
    td_u32 saturation;
    td_bool ex_csc_en;
} ot_vo_csc;

typedef struct {
    ot_vo_csc csc;
} ot_vo_hdmi_param;

td_s32 ss_mpi_vo_set_pub_attr(ot_vo_dev dev, const ot_vo_pub_attr* pub_attr);
td_s32 ss_mpi_vo_get_pub_attr(ot_vo_dev dev, ot_vo_pub_attr* pub_attr);
td_s32 ss_mpi_vo_set_user_sync_info(ot_vo_dev dev, const ot_vo_user_sync_info* sync_info);
td_s32 ss_mpi_vo_set_dev_frame_rate(ot_vo_dev dev, td_u32 frame_rate);
td_s32 ss_mpi_vo_get_dev_frame_rate(ot_vo_dev dev, td_u32* frame_rate);
td_s32 ss_mpi_vo_enable(ot_vo_dev dev);
/* Refused while the device's video layer, or a layer bound to it, is enabled. */
td_s32 ss_mpi_vo_disable(ot_vo_dev dev);

/* The picture-in-picture layer joins a device (one at a time); only while
 * the layer is disabled. The video layers belong to their device for good. */
td_s32 ss_mpi_vo_bind_layer(ot_vo_layer layer, ot_vo_dev dev);
td_s32 ss_mpi_vo_unbind_layer(ot_vo_layer layer, ot_vo_dev dev);

td_s32 ss_mpi_vo_set_video_layer_attr(ot_vo_layer layer, const ot_vo_video_layer_attr* layer_attr);
td_s32 ss_mpi_vo_get_video_layer_attr(ot_vo_layer layer, ot_vo_video_layer_attr* layer_attr);
td_s32 ss_mpi_vo_enable_video_layer(ot_vo_layer layer);
/* Also disables the layer's windows. */
td_s32 ss_mpi_vo_disable_video_layer(ot_vo_layer layer);

td_s32 ss_mpi_vo_set_chn_attr(ot_vo_layer layer, ot_vo_chn chn, const ot_vo_chn_attr* chn_attr);
td_s32 ss_mpi_vo_get_chn_attr(ot_vo_layer layer, ot_vo_chn chn, ot_vo_chn_attr* chn_attr);
td_s32 ss_mpi_vo_enable_chn(ot_vo_layer layer, ot_vo_chn chn);
td_s32 ss_mpi_vo_disable_chn(ot_vo_layer layer, ot_vo_chn chn);

td_s32 ss_mpi_vo_set_hdmi_param(ot_vo_dev dev, const ot_vo_hdmi_param* hdmi_param);
td_s32 ss_mpi_vo_get_hdmi_param(ot_vo_dev dev, ot_vo_hdmi_param* hdmi_param);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_VO_H */
