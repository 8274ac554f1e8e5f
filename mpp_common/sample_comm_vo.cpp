// Media set-up layer: the HDMI output (VO device, video layer, windows) and
// the HDMI transmitter.
#include <atomic>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// One row of kIntfSync. Rows are looked up by the ot_vo_intf_sync value itself, so their order
// must follow that enum up to OT_VO_OUT_BUTT.
struct intf_sync_info {
    td_u32 width;
    td_u32 height;
    // Becomes the video layer's display frame rate in sample_comm_vo_start_vo and
    // sample_comm_vo_start_layer_chn.
    td_u32 frame_rate;
    ot_hdmi_video_format hdmi_format;
};

// Rows whose timing has no standard HDMI format carry this value, and sample_comm_vo_hdmi_start
// hands it to the transmitter unchanged.
constexpr ot_hdmi_video_format kCustom = OT_HDMI_VIDEO_FORMAT_VESA_CUSTOMER_DEFINE;

// Interface-sync code -> screen size, frame rate and HDMI video format.
constexpr intf_sync_info kIntfSync[OT_VO_OUT_BUTT] = {
    {720, 576, 25, OT_HDMI_VIDEO_FORMAT_PAL},
    {720, 480, 30, OT_HDMI_VIDEO_FORMAT_NTSC},
    {960, 576, 25, kCustom},
    {960, 480, 30, kCustom},
    {640, 480, 60, OT_HDMI_VIDEO_FORMAT_640x480_60},
    {720, 480, 60, OT_HDMI_VIDEO_FORMAT_480P_60},
    {720, 576, 50, OT_HDMI_VIDEO_FORMAT_576P_50},
    {800, 600, 60, OT_HDMI_VIDEO_FORMAT_800x600_60},
    {1024, 768, 60, OT_HDMI_VIDEO_FORMAT_1024x768_60},
    {1280, 720, 50, OT_HDMI_VIDEO_FORMAT_720P_50},
    {1280, 720, 60, OT_HDMI_VIDEO_FORMAT_720P_60},
    {1280, 800, 60, OT_HDMI_VIDEO_FORMAT_1280x800_60},
    {1280, 1024, 60, OT_HDMI_VIDEO_FORMAT_1280x1024_60},
    {1366, 768, 60, OT_HDMI_VIDEO_FORMAT_1366x768_60},
    {1400, 1050, 60, OT_HDMI_VIDEO_FORMAT_1400x1050_60},
    {1440, 900, 60, OT_HDMI_VIDEO_FORMAT_1440x900_60},
    {1680, 1050, 60, OT_HDMI_VIDEO_FORMAT_1680x1050_60},
    {1920, 1080, 24, OT_HDMI_VIDEO_FORMAT_1080P_24},
    {1920, 1080, 25, OT_HDMI_VIDEO_FORMAT_1080P_25},
    {1920, 1080, 30, OT_HDMI_VIDEO_FORMAT_1080P_30},
    {1920, 1080, 25, OT_HDMI_VIDEO_FORMAT_1080I_50},
    {1920, 1080, 30, OT_HDMI_VIDEO_FORMAT_1080I_60},
    {1920, 1080, 50, OT_HDMI_VIDEO_FORMAT_1080P_50},
    {1920, 1080, 60, OT_HDMI_VIDEO_FORMAT_1080P_60},
    {1600, 1200, 60, OT_HDMI_VIDEO_FORMAT_1600x1200_60},
    {1920, 1200, 60, OT_HDMI_VIDEO_FORMAT_1920x1200_60},
    {1920, 2160, 30, OT_HDMI_VIDEO_FORMAT_1920x2160_30},
    {2560, 1440, 30, OT_HDMI_VIDEO_FORMAT_2560x1440_30},
    {2560, 1440, 60, OT_HDMI_VIDEO_FORMAT_2560x1440_60},
    {2560, 1600, 60, OT_HDMI_VIDEO_FORMAT_2560x1600_60},
    {3840, 2160, 24, OT_HDMI_VIDEO_FORMAT_3840x2160P_24},
    {3840, 2160, 25, OT_HDMI_VIDEO_FORMAT_3840x2160P_25},
    {3840, 2160, 30, OT_HDMI_VIDEO_FORMAT_3840x2160P_30},
    {3840, 2160, 50, OT_HDMI_VIDEO_FORMAT_3840x2160P_50},
    {3840, 2160, 60, OT_HDMI_VIDEO_FORMAT_3840x2160P_60},
    {4096, 2160, 24, OT_HDMI_VIDEO_FORMAT_4096x2160P_24},
    {4096, 2160, 25, OT_HDMI_VIDEO_FORMAT_4096x2160P_25},
    {4096, 2160, 30, OT_HDMI_VIDEO_FORMAT_4096x2160P_30},
    {4096, 2160, 50, OT_HDMI_VIDEO_FORMAT_4096x2160P_50},
    {4096, 2160, 60, OT_HDMI_VIDEO_FORMAT_4096x2160P_60},
    {7680, 4320, 30, OT_HDMI_VIDEO_FORMAT_7680x4320P_30},
    {240, 320, 50, kCustom},
    {320, 240, 50, kCustom},
    {240, 320, 60, kCustom},
    {320, 240, 60, kCustom},
    {800, 600, 50, kCustom},
    {720, 1280, 60, kCustom},
    {1080, 1920, 60, kCustom},
    {0, 0, 0, kCustom},  // user timing
};

