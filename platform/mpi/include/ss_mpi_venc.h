/*
 * Media SDK host stand-in: video encoder (VENC).
 *
 * H.264 (payload 96) and H.265 (265) channels. A receiving channel encodes
 * every picture it gets (from a bind or ss_mpi_venc_send_frame, which takes
 * a reference and never waits) into its stream buffer of buf_size bytes: one
 * pack per NAL unit, start code included, parameter sets before every IDR.
 * A frame that does not fit is dropped and the next one is an IDR. The
 * channel's descriptor polls readable while an encoded frame is ready.
 */
#ifndef SS_MPI_VENC_H
#define SS_MPI_VENC_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_VENC_INVALID_CHN_ID OT_MOD_ERR(OT_ID_VENC, OT_ERR_INVALID_CHN_ID)
#define OT_ERR_VENC_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_VENC, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_VENC_EXIST OT_MOD_ERR(OT_ID_VENC, OT_ERR_EXIST)
#define OT_ERR_VENC_UNEXIST OT_MOD_ERR(OT_ID_VENC, OT_ERR_UNEXIST)
#define OT_ERR_VENC_NULL_PTR OT_MOD_ERR(OT_ID_VENC, OT_ERR_NULL_PTR)
#define OT_ERR_VENC_NOT_SUPPORT OT_MOD_ERR(OT_ID_VENC, OT_ERR_NOT_SUPPORT) /* 0xa008800c */
#define OT_ERR_VENC_NOT_PERM OT_MOD_ERR(OT_ID_VENC, OT_ERR_NOT_PERM)
#define OT_ERR_VENC_NO_MEM OT_MOD_ERR(OT_ID_VENC, OT_ERR_NO_MEM)
#define OT_ERR_VENC_BUF_EMPTY OT_MOD_ERR(OT_ID_VENC, OT_ERR_BUF_EMPTY)
#define OT_ERR_VENC_BUF_FULL OT_MOD_ERR(OT_ID_VENC, OT_ERR_BUF_FULL)
#define OT_ERR_VENC_NOT_READY OT_MOD_ERR(OT_ID_VENC, OT_ERR_NOT_READY)
#define OT_ERR_VENC_BAD_ADDR OT_MOD_ERR(OT_ID_VENC, OT_ERR_BAD_ADDR)

#define OT_VENC_MAX_CHN_NUM 64
#define OT_VENC_MIN_SIZE 64
#define OT_VENC_MAX_SIZE 8192
#define OT_VENC_MAX_QP 51

typedef td_s32 ot_venc_chn;

/* ---- module parameters ---- */
typedef enum {
    OT_VENC_MOD_VENC = 0,
    OT_VENC_MOD_JPEG = 1,
    OT_VENC_MOD_H264 = 2,
    OT_VENC_MOD_H265 = 3,
    OT_VENC_MOD_BUTT
} ot_venc_mod_type;

typedef struct {
    td_u32 one_stream_buf; /* 1: a frame's packs lie in one piece of the stream buffer */
    td_u32 power_save_en;
    td_u32 mini_buf_mode; /* 0: stream buffers sized by the channel */
    td_u32 vb_src;        /* where reference buffers come from (ot_vb_src) */
} ot_venc_codec_mod_param;

typedef ot_venc_codec_mod_param ot_venc_venc_mod_param;
typedef ot_venc_codec_mod_param ot_venc_jpeg_mod_param;
typedef ot_venc_codec_mod_param ot_venc_h264_mod_param;
typedef ot_venc_codec_mod_param ot_venc_h265_mod_param;

typedef struct {
    ot_venc_mod_type mod_type;
    union {
        ot_venc_venc_mod_param venc_mod_param;
        ot_venc_jpeg_mod_param jpeg_mod_param;
        ot_venc_h264_mod_param h264_mod_param;
        ot_venc_h265_mod_param h265_mod_param;
    };
} ot_venc_mod_param;

/* ---- channel attributes ---- */
typedef enum {
    OT_VENC_H264_PROFILE_BASELINE = 0,
    OT_VENC_H264_PROFILE_MAIN = 1,
    OT_VENC_H264_PROFILE_HIGH = 2,
    OT_VENC_H264_PROFILE_BUTT
} ot_venc_h264_profile;

typedef enum {
    OT_VENC_H265_PROFILE_MAIN = 0,
    OT_VENC_H265_PROFILE_MAIN10 = 1,
    OT_VENC_H265_PROFILE_BUTT
} ot_venc_h265_profile;

