// Media set-up layer: fills the media SDK's records with the system's
// defaults and runs the SDK's start and stop sequences (media system and
// pools, scaler group, decoder pools and attributes, encoder rate control and
// GOP, HDMI output, binds). Every failure is logged with the tag "SYS".
#pragma once

#include "ss_mpi_hdmi.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vo.h"
#include "ss_mpi_vpss.h"

// ---- picture sizes ----
typedef enum {
    PIC_CIF = 0,      // 352x288
    PIC_360P = 1,     // 640x360
    PIC_D1_PAL = 2,   // 720x576
    PIC_D1_NTSC = 3,  // 720x480
    PIC_960H = 4,     // 960x576
    PIC_720P = 5,     // 1280x720
    PIC_1080P = 6,    // 1920x1080
    PIC_480P = 7,     // 720x480
    PIC_576P = 8,     // 720x576
    PIC_800X600 = 9,
    PIC_1024X768 = 10,
    PIC_1280X1024 = 11,
    PIC_1366X768 = 12,
    PIC_1440X900 = 13,
    PIC_1280X800 = 14,
    PIC_1600X1200 = 15,
    PIC_1680X1050 = 16,
    PIC_1920X1200 = 17,
    PIC_640X480 = 18,
    PIC_640X512 = 19,
    PIC_1920X2160 = 20,
    PIC_2560X1440 = 21,
    PIC_2560X1600 = 22,
    PIC_2592X1520 = 23,
    PIC_2592X1944 = 24,
    PIC_2688X1520 = 25,
    PIC_3840X2160 = 26,
    PIC_4096X2160 = 27,
    PIC_3000X3000 = 28,
    PIC_4000X3000 = 29,
    PIC_6080X2800 = 30,
    PIC_7680X4320 = 31,
    PIC_3840X8640 = 32,
    PIC_BUTT
} ot_pic_size;

// Width and height of a picture-size index; -1 for an index above 32 or a
// missing output.
td_s32 sample_comm_sys_get_pic_size(ot_pic_size pic_size, ot_size* size);

// ---- media system ----
// Exits the media system and the pools first (a previous run's state), then
// sets the VB configuration and supplement and starts pools and system.
td_s32 sample_comm_sys_init_with_vb_supplement(const ot_vb_cfg* vb_cfg, td_u32 supplement_config);
// VI-VPSS mode of every pipe (pipe 0 `mode`, the others 1 only for mode 1),
// then the VI video mode.
td_s32 sample_comm_vi_set_vi_vpss_mode(ot_vi_vpss_mode_type mode, ot_vi_video_mode video_mode);

// ---- scaler ----
td_void sample_comm_vpss_get_default_grp_attr(ot_vpss_grp_attr* grp_attr);
td_void sample_comm_vpss_get_default_chn_attr(ot_vpss_chn_attr* chn_attr);
// Creates and starts the group and sets and enables channels 0 to 3 whose
// enable word is 1; a failing channel undoes the channels and the group.
td_s32 sample_common_vpss_start(ot_vpss_grp grp, const td_bool* chn_enable, const ot_vpss_grp_attr* grp_attr,
                                const ot_vpss_chn_attr* chn_attr, td_u32 chn_array_size);
// Disables the enabled channels, stops and destroys the group; 0 whatever
// fails on the way.
td_s32 sample_common_vpss_stop(ot_vpss_grp grp, const td_bool* chn_enable, td_u32 chn_array_size);
td_s32 sample_comm_vpss_bind_venc(ot_vpss_grp grp, ot_vpss_chn vpss_chn, ot_venc_chn venc_chn);
td_s32 sample_comm_vpss_un_bind_venc(ot_vpss_grp grp, ot_vpss_chn vpss_chn, ot_venc_chn venc_chn);

// ---- decoder ----
typedef struct {
    ot_video_dec_mode dec_mode;
    td_u32 ref_frame_num;
    ot_data_bit_width bit_width;
} sample_vdec_video_attr;

typedef struct {
    ot_pixel_format pixel_format;
    td_u32 alpha;
} sample_vdec_pic_attr;

// One decoder channel's request.
typedef struct {
    ot_payload_type type;
    ot_vdec_send_mode mode;
    td_u32 width;
    td_u32 height;
    td_u32 frame_buf_cnt;
    td_u32 display_frame_num;
    union {
        sample_vdec_video_attr sample_vdec_video;  // H.264, H.265, payload 230
        sample_vdec_pic_attr sample_vdec_picture;  // JPEG, MJPEG
    };
} sample_vdec_attr;

// Buffer sizes of one request and whether the pool plan placed them.
typedef struct {
    td_u32 pic_buf_size;
    td_u32 tmv_buf_size;
    td_bool pic_buf_alloc;
    td_bool tmv_buf_alloc;
} sample_vdec_buf;

td_void sample_comm_vdec_set_lowdelay_en(td_bool enable);
td_bool sample_comm_vdec_get_lowdelay_en(td_void);
// Picture and TMV buffer sizes of the first min(chn_num, arr_len) requests.
td_void sample_comm_vdec_cal_vb_size(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len,
                                     sample_vdec_buf* buf);