// Window mode -> window count and grid size.
struct wnd_mode {
    // Number of VO channels started and stopped for the mode, numbered 0 to wnd_num-1.
    td_u32 wnd_num;
    // Side of the square grid. sample_comm_vo_get_wnd_info copies it into both col and row, so 9
    // windows lay out 3 by 3.
    td_u32 square;
};
// Indexed by sample_vo_mode. An entry with square 0 gets its grid only through the VO_MODE_2X4
// branch of sample_comm_vo_get_wnd_info; any other mode with square 0 would get col and row 0,
// which sample_comm_vo_get_chn_attr refuses.
constexpr wnd_mode kWndMode[VO_MODE_BUTT] = {
    {1, 1}, {2, 2}, {4, 2}, {8, 3}, {9, 3}, {16, 4}, {25, 5}, {36, 6}, {49, 7}, {64, 8}, {8, 0},
};
// The VO_MODE_2X4 grid is 2 columns by 4 rows, so it holds 8 windows.
constexpr td_u32 kMode2x4Cols = 2;
constexpr td_u32 kMode2x4Rows = 4;

// The Full HD size is the default in the config getters and also a marker in
// sample_comm_vo_start_vo. There, a display rect or image size equal to it is replaced by one
// derived from the timing.
constexpr td_u32 kFullHdWidth = 1920;
constexpr td_u32 kFullHdHeight = 1080;

// The HDMI RGB-mode flag: one process-wide word, 0 at start.
std::atomic<td_bool> g_hdmi_rgb_mode{TD_FALSE};

// Clears bit 0 to round down to an even value, e.g. 455 becomes 454 and 910 stays 910.
td_u32 even(td_u32 v) { return v & ~1U; }

// Matches only the default display rect (0, 0, 1920, 1080); a smaller or moved rect returns false.
bool is_full_hd_at_origin(const ot_rect& r) {
    return r.x == 0 && r.y == 0 && r.width == kFullHdWidth && r.height == kFullHdHeight;
}

// RGB output on HDMI: the VO HDMI parameters' colour matrix.
td_void apply_hdmi_rgb_mode(ot_vo_dev dev) {
    // The current parameters are read first so that only the colour matrix changes. A failed read
    // skips the write, and either failure is only logged.
    ot_vo_hdmi_param param{};
    td_s32 ret = ss_mpi_vo_get_hdmi_param(dev, &param);
    if (ret == TD_SUCCESS) {
        param.csc.csc_matrix = OT_VO_CSC_MATRIX_TO_RGB;
        ret = ss_mpi_vo_set_hdmi_param(dev, &param);
    }
    if (ret != TD_SUCCESS) SYS_LOGD("failed with %#x!", ret);
}

}  // namespace

