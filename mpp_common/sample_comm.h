// Media set-up layer: fills the media SDK's records with the system's
// defaults and runs the SDK's start and stop sequences (media system and
// pools, scaler group, decoder pools and attributes, encoder rate control and
// GOP, HDMI output, binds). Every failure is logged with the tag "SYS".
#pragma once

#include <atomic>
#include <cstdio>
#include <thread>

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

// ===========================================================================
// The layer's wider toolbox: operations the running system does not call.
// ===========================================================================

// ---- system extras ----
// One handler for SIGINT, SIGTERM and SIGQUIT.
td_void sample_sys_signal(td_void (*func)(int));
// Index of the first picture size of width x height; PIC_1080P when none
// matches (or no size is given).
ot_pic_size sample_comm_sys_get_pic_enum(const ot_size* size);
// The default memory zone for every channel of VI, VDEC, VPSS, VENC and VO.
td_s32 sample_comm_sys_mem_config(td_void);
// The media system and its pools without a VB supplement.
td_s32 sample_comm_sys_init(const ot_vb_cfg* vb_cfg);
// Exit of the media system, the decoder's module pool and the pools.
td_void sample_comm_sys_exit(td_void);

// ---- binds ----
// Each joins (or parts) the source channel to the destination channel and
// returns the SDK status; a failure is logged at level 1 with the pair.
typedef td_s32 ot_avs_grp;
typedef td_s32 ot_avs_chn;
typedef td_s32 ot_avs_pipe;
typedef td_s32 ot_vi_pipe;
typedef td_s32 ot_vi_chn;
td_s32 sample_comm_vi_bind_vo(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vi_un_bind_vo(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vi_bind_vpss(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn);
td_s32 sample_comm_vi_un_bind_vpss(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn);
td_s32 sample_comm_vi_bind_venc(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_venc_chn venc_chn);
td_s32 sample_comm_vi_un_bind_venc(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_venc_chn venc_chn);
td_s32 sample_comm_avs_bind_venc(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_venc_chn venc_chn);
td_s32 sample_comm_avs_un_bind_venc(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_venc_chn venc_chn);
td_s32 sample_comm_avs_bind_vo(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_avs_un_bind_vo(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vpss_bind_vo(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vpss_un_bind_vo(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vpss_bind_avs(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_avs_grp avs_grp, ot_avs_pipe avs_pipe);
td_s32 sample_comm_vpss_un_bind_avs(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_avs_grp avs_grp,
                                    ot_avs_pipe avs_pipe);
td_s32 sample_comm_vpss_bind_vpss(ot_vpss_grp src_grp, ot_vpss_chn src_chn, ot_vpss_grp dst_grp, ot_vpss_chn dst_chn);
td_s32 sample_comm_vpss_un_bind_vpss(ot_vpss_grp src_grp, ot_vpss_chn src_chn, ot_vpss_grp dst_grp,
                                     ot_vpss_chn dst_chn);
td_s32 sample_comm_vdec_bind_vpss(ot_vdec_chn vdec_chn, ot_vpss_grp vpss_grp);
td_s32 sample_comm_vdec_un_bind_vpss(ot_vdec_chn vdec_chn, ot_vpss_grp vpss_grp);
td_s32 sample_comm_vdec_bind_vo(ot_vdec_chn vdec_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vdec_un_bind_vo(ot_vdec_chn vdec_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn);
td_s32 sample_comm_vo_bind_vo(ot_vo_layer src_layer, ot_vo_chn src_chn, ot_vo_layer dst_layer, ot_vo_chn dst_chn);
td_s32 sample_comm_vo_un_bind_vo(ot_vo_layer src_layer, ot_vo_chn src_chn, ot_vo_layer dst_layer, ot_vo_chn dst_chn);

// ---- encoder channels of the layer ----
// Rate-control modes of a channel request (the streaming encoder's numbering).
typedef enum {
    SAMPLE_RC_CBR = 0,
    SAMPLE_RC_VBR = 1,
    SAMPLE_RC_AVBR = 2,
    SAMPLE_RC_CVBR = 3,
    SAMPLE_RC_QVBR = 4,
    SAMPLE_RC_QPMAP = 5,
    SAMPLE_RC_FIXQP = 6,
    SAMPLE_RC_BUTT
} sample_rc;

// One encoder channel's request.
typedef struct {
    ot_payload_type type;
    ot_pic_size size;
    sample_rc rc_mode;
    td_u32 profile;
    td_bool is_rcn_ref_share_buf;
    ot_venc_gop_attr gop_attr;
    td_u32 frame_rate;
    td_u32 gop;
    td_u32 stats_time;
} sample_comm_venc_chn_param;

// CBR at the bit rate of the picture size (1536 kbit/s unless listed).
td_s32 sample_comm_venc_h264_cbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h265_cbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h265_vbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h265_avbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size);
td_s32 sample_comm_venc_h265_cvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size);
// The H.265 rate control of a mode.
td_s32 sample_comm_venc_h265_param_init(sample_rc rc_mode, td_u32 gop, td_u32 stats_time, td_u32 frame_rate,
                                        ot_pic_size size, ot_venc_chn_attr* chn_attr);
// GOP attributes of a GOP mode; -1 for a mode the layer does not know.
td_s32 sample_comm_venc_get_gop_attr(ot_venc_gop_mode gop_mode, ot_venc_gop_attr* gop_attr);
// Channel attributes of a request: H.264, H.265, JPEG or MJPEG.
td_s32 sample_comm_venc_channel_param_init(const sample_comm_venc_chn_param* param, ot_venc_chn_attr* chn_attr);
// Creates the channel of a request (with re-encoding off for CBR and VBR).
td_s32 sample_comm_venc_create(ot_venc_chn venc_chn, const sample_comm_venc_chn_param* param);
// Creates the channel and starts it receiving pictures without a limit.
td_s32 sample_comm_venc_start(ot_venc_chn venc_chn, const sample_comm_venc_chn_param* param);
// The default memory zone for every encoder channel.
td_s32 sample_comm_venc_mem_config(td_void);

// ---- stream saving ----
// File postfix of a payload type: ".h264", ".h265", ".jpg" or ".mjp".
td_s32 sample_comm_venc_get_file_postfix(ot_payload_type payload, td_char* file_postfix, td_u32 len);
// Writes every pack of one frame to the file.
td_s32 sample_comm_venc_save_stream(FILE* fd, const ot_venc_stream* stream);
// Starts the thread "get_venc_stream", which waits on the descriptors of
// `cnt` channels and writes each one's stream into "stream_chn<chn><postfix>"
// in the current directory. One saver at a time.
td_s32 sample_comm_venc_start_get_stream(const ot_venc_chn* venc_chn, td_u32 cnt);
// Stops the thread and closes the files; 0 also when none runs.
td_s32 sample_comm_venc_stop_get_stream(td_u32 chn_num);

// ---- multi-channel decoder ----
// Creates and starts channels 0 to chn_num - 1 from their requests: module
// buffers from the decoder's module pool, channel attributes and parameters,
// low delay (while the flag is set), receiving. -1 when chn_num exceeds the
// array; otherwise the first failing step's status.
td_s32 sample_comm_vdec_start(td_s32 chn_num, const sample_vdec_attr* sample_vdec, td_u32 arr_len);
// Stops and destroys channels 0 to chn_num - 1; the first failure's status.
td_s32 sample_comm_vdec_stop(td_s32 chn_num);

// ---- decoder stream-file sender ----
typedef enum { THREAD_CTRL_START = 0, THREAD_CTRL_PAUSE = 1, THREAD_CTRL_STOP = 2 } thread_contrl;

#define SAMPLE_MAX_PATH_LEN 128

// One sender's request and control. The control word is written by the
// stopping thread while the sender reads it.
typedef struct {
    td_s32 chn_id;
    ot_payload_type type;
    td_char c_file_path[SAMPLE_MAX_PATH_LEN];
    td_char c_file_name[SAMPLE_MAX_PATH_LEN];
    ot_vdec_send_mode stream_mode;
    td_s32 milli_sec;      // send time-out
    td_s32 min_buf_size;   // bytes read from the file at a time
    td_s32 interval_time;  // microseconds between sends, and before a retry
    std::atomic<td_s32> e_thread_ctrl;  // thread_contrl
    td_u64 pts_init;
    td_u64 pts_increase;
    td_bool circle_send;  // start again at the end of the file
    td_u32 fps;           // 1 to 300
} vdec_thread_param;

// Whole-frame boundaries for the decoder's frame send modes: the length of
// the first frame of buf[0, len), or 0 when its end is not in the buffer.
// H.264 and H.265 frames start at a slice that begins a picture or at the
// parameter sets, delimiters and SEI before one; MPEG-4 frames at a VOP
// (00 00 01 B6); a JPEG picture runs from its SOI marker to its EOI.
td_u32 sample_comm_vdec_cut_frame(ot_payload_type type, const td_u8* buf, td_u32 len);

td_s32 sample_comm_vdec_check_send_stream_param(const vdec_thread_param* thread_param);
// Sends the file to the channel; the body of each sender thread
// "video_send_stream".
td_void* sample_comm_vdec_send_stream(td_void* args);
// One sender thread per channel; `vdec_thread` receives them.
td_s32 sample_comm_vdec_start_send_stream(td_s32 chn_num, vdec_thread_param* vdec_send, std::thread* vdec_thread,
                                          td_u32 send_arr_len, td_u32 thread_arr_len);
// Tells each sender to stop and joins it.
td_void sample_comm_vdec_stop_send_stream(td_s32 chn_num, vdec_thread_param* vdec_send, std::thread* vdec_thread,
                                          td_u32 send_arr_len, td_u32 thread_arr_len);
// Waits for senders that stop on their own (not circular): joins them, then
// polls each decoder every 1 ms until it holds no frames or bytes and
// prints its status counters.
td_void sample_comm_vdec_cmd_not_circle_send(td_u32 chn_num, vdec_thread_param* vdec_send, std::thread* vdec_thread,
                                             td_u32 send_arr_len, td_u32 thread_arr_len);
td_void sample_comm_vdec_print_chn_status(ot_vdec_chn chn, ot_vdec_chn_status status);

// ---- more output modes ----
// One plain video layer with its windows on an enabled device.
typedef struct {
    ot_vo_layer vo_layer;
    ot_vo_intf_sync intf_sync;  // the device's timing (for the frame rate)
    ot_rect display_rect;
    ot_size image_size;
    ot_pixel_format pix_format;
    td_u32 dis_buf_len;
    ot_dynamic_range dst_dynamic_range;
    sample_vo_mode vo_mode;
    ot_compress_mode compress_mode;
} sample_comm_vo_layer_config;

// BT.1120 output start: nothing to do here; returns 0.
td_s32 sample_comm_vo_bt1120_start(ot_vo_pub_attr* pub_attr);
// The user timing and pixel clock of device 0 (1920 x 1080 at 60 Hz) and
// device 1 (1280 x 720 at 60 Hz); -1 for another device.
td_s32 vo_get_dev_timing(ot_vo_dev dev, ot_vo_sync_info* sync_info);
td_s32 vo_get_dev_user_sync_info(ot_vo_dev dev, ot_vo_user_sync_info* user_sync);
// The default output: device 0 on HDMI at 1920 x 1080 60 Hz, background 0,
// one full-screen window, user timing from the device's table.
td_s32 sample_comm_vo_get_def_config(mpp_vo_config_t* vo_config);
// The default plain layer: layer 0, 1920 x 1080, one window.
td_s32 sample_comm_vo_get_def_layer_config(sample_comm_vo_layer_config* layer_config);
// A plain layer and its windows, started and stopped like the output's;
// a failing window step disables the layer again.
td_s32 sample_comm_vo_start_layer_chn(const sample_comm_vo_layer_config* layer_config);
td_s32 sample_comm_vo_stop_layer_chn(const sample_comm_vo_layer_config* layer_config);

// ---- decoder user pools ----
// One picture pool and, when the channel needs one, one TMV pool (reference
// frames + 1 blocks) per channel of the first min(chn_num, arr_len)
// requests, kept in two tables of pool ids (-1: none). While they exist,
// sample_comm_vdec_start takes the channels' buffers from them.
td_s32 sample_comm_vdec_init_user_vb_pool(td_u32 chn_num, const sample_vdec_attr* attr, td_u32 arr_len);
// Destroys the pools of channel `chn` and every channel below it.
td_void sample_comm_handle_init_vb_fail(td_s32 chn);
// Destroys every user pool.
td_void sample_comm_vdec_exit_user_vb_pool(td_void);
// Exit of the decoder's module pool.
td_void sample_comm_vdec_exit_vb_pool(td_void);
// The picture-in-picture layer on an enabled device: bound to it, then
// started like a plain layer (its vo_layer is ignored); a failure unbinds it.
td_s32 sample_comm_vo_start_pip(ot_vo_dev vo_dev, const sample_comm_vo_layer_config* layer_config);
td_s32 sample_comm_vo_stop_pip(ot_vo_dev vo_dev, const sample_comm_vo_layer_config* layer_config);