typedef struct {
    td_bool rcn_ref_share_buf_en;
    td_u32 frame_buf_ratio; /* percent of the full reference buffer */
} ot_venc_h264_attr;
typedef ot_venc_h264_attr ot_venc_h265_attr;

typedef struct {
    td_bool dcf_en;
    td_u32 qfactor;
} ot_venc_jpeg_attr;

typedef struct {
    td_u32 reserved;
} ot_venc_mjpeg_attr;

typedef struct {
    ot_payload_type type;
    td_u32 max_pic_width;
    td_u32 max_pic_height;
    td_u32 buf_size; /* stream buffer, bytes */
    td_u32 profile;
    td_bool is_by_frame; /* streams are taken by whole frames */
    td_u32 pic_width;
    td_u32 pic_height;
    union {
        ot_venc_h264_attr h264_attr;
        ot_venc_h265_attr h265_attr;
        ot_venc_jpeg_attr jpeg_attr;
        ot_venc_mjpeg_attr mjpeg_attr;
    };
} ot_venc_attr;

/* Rate-control mode codes: H.264 1 to 7, MJPEG 8 to 10, H.265 11 to 17. */
typedef enum {
    OT_VENC_RC_MODE_H264_CBR = 1,
    OT_VENC_RC_MODE_H264_VBR = 2,
    OT_VENC_RC_MODE_H264_AVBR = 3,
    OT_VENC_RC_MODE_H264_QVBR = 4,
    OT_VENC_RC_MODE_H264_CVBR = 5,
    OT_VENC_RC_MODE_H264_FIXQP = 6,
    OT_VENC_RC_MODE_H264_QPMAP = 7,
    OT_VENC_RC_MODE_MJPEG_CBR = 8,
    OT_VENC_RC_MODE_MJPEG_VBR = 9,
    OT_VENC_RC_MODE_MJPEG_FIXQP = 10,
    OT_VENC_RC_MODE_H265_CBR = 11,
    OT_VENC_RC_MODE_H265_VBR = 12,
    OT_VENC_RC_MODE_H265_AVBR = 13,
    OT_VENC_RC_MODE_H265_QVBR = 14,
    OT_VENC_RC_MODE_H265_CVBR = 15,
    OT_VENC_RC_MODE_H265_FIXQP = 16,
    OT_VENC_RC_MODE_H265_QPMAP = 17,
    OT_VENC_RC_MODE_BUTT
} ot_venc_rc_mode;

/* Bit rates in kbit/s, statistics times in seconds, frame rates in frames per second. */
typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 bit_rate;
} ot_venc_h264_cbr;

typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 max_bit_rate;
} ot_venc_h264_vbr;
typedef ot_venc_h264_vbr ot_venc_h264_avbr;

typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 target_bit_rate;
} ot_venc_h264_qvbr;

typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 max_bit_rate;
    td_u32 short_term_stats_time;
    td_u32 long_term_stats_time;
    td_u32 long_term_max_bit_rate;
    td_u32 long_term_min_bit_rate;
} ot_venc_h264_cvbr;

typedef struct {
    td_u32 gop;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 i_qp;
    td_u32 p_qp;
    td_u32 b_qp;
} ot_venc_h264_fixqp;

typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
} ot_venc_h264_qpmap;

typedef ot_venc_h264_cbr ot_venc_h265_cbr;
typedef ot_venc_h264_vbr ot_venc_h265_vbr;
typedef ot_venc_h264_avbr ot_venc_h265_avbr;
typedef ot_venc_h264_qvbr ot_venc_h265_qvbr;
typedef ot_venc_h264_cvbr ot_venc_h265_cvbr;
typedef ot_venc_h264_fixqp ot_venc_h265_fixqp;

typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 qpmap_mode;
} ot_venc_h265_qpmap;

typedef struct {
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 bit_rate;
} ot_venc_mjpeg_cbr;

typedef struct {
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 max_bit_rate;
} ot_venc_mjpeg_vbr;

typedef struct {
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 qfactor;
} ot_venc_mjpeg_fixqp;