// All three out pointers must be non-null, and on any failure nothing is written. The row for
// OT_VO_OUT_USER holds 0 x 0 at 0 fps, so callers using the user timing take size and rate from
// the config instead.
td_s32 sample_comm_vo_get_width_height(ot_vo_intf_sync intf_sync, td_u32* width, td_u32* height, td_u32* frame_rate) {
    if (width == nullptr || height == nullptr || frame_rate == nullptr) return TD_FAILURE;
    // The unsigned cast turns a negative code into a large value, so this one comparison rejects
    // both ends before the table is indexed.
    if (static_cast<td_u32>(intf_sync) >= OT_VO_OUT_BUTT) {
        SYS_LOGD("vo intf_sync %d not support!", intf_sync);
        return TD_FAILURE;
    }
    *width = kIntfSync[intf_sync].width;
    *height = kIntfSync[intf_sync].height;
    *frame_rate = kIntfSync[intf_sync].frame_rate;
    return TD_SUCCESS;
}

// On failure wnd_info is left as it was; on success mode, window count and grid are all set. E.g.
// a {9, 3} entry gives 9 windows with col 3 and row 3.
td_s32 sample_comm_vo_get_wnd_info(sample_vo_mode mode, sample_vo_wnd_info* wnd_info) {
    if (wnd_info == nullptr) return TD_FAILURE;
    if (static_cast<td_u32>(mode) >= VO_MODE_BUTT) {
        SYS_LOGD("vo mode %d not support!", mode);
        return TD_FAILURE;
    }
    wnd_info->mode = mode;
    wnd_info->wnd_num = kWndMode[mode].wnd_num;
    wnd_info->square = kWndMode[mode].square;
    // VO_MODE_2X4 is the only mode whose grid is not square, so its col and row come from the
    // constants rather than from square.
    if (mode == VO_MODE_2X4) {
        wnd_info->col = kMode2x4Cols;
        wnd_info->row = kMode2x4Rows;
    } else {
        wnd_info->col = wnd_info->square;
        wnd_info->row = wnd_info->square;
    }
    return TD_SUCCESS;
}

// Places window `index` in a row-major grid cut from the layer's image size: column index % col,
// row index / col. Each cell is image width / col by image height / row, and position and size are
// rounded down to even. E.g. 1366 x 768 on 3 x 3 with index 5 gives a 455 x 256 cell, x = 2 * 455
// = 910, y = 1 * 256 = 256, width 454, height 256.
td_s32 sample_comm_vo_get_chn_attr(const sample_vo_wnd_info* wnd_info, const ot_vo_video_layer_attr* layer_attr,
                                   td_u32 index, ot_vo_chn_attr* chn_attr) {
    // A zero col or row is refused here because each is used as a divisor below.
    if (wnd_info == nullptr || layer_attr == nullptr || chn_attr == nullptr || wnd_info->col == 0 ||
        wnd_info->row == 0) {
        return TD_FAILURE;
    }
    td_u32 w = layer_attr->img_size.width / wnd_info->col;
    td_u32 h = layer_attr->img_size.height / wnd_info->row;
    *chn_attr = ot_vo_chn_attr{};
    chn_attr->rect.x = static_cast<td_s32>(even((index % wnd_info->col) * w));
    chn_attr->rect.y = static_cast<td_s32>(even((index / wnd_info->col) * h));
    chn_attr->rect.width = even(w);
    chn_attr->rect.height = even(h);
    chn_attr->priority = 0;
    chn_attr->deflicker_en = TD_FALSE;
    return TD_SUCCESS;
}

// pub_attr must be non-null, since its intf_sync is read directly. user_sync and dev_frame_rate
// are used only when that is OT_VO_OUT_USER. The first failing call's code is returned and earlier
// steps are not undone, e.g. a failed enable leaves the public attributes set.
td_s32 sample_comm_vo_start_dev(ot_vo_dev dev, const ot_vo_pub_attr* pub_attr, const ot_vo_user_sync_info* user_sync,
                                td_u32 dev_frame_rate) {
    td_s32 ret = ss_mpi_vo_set_pub_attr(dev, pub_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("failed with %#x!", ret);
        return ret;
    }
    // For the user timing, both the sync info and the device frame rate are set before
    // ss_mpi_vo_enable, so the device is enabled with them in place.
    if (pub_attr->intf_sync == OT_VO_OUT_USER) {
        ret = ss_mpi_vo_set_user_sync_info(dev, user_sync);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("failed with %#x!", ret);
            return ret;
        }
        ret = ss_mpi_vo_set_dev_frame_rate(dev, dev_frame_rate);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("failed with %#x!", ret);
            return ret;
        }
    }
    ret = ss_mpi_vo_enable(dev);
    if (ret != TD_SUCCESS) SYS_LOGD("failed with %#x!", ret);
    return ret;
}

