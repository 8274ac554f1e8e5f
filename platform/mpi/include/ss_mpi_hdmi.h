/*
 * Media SDK host stand-in: HDMI transmitter. init -> open -> set attributes
 * -> start; stop -> close -> deinit. The stand-in keeps and checks the state
 * and the attributes.
 */
#ifndef SS_MPI_HDMI_H
#define SS_MPI_HDMI_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each code joins the HDMI module id to a generic error through OT_MOD_ERR, so an HDMI failure can
   be told apart from another module's failure with the same generic cause. */
#define OT_ERR_HDMI_INVALID_DEV_ID OT_MOD_ERR(OT_ID_HDMI, OT_ERR_INVALID_DEV_ID)
#define OT_ERR_HDMI_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_HDMI, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_HDMI_NULL_PTR OT_MOD_ERR(OT_ID_HDMI, OT_ERR_NULL_PTR)
#define OT_ERR_HDMI_NOT_PERM OT_MOD_ERR(OT_ID_HDMI, OT_ERR_NOT_PERM)
#define OT_ERR_HDMI_NOT_READY OT_MOD_ERR(OT_ID_HDMI, OT_ERR_NOT_READY)

/* Device 0 is the only transmitter; OT_HDMI_ID_BUTT equals 1 and marks the end of the range, not a
   device. */
typedef enum { OT_HDMI_ID_0 = 0, OT_HDMI_ID_BUTT } ot_hdmi_id;

/* HDMI video formats (the video-format codes of the output timings). */
typedef enum {
    OT_HDMI_VIDEO_FORMAT_1080P_60 = 0,
    OT_HDMI_VIDEO_FORMAT_1080P_50 = 1,
    OT_HDMI_VIDEO_FORMAT_1080P_30 = 2,
    OT_HDMI_VIDEO_FORMAT_1080P_25 = 3,
    OT_HDMI_VIDEO_FORMAT_1080P_24 = 4,
    OT_HDMI_VIDEO_FORMAT_1080I_60 = 5,
    OT_HDMI_VIDEO_FORMAT_1080I_50 = 6,
    OT_HDMI_VIDEO_FORMAT_720P_60 = 7,
    OT_HDMI_VIDEO_FORMAT_720P_50 = 8,
    OT_HDMI_VIDEO_FORMAT_576P_50 = 9,
    OT_HDMI_VIDEO_FORMAT_480P_60 = 10,
    OT_HDMI_VIDEO_FORMAT_PAL = 11,
    OT_HDMI_VIDEO_FORMAT_NTSC = 12,
    OT_HDMI_VIDEO_FORMAT_640x480_60 = 13,
    OT_HDMI_VIDEO_FORMAT_800x600_60 = 14,
    OT_HDMI_VIDEO_FORMAT_1024x768_60 = 15,
    OT_HDMI_VIDEO_FORMAT_1280x800_60 = 16,
    OT_HDMI_VIDEO_FORMAT_1280x1024_60 = 17,
    OT_HDMI_VIDEO_FORMAT_1366x768_60 = 18,
    OT_HDMI_VIDEO_FORMAT_1440x900_60 = 19,
    OT_HDMI_VIDEO_FORMAT_1400x1050_60 = 20,
    OT_HDMI_VIDEO_FORMAT_1600x1200_60 = 21,
    OT_HDMI_VIDEO_FORMAT_1680x1050_60 = 22,
    OT_HDMI_VIDEO_FORMAT_1920x1200_60 = 23,
    OT_HDMI_VIDEO_FORMAT_2560x1440_30 = 24,
    OT_HDMI_VIDEO_FORMAT_2560x1440_60 = 25,
    OT_HDMI_VIDEO_FORMAT_2560x1600_60 = 26,
    OT_HDMI_VIDEO_FORMAT_1920x2160_30 = 27,
    OT_HDMI_VIDEO_FORMAT_3840x2160P_24 = 28,
    OT_HDMI_VIDEO_FORMAT_3840x2160P_25 = 29,
    OT_HDMI_VIDEO_FORMAT_3840x2160P_30 = 30,
    OT_HDMI_VIDEO_FORMAT_3840x2160P_50 = 31,
    OT_HDMI_VIDEO_FORMAT_3840x2160P_60 = 32,
    OT_HDMI_VIDEO_FORMAT_4096x2160P_24 = 33,
    OT_HDMI_VIDEO_FORMAT_4096x2160P_25 = 34,
    OT_HDMI_VIDEO_FORMAT_4096x2160P_30 = 35,
    OT_HDMI_VIDEO_FORMAT_4096x2160P_50 = 36,
    OT_HDMI_VIDEO_FORMAT_4096x2160P_60 = 37,
    /* Codes 38 and 39 are not used, so the values are not contiguous: OT_HDMI_VIDEO_FORMAT_BUTT is
       42, and a loop up to it meets two values without a name. */
    OT_HDMI_VIDEO_FORMAT_7680x4320P_30 = 40,
    OT_HDMI_VIDEO_FORMAT_VESA_CUSTOMER_DEFINE = 41,
    OT_HDMI_VIDEO_FORMAT_BUTT
} ot_hdmi_video_format;

typedef enum {
    /* The three depths are 8, 10 and 12 bits per colour component, that is 24, 30 or 36 bits per
       pixel. */
    OT_HDMI_DEEP_COLOR_24BIT = 0,
    OT_HDMI_DEEP_COLOR_30BIT = 1,
    OT_HDMI_DEEP_COLOR_36BIT = 2,
    OT_HDMI_DEEP_COLOR_BUTT
} ot_hdmi_deep_color;

typedef struct {
    td_bool hdmi_en;
    ot_hdmi_video_format video_format;
    ot_hdmi_deep_color deep_color_mode;
    td_bool audio_en;
    td_u32 sample_rate;
    td_u32 bit_depth;
    td_bool auth_mode_en;
    td_bool deep_color_adapt_en;
    td_u32 pix_clk;
} ot_hdmi_attr;

td_s32 ss_mpi_hdmi_init(td_void);
/* Closes an open device first. */
td_s32 ss_mpi_hdmi_deinit(td_void);
/* Comes after ss_mpi_hdmi_init. Close stops a started device first and deinit closes an open one
   first, so a deinit on a started device runs stop, close and deinit in turn. */
td_s32 ss_mpi_hdmi_open(ot_hdmi_id hdmi);
/* Stops a started device first. */
td_s32 ss_mpi_hdmi_close(ot_hdmi_id hdmi);
td_s32 ss_mpi_hdmi_get_attr(ot_hdmi_id hdmi, ot_hdmi_attr* attr);
/* In the order above, attributes are set on an opened device before start; filling attr from
   get_attr first and changing only some fields leaves the other fields as they were. */
td_s32 ss_mpi_hdmi_set_attr(ot_hdmi_id hdmi, const ot_hdmi_attr* attr);
td_s32 ss_mpi_hdmi_start(ot_hdmi_id hdmi);
td_s32 ss_mpi_hdmi_stop(ot_hdmi_id hdmi);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_HDMI_H */