typedef struct {
    ot_venc_rc_mode rc_mode;
    union {
        ot_venc_h264_cbr h264_cbr;
        ot_venc_h264_vbr h264_vbr;
        ot_venc_h264_avbr h264_avbr;
        ot_venc_h264_qvbr h264_qvbr;
        ot_venc_h264_cvbr h264_cvbr;
        ot_venc_h264_fixqp h264_fixqp;
        ot_venc_h264_qpmap h264_qpmap;
        ot_venc_mjpeg_cbr mjpeg_cbr;
        ot_venc_mjpeg_vbr mjpeg_vbr;
        ot_venc_mjpeg_fixqp mjpeg_fixqp;
        ot_venc_h265_cbr h265_cbr;
        ot_venc_h265_vbr h265_vbr;
        ot_venc_h265_avbr h265_avbr;
        ot_venc_h265_qvbr h265_qvbr;
        ot_venc_h265_cvbr h265_cvbr;
        ot_venc_h265_fixqp h265_fixqp;
        ot_venc_h265_qpmap h265_qpmap;
    };
} ot_venc_rc_attr;

/* Group-of-pictures structure: a mode and up to three parameter words. */
typedef enum {
    OT_VENC_GOP_MODE_NORMAL_P = 0,
    OT_VENC_GOP_MODE_DUAL_P = 1,
    OT_VENC_GOP_MODE_SMART_P = 2,
    OT_VENC_GOP_MODE_ADV_SMART_P = 3,
    OT_VENC_GOP_MODE_BIPRED_B = 4,
    OT_VENC_GOP_MODE_LOW_DELAY_B = 5,
    OT_VENC_GOP_MODE_BUTT
} ot_venc_gop_mode;

typedef struct {
    td_s32 ip_qp_delta;
} ot_venc_gop_normal_p;

typedef struct {
    td_u32 sp_interval;
    td_s32 sp_qp_delta;
    td_s32 ip_qp_delta;
} ot_venc_gop_dual_p;

typedef struct {
    td_u32 bg_interval; /* frames between long-term references */
    td_s32 bg_qp_delta;
    td_s32 vi_qp_delta;
} ot_venc_gop_smart_p;
typedef ot_venc_gop_smart_p ot_venc_gop_adv_smart_p;

typedef struct {
    td_u32 b_frame_num;
    td_s32 b_qp_delta;
    td_s32 ip_qp_delta;
} ot_venc_gop_bipred_b;

typedef struct {
    ot_venc_gop_mode gop_mode;
    union {
        ot_venc_gop_normal_p normal_p;
        ot_venc_gop_dual_p dual_p;
        ot_venc_gop_smart_p smart_p;
        ot_venc_gop_adv_smart_p adv_smart_p;
        ot_venc_gop_bipred_b bipred_b;
    };
} ot_venc_gop_attr;

typedef struct {
    ot_venc_attr venc_attr;
    ot_venc_rc_attr rc_attr;
    ot_venc_gop_attr gop_attr;
} ot_venc_chn_attr;

/* ---- rate-control parameters ---- */
typedef struct {
    td_u32 max_i_qp;
    td_u32 min_i_qp;
    td_u32 max_qp;
    td_u32 min_qp;
    td_s32 max_reencode_times; /* 0 to 3 */
    td_bool qpmap_en;
} ot_venc_rc_qp_param;

typedef ot_venc_rc_qp_param ot_venc_h264_cbr_param;
typedef ot_venc_rc_qp_param ot_venc_h264_vbr_param;
typedef ot_venc_rc_qp_param ot_venc_h264_avbr_param;
typedef ot_venc_rc_qp_param ot_venc_h264_qvbr_param;
typedef ot_venc_rc_qp_param ot_venc_h264_cvbr_param;
typedef ot_venc_rc_qp_param ot_venc_h265_cbr_param;
typedef ot_venc_rc_qp_param ot_venc_h265_vbr_param;
typedef ot_venc_rc_qp_param ot_venc_h265_avbr_param;
typedef ot_venc_rc_qp_param ot_venc_h265_qvbr_param;
typedef ot_venc_rc_qp_param ot_venc_h265_cvbr_param;

typedef struct {
    td_u32 row_qp_delta;
    td_s32 first_frame_start_qp; /* -1: chosen by the encoder */
    union {
        ot_venc_h264_cbr_param h264_cbr_param;
        ot_venc_h264_vbr_param h264_vbr_param;
        ot_venc_h264_avbr_param h264_avbr_param;
        ot_venc_h264_qvbr_param h264_qvbr_param;
        ot_venc_h264_cvbr_param h264_cvbr_param;
        ot_venc_h265_cbr_param h265_cbr_param;
        ot_venc_h265_vbr_param h265_vbr_param;
        ot_venc_h265_avbr_param h265_avbr_param;
        ot_venc_h265_qvbr_param h265_qvbr_param;
        ot_venc_h265_cvbr_param h265_cvbr_param;
    };
} ot_venc_rc_param;