td_s32 sample_comm_vo_stop_dev(ot_vo_dev dev) {
    td_s32 ret = ss_mpi_vo_disable(dev);
    if (ret != TD_SUCCESS) SYS_LOGD("failed with %#x!", ret);
    return ret;
}

// The attributes are set before the layer is enabled. If setting them fails, the layer is left
// disabled and that code is returned.
td_s32 sample_comm_vo_start_layer(ot_vo_layer layer, const ot_vo_video_layer_attr* layer_attr) {
    td_s32 ret = ss_mpi_vo_set_video_layer_attr(layer, layer_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("failed with %#x!", ret);
        return ret;
    }
    ret = ss_mpi_vo_enable_video_layer(layer);
    if (ret != TD_SUCCESS) SYS_LOGD("failed with %#x!", ret);
    return ret;
}

td_s32 sample_comm_vo_stop_layer(ot_vo_layer layer) {
    td_s32 ret = ss_mpi_vo_disable_video_layer(layer);
    if (ret != TD_SUCCESS) SYS_LOGD("failed with %#x!", ret);
    return ret;
}

// Reads the layer's attributes back from the driver, so the grid is cut from the image size
// actually set. It then sets and enables channels 0 to wnd_num-1 in order. A failure returns at
// once and leaves the channels enabled before it as they are.
td_s32 sample_comm_vo_start_chn(ot_vo_layer layer, sample_vo_mode mode) {
    sample_vo_wnd_info wnd_info{};
    if (sample_comm_vo_get_wnd_info(mode, &wnd_info) != TD_SUCCESS) return TD_FAILURE;
    ot_vo_video_layer_attr layer_attr{};
    td_s32 ret = ss_mpi_vo_get_video_layer_attr(layer, &layer_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("failed with %#x!", ret);
        return ret;
    }
    for (td_u32 i = 0; i < wnd_info.wnd_num; ++i) {
        ot_vo_chn_attr chn_attr{};
        sample_comm_vo_get_chn_attr(&wnd_info, &layer_attr, i, &chn_attr);
        ret = ss_mpi_vo_set_chn_attr(layer, static_cast<ot_vo_chn>(i), &chn_attr);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("failed with %#x!", ret);
            return ret;
        }
        ret = ss_mpi_vo_enable_chn(layer, static_cast<ot_vo_chn>(i));
        if (ret != TD_SUCCESS) {
            SYS_LOGD("failed with %#x!", ret);
            return ret;
        }
    }
    return TD_SUCCESS;
}

// Disables channels 0 to wnd_num-1 of the given mode, so the mode must be the one used to start.
// Stopping a 16-window start with a 4-window mode leaves channels 4 to 15 enabled. The first
// failure returns and leaves the later channels enabled.
td_s32 sample_comm_vo_stop_chn(ot_vo_layer layer, sample_vo_mode mode) {
    sample_vo_wnd_info wnd_info{};
    if (sample_comm_vo_get_wnd_info(mode, &wnd_info) != TD_SUCCESS) return TD_FAILURE;
    for (td_u32 i = 0; i < wnd_info.wnd_num; ++i) {
        td_s32 ret = ss_mpi_vo_disable_chn(layer, static_cast<ot_vo_chn>(i));
        if (ret != TD_SUCCESS) {
            SYS_LOGD("failed with %#x!", ret);
            return ret;
        }
    }
    return TD_SUCCESS;
}

