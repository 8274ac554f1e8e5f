/*
 * Media SDK host stand-in: video decoder (VDEC).
 *
 * A receiving H.264 (payload 96) or H.265 (265) channel decodes what
 * ss_mpi_vdec_send_stream gives it (Annex-B; whole frames, pieces of frames
 * or any piece of the stream, by the send mode) into NV21 frames (pixel
 * format 28) in frame buffers of the decoder's module pool (module
 * parameter vb_src 1) or of the common pools, and hands them to the bound
 * destination. Only 8-bit 4:2:0 pictures no larger than the channel's size
 * come out; corrupt data or another codec's gives no picture and no error.
 */
#ifndef SS_MPI_VDEC_H
#define SS_MPI_VDEC_H

#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_VDEC_INVALID_CHN_ID OT_MOD_ERR(OT_ID_VDEC, OT_ERR_INVALID_CHN_ID)
#define OT_ERR_VDEC_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_VDEC, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_VDEC_EXIST OT_MOD_ERR(OT_ID_VDEC, OT_ERR_EXIST)
#define OT_ERR_VDEC_UNEXIST OT_MOD_ERR(OT_ID_VDEC, OT_ERR_UNEXIST)
#define OT_ERR_VDEC_NULL_PTR OT_MOD_ERR(OT_ID_VDEC, OT_ERR_NULL_PTR)
#define OT_ERR_VDEC_NOT_SUPPORT OT_MOD_ERR(OT_ID_VDEC, OT_ERR_NOT_SUPPORT)
#define OT_ERR_VDEC_NOT_PERM OT_MOD_ERR(OT_ID_VDEC, OT_ERR_NOT_PERM)
#define OT_ERR_VDEC_NO_BUF OT_MOD_ERR(OT_ID_VDEC, OT_ERR_NO_BUF)
#define OT_ERR_VDEC_BUF_FULL OT_MOD_ERR(OT_ID_VDEC, OT_ERR_BUF_FULL)
#define OT_ERR_VDEC_NOT_READY OT_MOD_ERR(OT_ID_VDEC, OT_ERR_NOT_READY)
#define OT_ERR_VDEC_BAD_ADDR OT_MOD_ERR(OT_ID_VDEC, OT_ERR_BAD_ADDR)

#define OT_VDEC_MAX_CHN_NUM 128
#define OT_VDEC_MAX_REF_FRAME_NUM 16
#define OT_VDEC_MAX_DISPLAY_FRAME_NUM 16
#define OT_VDEC_MAX_FRAME_BUF_CNT 64
#define OT_VDEC_MIN_SIZE 64         /* smallest width and height */
#define OT_VDEC_MAX_VIDEO_SIZE 8192 /* H.264, H.265 */
#define OT_VDEC_MAX_MP4_SIZE 4096   /* payload 230 */
#define OT_VDEC_MAX_PIC_SIZE 16384  /* JPEG, MJPEG */

typedef td_s32 ot_vdec_chn;

typedef enum {
    OT_VDEC_SEND_MODE_STREAM = 0, /* any piece of the stream */
    OT_VDEC_SEND_MODE_FRAME = 1,  /* whole frames */
    OT_VDEC_SEND_MODE_COMPAT = 2, /* frames, possibly in pieces, the last marked end of frame */
    OT_VDEC_SEND_MODE_BUTT
} ot_vdec_send_mode;

typedef enum {
    OT_VIDEO_DEC_MODE_IPB = 0,
    OT_VIDEO_DEC_MODE_IP = 1,
    OT_VIDEO_DEC_MODE_I = 2,
    OT_VIDEO_DEC_MODE_BUTT
} ot_video_dec_mode;

typedef enum { OT_VIDEO_OUT_ORDER_DISPLAY = 0, OT_VIDEO_OUT_ORDER_DEC = 1, OT_VIDEO_OUT_ORDER_BUTT } ot_video_out_order;

typedef enum {
    OT_VIDEO_DISPLAY_MODE_PREVIEW = 0,
    OT_VIDEO_DISPLAY_MODE_PLAYBACK = 1,
    OT_VIDEO_DISPLAY_MODE_BUTT
} ot_video_display_mode;

/* Where the decoder takes its frame buffers. */
typedef enum {
    OT_VB_SRC_COMMON = 0,
    OT_VB_SRC_MOD = 1,
    OT_VB_SRC_PRIVATE = 2,
    OT_VB_SRC_USER = 3,
    OT_VB_SRC_BUTT
} ot_vb_src;

typedef struct {
    td_u32 ref_frame_num;
    td_bool temporal_mvp_en;
} ot_vdec_video_attr;

typedef struct {
    ot_payload_type type;
    ot_vdec_send_mode mode;
    td_u32 pic_width;
    td_u32 pic_height;
    td_u32 stream_buf_size;
    td_u32 frame_buf_size;
    td_u32 frame_buf_cnt;
    ot_vdec_video_attr video_attr; /* H.264, H.265 */
} ot_vdec_chn_attr;