/* ---- channel parameters ---- */
typedef struct {
    td_bool color_to_grey_en;
    td_u32 priority;
    td_u32 max_stream_cnt;
    td_u32 poll_wake_up_frame_cnt;
    ot_crop_info crop_info;
    ot_frame_rate_ctrl frame_rate; /* -1, -1: every frame */
} ot_venc_chn_param;

typedef struct {
    td_s32 recv_pic_num; /* -1: no limit */
} ot_venc_start_param;

/* ---- streams ---- */
typedef struct {
    td_phys_addr_t phys_addr;
    td_u8* addr;
    td_u32 len; /* bytes from addr, including offset */
    td_u64 pts;
    td_bool is_frame_end;
    td_u32 data_type; /* NAL unit type of the codec */
    td_u32 offset;    /* payload starts offset bytes after addr */
    td_u32 data_num;
} ot_venc_pack;

typedef struct {
    ot_venc_pack* pack; /* caller's array of pack_cnt entries */
    td_u32 pack_cnt;
    td_u32 seq;
} ot_venc_stream;

typedef struct {
    td_u32 left_pics;
    td_u32 left_stream_bytes;
    td_u32 left_stream_frames;
    td_u32 cur_packs; /* packs of the next frame */
    td_u32 left_recv_pics;
    td_u32 left_enc_pics;
    td_bool is_jpeg_snap_end;
} ot_venc_chn_status;

/* Module parameters of one codec; only while no channel exists. */
td_s32 ss_mpi_venc_set_mod_param(const ot_venc_mod_param* mod_param);
td_s32 ss_mpi_venc_get_mod_param(ot_venc_mod_param* mod_param);

/* An unknown payload type is refused with OT_ERR_VENC_NOT_SUPPORT. */
td_s32 ss_mpi_venc_create_chn(ot_venc_chn chn, const ot_venc_chn_attr* chn_attr);
/* Refused while the channel receives pictures. */
td_s32 ss_mpi_venc_destroy_chn(ot_venc_chn chn);
td_s32 ss_mpi_venc_get_chn_attr(ot_venc_chn chn, ot_venc_chn_attr* chn_attr);
td_s32 ss_mpi_venc_set_chn_attr(ot_venc_chn chn, const ot_venc_chn_attr* chn_attr);
td_s32 ss_mpi_venc_get_rc_param(ot_venc_chn chn, ot_venc_rc_param* rc_param);
td_s32 ss_mpi_venc_set_rc_param(ot_venc_chn chn, const ot_venc_rc_param* rc_param);
td_s32 ss_mpi_venc_get_chn_param(ot_venc_chn chn, ot_venc_chn_param* chn_param);
td_s32 ss_mpi_venc_set_chn_param(ot_venc_chn chn, const ot_venc_chn_param* chn_param);
td_s32 ss_mpi_venc_start_recv_pic(ot_venc_chn chn, const ot_venc_start_param* recv_param);
/* Stop receiving pictures. */
td_s32 ss_mpi_venc_stop_chn(ot_venc_chn chn);

/* Takes a reference on the frame's VB block and returns at once (milli_sec is
 * checked only): refused while the channel does not receive (NOT_PERM), for
 * another size (ILLEGAL_PARAM) and while its input is full (BUF_FULL). */
td_s32 ss_mpi_venc_send_frame(ot_venc_chn chn, const ot_video_frame_info* frame, td_s32 milli_sec);
/* cur_packs: the packs of the oldest ready frame, the one get_stream gives. */
td_s32 ss_mpi_venc_query_status(ot_venc_chn chn, ot_venc_chn_status* status);
/* The oldest ready frame; milli_sec: -1 blocks, 0 returns at once, > 0 waits
 * at most that long (BUF_EMPTY). pack_cnt must be at least its pack count. */
td_s32 ss_mpi_venc_get_stream(ot_venc_chn chn, ot_venc_stream* stream, td_s32 milli_sec);
/* Gives back a frame get_stream gave, once. */
td_s32 ss_mpi_venc_release_stream(ot_venc_chn chn, const ot_venc_stream* stream);
/* A descriptor that polls readable while the channel holds a stream; the
 * same one until ss_mpi_venc_close_fd. Negative status on failure. */
td_s32 ss_mpi_venc_get_fd(ot_venc_chn chn);
td_s32 ss_mpi_venc_close_fd(ot_venc_chn chn);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_VENC_H */