// Brings up HDMI transmitter 0 in this order: init, open, read attributes, set the video format
// from the intf_sync row, write back, start. Each failure returns that step's code without undoing
// earlier steps, so the transmitter can be left initialised or open.
td_s32 sample_comm_vo_hdmi_start(ot_vo_intf_sync intf_sync) {
    // Checked before any HDMI call, since the value indexes kIntfSync below.
    if (static_cast<td_u32>(intf_sync) >= OT_VO_OUT_BUTT) {
        SYS_LOGD("vo intf_sync %d not support!", intf_sync);
        return TD_FAILURE;
    }
    td_s32 ret = ss_mpi_hdmi_init();
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_init", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    ret = ss_mpi_hdmi_open(OT_HDMI_ID_0);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_open", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    ot_hdmi_attr attr{};
    ret = ss_mpi_hdmi_get_attr(OT_HDMI_ID_0, &attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_get_attr", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    // Only the video format changes; every other attribute keeps the value just read from the
    // driver.
    attr.video_format = kIntfSync[intf_sync].hdmi_format;
    ret = ss_mpi_hdmi_set_attr(OT_HDMI_ID_0, &attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_set_attr", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    ret = ss_mpi_hdmi_start(OT_HDMI_ID_0);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_start", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    return TD_SUCCESS;
}

// Runs stop, close and deinit regardless of earlier failures, so as much as possible is released,
// and returns the first failing code. If close and deinit both fail, close's code is returned.
td_s32 sample_comm_vo_hdmi_stop(td_void) {
    td_s32 first = TD_SUCCESS;
    td_s32 ret = ss_mpi_hdmi_stop(OT_HDMI_ID_0);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_stop", __FUNCTION__, __LINE__, ret);
        first = ret;
    }
    ret = ss_mpi_hdmi_close(OT_HDMI_ID_0);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_close", __FUNCTION__, __LINE__, ret);
        first = first != TD_SUCCESS ? first : ret;
    }
    ret = ss_mpi_hdmi_deinit();
    if (ret != TD_SUCCESS) {
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", "ss_mpi_hdmi_deinit", __FUNCTION__, __LINE__, ret);
        first = first != TD_SUCCESS ? first : ret;
    }
    return first;
}

// Only records the flag. sample_comm_vo_start_vo reads it between the layer start and the channel
// start, so an output already running is not changed. The atomic lets another thread set it
// without a data race.
td_void sample_comm_vo_set_hdmi_rgb_mode(td_bool enable) { g_hdmi_rgb_mode.store(enable); }