typedef struct {
    ot_video_dec_mode dec_mode;
    ot_video_out_order out_order;
    ot_compress_mode compress_mode;
    ot_video_format video_format;
    td_bool low_delay_en;
} ot_vdec_video_param;

typedef struct {
    ot_pixel_format pixel_format;
    td_u32 alpha;
} ot_vdec_pic_param;

typedef struct {
    ot_payload_type type;
    td_u32 display_frame_num;
    union {
        ot_vdec_video_param video_param; /* H.264, H.265, payload 230 */
        ot_vdec_pic_param pic_param;     /* JPEG, MJPEG */
    };
} ot_vdec_chn_param;

typedef struct {
    ot_vb_src vb_src;
    td_u32 mini_buf_mode;
    td_u32 parallel_mode;
    td_u32 max_pic_width;
    td_u32 max_pic_height;
} ot_vdec_mod_param;

/* One piece of stream handed to a channel. */
typedef struct {
    td_bool end_of_frame;
    td_bool end_of_stream;
    td_bool need_display;
    td_u64 pts;
    td_u32 len;
    td_u8* addr;
} ot_vdec_stream;

/* User pools of a channel (module parameter vb_src 3): frame buffers and
 * motion-vector buffers (OT_VB_INVALID_POOL_ID: none). */
typedef struct {
    ot_vb_pool pic_vb_pool;
    ot_vb_pool tmv_vb_pool;
} ot_vdec_chn_pool;

/* What a channel holds and has done since it was created. */
typedef struct {
    ot_payload_type type;
    td_u32 left_stream_bytes;   /* bytes taken but not yet decoded */
    td_u32 left_stream_frames;  /* whole frames taken but not yet decoded */
    td_u32 left_decoded_frames; /* pictures decoded but not yet handed on */
    td_bool is_started;         /* receiving */
    td_u32 recv_stream_frames;  /* frames (or pieces, in stream mode) taken */
    td_u32 dec_stream_frames;   /* pictures handed on */
} ot_vdec_chn_status;

/* Module parameters: only while no channel exists. */
td_s32 ss_mpi_vdec_set_mod_param(const ot_vdec_mod_param* mod_param);
td_s32 ss_mpi_vdec_get_mod_param(ot_vdec_mod_param* mod_param);

/* With module-pool buffers (vb_src 1) creation needs the decoder's module pool
 * to hold frame_buf_cnt blocks of at least frame_buf_size bytes. */
td_s32 ss_mpi_vdec_create_chn(ot_vdec_chn chn, const ot_vdec_chn_attr* attr);
/* Refused while the channel receives. */
td_s32 ss_mpi_vdec_destroy_chn(ot_vdec_chn chn);
td_s32 ss_mpi_vdec_get_chn_attr(ot_vdec_chn chn, ot_vdec_chn_attr* attr);
td_s32 ss_mpi_vdec_set_chn_attr(ot_vdec_chn chn, const ot_vdec_chn_attr* attr);
td_s32 ss_mpi_vdec_get_chn_param(ot_vdec_chn chn, ot_vdec_chn_param* chn_param);
td_s32 ss_mpi_vdec_set_chn_param(ot_vdec_chn chn, const ot_vdec_chn_param* chn_param);
td_s32 ss_mpi_vdec_start_recv_stream(ot_vdec_chn chn);
td_s32 ss_mpi_vdec_stop_recv_stream(ot_vdec_chn chn);
td_s32 ss_mpi_vdec_get_low_delay_attr(ot_vdec_chn chn, ot_low_delay_info* low_delay_info);
td_s32 ss_mpi_vdec_set_low_delay_attr(ot_vdec_chn chn, const ot_low_delay_info* low_delay_info);
td_s32 ss_mpi_vdec_set_display_mode(ot_vdec_chn chn, ot_video_display_mode display_mode);
td_s32 ss_mpi_vdec_get_display_mode(ot_vdec_chn chn, ot_video_display_mode* display_mode);
/* milli_sec: how long to wait for a free frame buffer (-1 without limit, 0
 * not at all); without one the piece is refused with OT_ERR_VDEC_NO_BUF.
 * Refused with OT_ERR_VDEC_NOT_PERM while the channel does not receive. */
/* Only with user pools and while the channel does not receive; the picture
 * pool's blocks must hold a frame buffer. A channel with user pools starts
 * receiving only with pools attached. */
td_s32 ss_mpi_vdec_attach_vb_pool(ot_vdec_chn chn, const ot_vdec_chn_pool* pool);
td_s32 ss_mpi_vdec_detach_vb_pool(ot_vdec_chn chn);
td_s32 ss_mpi_vdec_query_status(ot_vdec_chn chn, ot_vdec_chn_status* status);
td_s32 ss_mpi_vdec_send_stream(ot_vdec_chn chn, const ot_vdec_stream* stream, td_s32 milli_sec);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_VDEC_H */
