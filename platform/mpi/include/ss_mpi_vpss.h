/*
 * Media SDK host stand-in: video processing (VPSS, the scaler).
 *
 * A group takes one input picture and gives it out on up to 4 physical
 * channels (0 to 3) and 8 extended channels (4 to 11), each at its own size.
 * A started group scales every input picture (from a bind or
 * ss_mpi_vpss_send_frame) to each enabled channel's size and format
 * (semi-planar 4:2:0), hands the frame to the channel's bound destinations
 * and, when the channel has a depth, keeps the newest `depth` frames for
 * ss_mpi_vpss_get_chn_frame. Output frames are linear and writable.
 */
#ifndef SS_MPI_VPSS_H
#define SS_MPI_VPSS_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_VPSS_INVALID_DEV_ID OT_MOD_ERR(OT_ID_VPSS, OT_ERR_INVALID_DEV_ID)
#define OT_ERR_VPSS_INVALID_CHN_ID OT_MOD_ERR(OT_ID_VPSS, OT_ERR_INVALID_CHN_ID)
#define OT_ERR_VPSS_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_VPSS, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_VPSS_EXIST OT_MOD_ERR(OT_ID_VPSS, OT_ERR_EXIST)
#define OT_ERR_VPSS_UNEXIST OT_MOD_ERR(OT_ID_VPSS, OT_ERR_UNEXIST)
#define OT_ERR_VPSS_NULL_PTR OT_MOD_ERR(OT_ID_VPSS, OT_ERR_NULL_PTR)
#define OT_ERR_VPSS_NOT_CONFIG OT_MOD_ERR(OT_ID_VPSS, OT_ERR_NOT_CONFIG)
#define OT_ERR_VPSS_NOT_SUPPORT OT_MOD_ERR(OT_ID_VPSS, OT_ERR_NOT_SUPPORT)
#define OT_ERR_VPSS_NOT_PERM OT_MOD_ERR(OT_ID_VPSS, OT_ERR_NOT_PERM)
#define OT_ERR_VPSS_BUF_EMPTY OT_MOD_ERR(OT_ID_VPSS, OT_ERR_BUF_EMPTY)
#define OT_ERR_VPSS_BUF_FULL OT_MOD_ERR(OT_ID_VPSS, OT_ERR_BUF_FULL)
#define OT_ERR_VPSS_NO_MEM OT_MOD_ERR(OT_ID_VPSS, OT_ERR_NO_MEM)
#define OT_ERR_VPSS_NOT_READY OT_MOD_ERR(OT_ID_VPSS, OT_ERR_NOT_READY)
#define OT_ERR_VPSS_BAD_ADDR OT_MOD_ERR(OT_ID_VPSS, OT_ERR_BAD_ADDR)

#define OT_VPSS_MAX_GRP_NUM 256
#define OT_VPSS_MAX_PHYS_CHN_NUM 4
#define OT_VPSS_MAX_EXT_CHN_NUM 8
#define OT_VPSS_MAX_CHN_NUM (OT_VPSS_MAX_PHYS_CHN_NUM + OT_VPSS_MAX_EXT_CHN_NUM)
#define OT_VPSS_MIN_SIZE 64
#define OT_VPSS_MAX_SIZE 8192
#define OT_VPSS_MAX_DEPTH 8
#define OT_VPSS_MAX_NR_LEVEL 15

typedef td_s32 ot_vpss_grp;
typedef td_s32 ot_vpss_chn;

typedef struct {
    td_bool nr_en;    /* noise reduction */
    td_u32 max_width; /* largest input picture */
    td_u32 max_height;
    ot_pixel_format pixel_format;
    td_u32 nr_level; /* noise-reduction strength, 0 to OT_VPSS_MAX_NR_LEVEL */
    ot_dynamic_range dynamic_range;
    ot_frame_rate_ctrl frame_rate;
} ot_vpss_grp_attr;

typedef enum { OT_VPSS_CHN_MODE_AUTO = 0, OT_VPSS_CHN_MODE_USER = 1, OT_VPSS_CHN_MODE_BUTT } ot_vpss_chn_mode;