// Starts a full output from one config in this order: device, video layer, optional RGB colour
// matrix, channels, then the HDMI transmitter when the interface mask has the HDMI bit. A later
// failure stops what was started, layer before device. A device start failure returns TD_FAILURE;
// later failures return the driver's code.
td_s32 sample_comm_vo_start_vo(const mpp_vo_config_t* vo_config) {
    if (vo_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    ot_vo_dev dev = vo_config->vo_dev;
    // sample_comm_vo_stop_vo derives the layer the same way, so the two stay paired.
    ot_vo_layer layer = dev;

    ot_vo_pub_attr pub_attr{};
    pub_attr.bg_color = vo_config->bg_color;
    pub_attr.intf_type = vo_config->vo_intf_type;
    pub_attr.intf_sync = vo_config->intf_sync;
    // The timing is copied only for the user timing; every other timing is named by intf_sync
    // alone.
    if (vo_config->intf_sync == OT_VO_OUT_USER) pub_attr.sync_info = vo_config->sync_info;
    td_s32 ret = sample_comm_vo_start_dev(dev, &pub_attr, &vo_config->user_sync, vo_config->dev_frame_rate);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_start_dev failed!");
        return TD_FAILURE;
    }

    td_u32 width = 0;
    td_u32 height = 0;
    td_u32 frame_rate = 0;
    // The device is already enabled here, so a lookup failure stops it before returning.
    ret = sample_comm_vo_get_width_height(vo_config->intf_sync, &width, &height, &frame_rate);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_get_width_height failed!");
        SYS_LOGD("sample_comm_vo_start get video layer failed!");
        sample_comm_vo_stop_dev(dev);
        return ret;
    }
    // The user timing's table entry has no size: the screen is the timing's
    // own active area.
    if (vo_config->intf_sync == OT_VO_OUT_USER) {
        width = vo_config->sync_info.hact;
        height = vo_config->sync_info.vact;
    }
    ot_vo_video_layer_attr layer_attr{};
    layer_attr.display_rect = vo_config->disp_rect;
    // The default rect means fill the screen: with a 1280 x 720 timing it becomes (0, 0, 1280,
    // 720). Any other rect, larger or smaller, is used as given.
    if (is_full_hd_at_origin(vo_config->disp_rect)) layer_attr.display_rect = {0, 0, width, height};
    // The image size follows the display rect unless the config names a size other than 1920 x
    // 1080. So asking for exactly 1920 x 1080 on a 3840 x 2160 rect still gives 3840 x 2160.
    layer_attr.img_size = {layer_attr.display_rect.width, layer_attr.display_rect.height};
    if (vo_config->image_size.width != kFullHdWidth || vo_config->image_size.height != kFullHdHeight) {
        layer_attr.img_size = vo_config->image_size;
    }
    // The user timing's table row has a rate of 0, so its rate comes from dev_frame_rate, the same
    // value start_dev gave the device.
    layer_attr.display_frame_rate = vo_config->intf_sync == OT_VO_OUT_USER ? vo_config->dev_frame_rate : frame_rate;
    layer_attr.pixel_format = vo_config->pix_format;
    layer_attr.display_buf_len = vo_config->dis_buf_len;
    layer_attr.dst_dynamic_range = vo_config->dst_dynamic_range;
    layer_attr.partition_mode = vo_config->vo_part_mode;
    layer_attr.compress_mode = vo_config->compress_mode;
    ret = sample_comm_vo_start_layer(layer, &layer_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_start set video layer failed!");
        sample_comm_vo_stop_dev(dev);
        return ret;
    }

    // The colour matrix is applied after the layer starts and before the channels. Its failure is
    // only logged, and the start goes on.
    if (g_hdmi_rgb_mode.load() == TD_TRUE) apply_hdmi_rgb_mode(dev);

    // On failure the layer is stopped before the device, the reverse of the start order.
    ret = sample_comm_vo_start_chn(layer, vo_config->vo_mode);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_start_chn failed!");
        sample_comm_vo_stop_layer(layer);
        sample_comm_vo_stop_dev(dev);
        return ret;
    }

    // The HDMI transmitter's own failures are logged there; the output stands.
    if ((vo_config->vo_intf_type & OT_VO_INTF_HDMI) != 0) sample_comm_vo_hdmi_start(vo_config->intf_sync);
    return TD_SUCCESS;
}

// Tears down in the reverse of sample_comm_vo_start_vo: the HDMI transmitter first, with its
// result ignored, then channels, layer and device. vo_mode must match the start config so the same
// channels are disabled. The first failure returns and leaves the later parts running.
td_s32 sample_comm_vo_stop_vo(const mpp_vo_config_t* vo_config) {
    if (vo_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    ot_vo_dev dev = vo_config->vo_dev;
    ot_vo_layer layer = dev;
    if ((vo_config->vo_intf_type & OT_VO_INTF_HDMI) != 0) sample_comm_vo_hdmi_stop();
    td_s32 ret = sample_comm_vo_stop_chn(layer, vo_config->vo_mode);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_stop_vo stop chn failed!");
        return ret;
    }
    ret = sample_comm_vo_stop_layer(layer);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_stop_vo stop layer failed!");
        return ret;
    }
    ret = sample_comm_vo_stop_dev(dev);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_stop_vo stop dev failed!");
        return ret;
    }
    return TD_SUCCESS;
}

// ---------------------------------------------------------------------------
// More output modes.

namespace {

// Display buffer length given by both default-config getters.
constexpr td_u32 kDefDisBufLen = 3;

// User timings of the two devices (CEA-861: 1080p60 and 720p60).
constexpr ot_vo_sync_info kDevTiming[OT_VO_MAX_DEV_NUM] = {
    {TD_FALSE, 1920, 1080, 192, 88, 41, 4, 44, 5, TD_FALSE, TD_FALSE, TD_FALSE},
    {TD_FALSE, 1280, 720, 260, 110, 25, 5, 40, 5, TD_FALSE, TD_FALSE, TD_FALSE},
};
// Indexed by device number like kDevTiming, so entry n of each table belongs to device n.
constexpr ot_vo_user_sync_info kDevUserSync[OT_VO_MAX_DEV_NUM] = {
    {0, 148500, 1, TD_FALSE},
    {0, 74250, 1, TD_FALSE},
};

// Guards the index into kDevTiming and kDevUserSync, rejecting negative numbers and numbers from
// OT_VO_MAX_DEV_NUM up.
bool known_dev(ot_vo_dev dev) { return dev >= 0 && dev < OT_VO_MAX_DEV_NUM; }

}  // namespace