// The module pool plan: picture pools first, then TMV pools, equal sizes
// merged. -1 when the plan needs more than OT_VB_MAX_COMMON_POOLS pools.
td_s32 sample_comm_vdec_config_vb_pool(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len,
                                       sample_vdec_buf* buf, ot_vb_cfg* vb_cfg);
// Sizes, plan, and the decoder's module pool (VB user OT_VB_UID_VDEC).
td_s32 sample_comm_vdec_init_vb_pool(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len);
td_s32 sample_comm_vdec_config_attr(ot_vdec_chn_attr* chn_attr, const sample_vdec_attr* attr);
// Low delay (16 lines) and display mode 0 on a channel, only while the
// low-delay flag is set (else 0 at once).
td_s32 sample_comm_config_ldy_attr(ot_vdec_chn chn);

// ---- encoder ----
td_s32 sample_comm_venc_h264_vbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h264_avbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h264_cvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h264_qvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h265_qvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h264_qpmap_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate,
                                              td_u32 stats_time);
td_s32 sample_comm_venc_h265_qpmap_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate,
                                              td_u32 stats_time);
td_s32 sample_comm_venc_h264_fixqp_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate);
td_s32 sample_comm_venc_h265_fixqp_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate);
td_s32 sample_comm_venc_set_gop_attr(ot_payload_type type, ot_venc_chn_attr* chn_attr,
                                     const ot_venc_gop_attr* gop_attr);
// CBR: QP bounds and no re-encoding; VBR: no re-encoding; others unchanged.
td_s32 sample_comm_venc_close_reencode(ot_venc_chn venc_chn);
td_s32 sample_comm_venc_stop(ot_venc_chn venc_chn);

// ---- HDMI output ----
typedef enum {
    VO_MODE_1MUX = 0,
    VO_MODE_2MUX = 1,
    VO_MODE_4MUX = 2,
    VO_MODE_8MUX = 3,
    VO_MODE_9MUX = 4,
    VO_MODE_16MUX = 5,
    VO_MODE_25MUX = 6,
    VO_MODE_36MUX = 7,
    VO_MODE_49MUX = 8,
    VO_MODE_64MUX = 9,
    VO_MODE_2X4 = 10,  // 8 windows in 4 rows of 2 columns
    VO_MODE_BUTT
} sample_vo_mode;

// Windows of a mode: count, grid (square for the square modes), rows and columns.
typedef struct {
    sample_vo_mode mode;
    td_u32 wnd_num;
    td_u32 square;
    td_u32 row;
    td_u32 col;
} sample_vo_wnd_info;

// The HDMI output configuration. The video layer has the device's id.
typedef struct {
    ot_vo_dev vo_dev;
    ot_vo_intf_type vo_intf_type;
    ot_vo_intf_sync intf_sync;
    ot_pic_size pic_size;  // screen
    td_u32 bg_color;
    ot_pixel_format pix_format;
    ot_rect disp_rect;
    ot_size image_size;
    ot_dynamic_range dst_dynamic_range;
    ot_vo_partition_mode vo_part_mode;
    td_u32 dis_buf_len;
    ot_compress_mode compress_mode;
    sample_vo_mode vo_mode;
    ot_vo_sync_info sync_info;       // user timing, interface-sync code 48 only
    ot_vo_user_sync_info user_sync;  // code 48 only
    td_u32 dev_frame_rate;           // code 48 only
} mpp_vo_config_t;

// Screen width, height and frame rate of an interface-sync code.
td_s32 sample_comm_vo_get_width_height(ot_vo_intf_sync intf_sync, td_u32* width, td_u32* height, td_u32* frame_rate);
td_s32 sample_comm_vo_get_wnd_info(sample_vo_mode mode, sample_vo_wnd_info* wnd_info);
// Attributes of window `index` of a mode on a layer of the given attributes.
td_s32 sample_comm_vo_get_chn_attr(const sample_vo_wnd_info* wnd_info, const ot_vo_video_layer_attr* layer_attr,
                                   td_u32 index, ot_vo_chn_attr* chn_attr);
td_s32 sample_comm_vo_start_dev(ot_vo_dev dev, const ot_vo_pub_attr* pub_attr, const ot_vo_user_sync_info* user_sync,
                                td_u32 dev_frame_rate);
td_s32 sample_comm_vo_stop_dev(ot_vo_dev dev);
td_s32 sample_comm_vo_start_layer(ot_vo_layer layer, const ot_vo_video_layer_attr* layer_attr);
td_s32 sample_comm_vo_stop_layer(ot_vo_layer layer);
td_s32 sample_comm_vo_start_chn(ot_vo_layer layer, sample_vo_mode mode);
td_s32 sample_comm_vo_stop_chn(ot_vo_layer layer, sample_vo_mode mode);
td_s32 sample_comm_vo_hdmi_start(ot_vo_intf_sync intf_sync);
td_s32 sample_comm_vo_hdmi_stop(td_void);
// RGB output on HDMI for the next output start (0 at process start).
td_void sample_comm_vo_set_hdmi_rgb_mode(td_bool enable);
td_s32 sample_comm_vo_start_vo(const mpp_vo_config_t* vo_config);
td_s32 sample_comm_vo_stop_vo(const mpp_vo_config_t* vo_config);