typedef struct {
    td_bool mirror_en;
    td_bool flip_en;
    td_bool border_en;
    td_u32 width;
    td_u32 height;
    td_u32 depth; /* frames kept for ss_mpi_vpss_get_chn_frame */
    ot_vpss_chn_mode chn_mode;
    ot_video_format video_format;
    ot_pixel_format pixel_format;
    ot_dynamic_range dynamic_range;
    ot_compress_mode compress_mode;
    ot_frame_rate_ctrl frame_rate;
} ot_vpss_chn_attr;

/* An extended channel scales the output of a physical channel once more. */
typedef struct {
    ot_vpss_chn bind_chn;
    td_u32 width;
    td_u32 height;
    ot_video_format video_format;
    ot_pixel_format pixel_format;
    ot_dynamic_range dynamic_range;
    ot_compress_mode compress_mode;
    td_u32 depth;
    ot_frame_rate_ctrl frame_rate;
} ot_vpss_ext_chn_attr;

td_s32 ss_mpi_vpss_create_grp(ot_vpss_grp grp, const ot_vpss_grp_attr* grp_attr);
/* Refused while the group runs; disables the channels still enabled. */
td_s32 ss_mpi_vpss_destroy_grp(ot_vpss_grp grp);
td_s32 ss_mpi_vpss_start_grp(ot_vpss_grp grp);
td_s32 ss_mpi_vpss_stop_grp(ot_vpss_grp grp);
td_s32 ss_mpi_vpss_get_grp_attr(ot_vpss_grp grp, ot_vpss_grp_attr* grp_attr);
td_s32 ss_mpi_vpss_set_grp_attr(ot_vpss_grp grp, const ot_vpss_grp_attr* grp_attr);

/* Physical channels 0 to 3. */
td_s32 ss_mpi_vpss_set_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_chn_attr* chn_attr);
td_s32 ss_mpi_vpss_get_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_chn_attr* chn_attr);
/* Extended channels 4 to 11. */
td_s32 ss_mpi_vpss_set_ext_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_ext_chn_attr* ext_chn_attr);
td_s32 ss_mpi_vpss_get_ext_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_ext_chn_attr* ext_chn_attr);
/* Any channel whose attributes are set. */
td_s32 ss_mpi_vpss_enable_chn(ot_vpss_grp grp, ot_vpss_chn chn);
td_s32 ss_mpi_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn);

td_s32 ss_mpi_vpss_set_low_delay_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_low_delay_info* low_delay_info);
td_s32 ss_mpi_vpss_get_low_delay_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_low_delay_info* low_delay_info);

td_s32 ss_mpi_vpss_set_grp_crop(ot_vpss_grp grp, const ot_crop_info* crop_info);
td_s32 ss_mpi_vpss_get_grp_crop(ot_vpss_grp grp, ot_crop_info* crop_info);
td_s32 ss_mpi_vpss_set_chn_crop(ot_vpss_grp grp, ot_vpss_chn chn, const ot_crop_info* crop_info);
td_s32 ss_mpi_vpss_get_chn_crop(ot_vpss_grp grp, ot_vpss_chn chn, ot_crop_info* crop_info);
td_s32 ss_mpi_vpss_set_chn_rotation(ot_vpss_grp grp, ot_vpss_chn chn, ot_rotation rotation);
td_s32 ss_mpi_vpss_get_chn_rotation(ot_vpss_grp grp, ot_vpss_chn chn, ot_rotation* rotation);

/* Feed one picture (NV21 or NV12 in a VB block) to a running group.
 * milli_sec: how long to wait for room in the group's input (-1 blocks, 0
 * not at all); BUF_FULL without. */
td_s32 ss_mpi_vpss_send_frame(ot_vpss_grp grp, const ot_video_frame_info* frame_info, td_s32 milli_sec);
/* Take the oldest kept frame of a channel (user mode, depth > 0; a full
 * queue drops its oldest); the frame's block is held until
 * ss_mpi_vpss_release_chn_frame, which refuses a frame not given out (or
 * given back already). BUF_EMPTY when none comes within milli_sec. */
td_s32 ss_mpi_vpss_get_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, ot_video_frame_info* frame_info, td_s32 milli_sec);
td_s32 ss_mpi_vpss_release_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, const ot_video_frame_info* frame_info);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_VPSS_H */