td_s32 sample_comm_vo_bt1120_start(ot_vo_pub_attr* pub_attr) {
    (void)pub_attr;
    return TD_SUCCESS;
}

// Copies device dev's user timing. A null out pointer or an unknown device returns TD_FAILURE and
// leaves *sync_info as it was.
td_s32 vo_get_dev_timing(ot_vo_dev dev, ot_vo_sync_info* sync_info) {
    if (sync_info == nullptr || !known_dev(dev)) {
        SYS_LOGD("vo dev %d has no timing!", dev);
        return TD_FAILURE;
    }
    *sync_info = kDevTiming[dev];
    return TD_SUCCESS;
}

// Same contract as vo_get_dev_timing, for the user sync info of device dev.
td_s32 vo_get_dev_user_sync_info(ot_vo_dev dev, ot_vo_user_sync_info* user_sync) {
    if (user_sync == nullptr || !known_dev(dev)) {
        SYS_LOGD("vo dev %d has no user sync info!", dev);
        return TD_FAILURE;
    }
    *user_sync = kDevUserSync[dev];
    return TD_SUCCESS;
}

// Resets the whole config, then fills in a single-window 1080p60 HDMI output on device 0. The Full
// HD display rect and image size are the values sample_comm_vo_start_vo replaces from the timing,
// so changing intf_sync alone resizes the layer. sync_info, user_sync and dev_frame_rate matter
// only if intf_sync is later set to OT_VO_OUT_USER.
td_s32 sample_comm_vo_get_def_config(mpp_vo_config_t* vo_config) {
    if (vo_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    *vo_config = mpp_vo_config_t{};
    vo_config->vo_dev = 0;
    vo_config->vo_intf_type = OT_VO_INTF_HDMI;
    vo_config->intf_sync = OT_VO_OUT_1080P60;
    vo_config->pic_size = PIC_1080P;
    vo_config->bg_color = 0;
    vo_config->pix_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    vo_config->disp_rect = {0, 0, kFullHdWidth, kFullHdHeight};
    vo_config->image_size = {kFullHdWidth, kFullHdHeight};
    vo_config->dst_dynamic_range = OT_DYNAMIC_RANGE_SDR8;
    vo_config->vo_part_mode = OT_VO_PARTITION_MODE_SINGLE;
    vo_config->dis_buf_len = kDefDisBufLen;
    vo_config->compress_mode = OT_COMPRESS_MODE_NONE;
    vo_config->vo_mode = VO_MODE_1MUX;
    // Device 0 always passes known_dev, because the two-entry initialisers need OT_VO_MAX_DEV_NUM
    // to be at least 2, so these lookups cannot fail here.
    vo_get_dev_timing(vo_config->vo_dev, &vo_config->sync_info);
    vo_get_dev_user_sync_info(vo_config->vo_dev, &vo_config->user_sync);
    vo_config->dev_frame_rate = 60;
    return TD_SUCCESS;
}

// Defaults for layer 0 at 1080p60 with one window. Unlike sample_comm_vo_get_def_config, there is
// no device, interface or partition mode here.
td_s32 sample_comm_vo_get_def_layer_config(sample_comm_vo_layer_config* layer_config) {
    if (layer_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    *layer_config = sample_comm_vo_layer_config{};
    layer_config->vo_layer = 0;
    layer_config->intf_sync = OT_VO_OUT_1080P60;
    layer_config->display_rect = {0, 0, kFullHdWidth, kFullHdHeight};
    layer_config->image_size = {kFullHdWidth, kFullHdHeight};
    layer_config->pix_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    layer_config->dis_buf_len = kDefDisBufLen;
    layer_config->dst_dynamic_range = OT_DYNAMIC_RANGE_SDR8;
    layer_config->vo_mode = VO_MODE_1MUX;
    layer_config->compress_mode = OT_COMPRESS_MODE_NONE;
    return TD_SUCCESS;
}

// Unlike sample_comm_vo_start_vo, this uses the display rect and image size exactly as given and
// leaves the partition mode at zero. intf_sync only supplies the frame rate, which is 0 for the
// user timing. A channel failure stops the layer before returning.
td_s32 sample_comm_vo_start_layer_chn(const sample_comm_vo_layer_config* layer_config) {
    if (layer_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    td_u32 width = 0;
    td_u32 height = 0;
    td_u32 frame_rate = 0;
    td_s32 ret = sample_comm_vo_get_width_height(layer_config->intf_sync, &width, &height, &frame_rate);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_get_width_height failed!");
        return ret;
    }
    ot_vo_video_layer_attr layer_attr{};
    layer_attr.display_rect = layer_config->display_rect;
    layer_attr.img_size = layer_config->image_size;
    layer_attr.display_frame_rate = frame_rate;
    layer_attr.pixel_format = layer_config->pix_format;
    layer_attr.display_buf_len = layer_config->dis_buf_len;
    layer_attr.dst_dynamic_range = layer_config->dst_dynamic_range;
    layer_attr.compress_mode = layer_config->compress_mode;
    ret = sample_comm_vo_start_layer(layer_config->vo_layer, &layer_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_start video layer failed!");
        return ret;
    }
    ret = sample_comm_vo_start_chn(layer_config->vo_layer, layer_config->vo_mode);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_start_chn failed!");
        sample_comm_vo_stop_layer(layer_config->vo_layer);
        return ret;
    }
    return TD_SUCCESS;
}

// Channels first, then the layer; a channel failure returns before the layer is stopped.
td_s32 sample_comm_vo_stop_layer_chn(const sample_comm_vo_layer_config* layer_config) {
    if (layer_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    td_s32 ret = sample_comm_vo_stop_chn(layer_config->vo_layer, layer_config->vo_mode);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_stop_layer_chn stop chn failed!");
        return ret;
    }
    ret = sample_comm_vo_stop_layer(layer_config->vo_layer);
    if (ret != TD_SUCCESS) SYS_LOGD("sample_comm_vo_stop_layer_chn stop layer failed!");
    return ret;
}

// Binds the PIP layer to the device, then starts it with a copy of the config whose layer is
// forced to OT_VO_LAYER_PIP. The caller's vo_layer is ignored and the caller's struct is left
// unchanged. If the start fails, the bind is undone.
td_s32 sample_comm_vo_start_pip(ot_vo_dev vo_dev, const sample_comm_vo_layer_config* layer_config) {
    if (layer_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    td_s32 ret = ss_mpi_vo_bind_layer(OT_VO_LAYER_PIP, vo_dev);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("failed with %#x!", ret);
        return ret;
    }
    sample_comm_vo_layer_config pip = *layer_config;
    pip.vo_layer = OT_VO_LAYER_PIP;
    ret = sample_comm_vo_start_layer_chn(&pip);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_vo_start_pip failed!");
        ss_mpi_vo_unbind_layer(OT_VO_LAYER_PIP, vo_dev);
        return ret;
    }
    return TD_SUCCESS;
}

// The reverse of sample_comm_vo_start_pip: channels and layer first, then the unbind. If stopping
// fails, the layer stays bound.
td_s32 sample_comm_vo_stop_pip(ot_vo_dev vo_dev, const sample_comm_vo_layer_config* layer_config) {
    if (layer_config == nullptr) {
        SYS_LOGE("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    sample_comm_vo_layer_config pip = *layer_config;
    pip.vo_layer = OT_VO_LAYER_PIP;
    td_s32 ret = sample_comm_vo_stop_layer_chn(&pip);
    if (ret != TD_SUCCESS) return ret;
    ret = ss_mpi_vo_unbind_layer(OT_VO_LAYER_PIP, vo_dev);
    if (ret != TD_SUCCESS) SYS_LOGD("failed with %#x!", ret);
    return ret;
}
