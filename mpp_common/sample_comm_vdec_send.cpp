// Media set-up layer: the decoder's stream-file sender. One thread per
// channel reads a stream file, cuts it into frames by the codec's start
// codes and sends them to its decoder channel.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

constexpr td_u32 kMaxFps = 300;
constexpr td_u32 kPieces = 5;  // send mode 2 hands a frame over in this many pieces

struct file_closer {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool start_code_at(const td_u8* buf, td_u32 len, td_u32 i) {
    return i + 2 < len && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1;
}

// The frame ends where the next one's start code begins, a leading zero of a
// four-byte start code included.
td_u32 boundary(const td_u8* buf, td_u32 i) { return i > 0 && buf[i - 1] == 0 ? i - 1 : i; }

// What a NAL unit at a start code says about picture boundaries.
struct nal_kind {
    bool known = false;        // its header lies inside the buffer
    bool slice = false;        // a slice of a picture
    bool first_slice = false;  // the first slice of a picture
    bool before_picture = false;  // parameter sets, delimiter, SEI: start a new frame
};

nal_kind h264_nal(const td_u8* buf, td_u32 len, td_u32 i) {
    nal_kind k;
    if (i + 4 >= len) return k;
    const td_u32 type = buf[i + 3] & 0x1F;
    k.known = true;
    k.slice = type >= 1 && type <= 5;
    k.first_slice = k.slice && (buf[i + 4] & 0x80) != 0;  // first_mb_in_slice == 0
    k.before_picture = type >= 6 && type <= 9;
    return k;
}

nal_kind h265_nal(const td_u8* buf, td_u32 len, td_u32 i) {
    nal_kind k;
    if (i + 5 >= len) return k;
    const td_u32 type = (buf[i + 3] >> 1) & 0x3F;
    k.known = true;
    k.slice = type <= 21;
    k.first_slice = k.slice && (buf[i + 5] & 0x80) != 0;  // first_slice_segment_in_pic_flag
    k.before_picture = (type >= 32 && type <= 35) || type == 39;
    return k;
}

td_u32 cut_h26x(bool h265, const td_u8* buf, td_u32 len) {
    bool in_picture = false;
    for (td_u32 i = 0; i + 2 < len; ++i) {
        if (!start_code_at(buf, len, i)) continue;
        const nal_kind k = h265 ? h265_nal(buf, len, i) : h264_nal(buf, len, i);
        if (!k.known) return 0;  // the header runs past the data read
        if (in_picture && (k.first_slice || k.before_picture)) return boundary(buf, i);
        if (k.slice) in_picture = true;
        i += 2;
    }
    return 0;
}

// MPEG-4 part 2: a frame is a VOP (00 00 01 B6) with the headers before it;
// it ends at the next VOP or header start code.
td_u32 cut_mpeg4(const td_u8* buf, td_u32 len) {
    bool in_vop = false;
    for (td_u32 i = 0; i + 3 < len; ++i) {
        if (!start_code_at(buf, len, i)) continue;
        const td_u8 code = buf[i + 3];
        const bool header = code == 0xB0 || code == 0xB3 || code == 0xB5 || code <= 0x2F;
        if (in_vop && (code == 0xB6 || header)) return boundary(buf, i);
        if (code == 0xB6) in_vop = true;
        i += 2;
    }
    return 0;
}

// JPEG: from SOI (FF D8) through the marker segments and the entropy-coded
// data to EOI (FF D9).
td_u32 cut_jpeg(const td_u8* buf, td_u32 len) {
    td_u32 pos = 0;
    while (pos + 1 < len && !(buf[pos] == 0xFF && buf[pos + 1] == 0xD8)) ++pos;
    if (pos + 1 >= len) return 0;
    pos += 2;
    for (;;) {
        while (pos < len && buf[pos] == 0xFF && pos + 1 < len && buf[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 1 >= len || buf[pos] != 0xFF) return 0;
        const td_u8 marker = buf[pos + 1];
        if (marker == 0xD9) return pos + 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (pos + 3 >= len) return 0;
        const td_u32 seg = static_cast<td_u32>(buf[pos + 2]) << 8 | buf[pos + 3];
        if (seg < 2) return 0;
        pos += 2 + seg;
        if (marker != 0xDA) continue;
        // Entropy-coded data: up to the next marker other than a stuffed
        // zero or a restart marker.
        while (pos + 1 < len) {
            if (buf[pos] == 0xFF && buf[pos + 1] != 0x00 && !(buf[pos + 1] >= 0xD0 && buf[pos + 1] <= 0xD7)) break;
            ++pos;
        }
        if (pos + 1 >= len) return 0;
    }
}

void sleep_us(td_s32 us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Sends one piece, again after the interval while it is refused and the
// sender is not told to stop. False when told to stop.
bool send_piece(const vdec_thread_param& p, const ot_vdec_stream& stream) {
    for (;;) {
        if (p.e_thread_ctrl.load() == THREAD_CTRL_STOP) return false;
        td_s32 ret = ss_mpi_vdec_send_stream(p.chn_id, &stream, p.milli_sec);
        if (ret == TD_SUCCESS) return true;
        SYS_LOGD("chn %d send stream failed with %#x, again after %d us", p.chn_id, ret, p.interval_time);
        sleep_us(p.interval_time > 0 ? p.interval_time : 1000);
    }
}

// Sends one frame: whole, or in send mode 2 as five pieces of which only
// the last is marked the end of the frame.
bool send_frame(const vdec_thread_param& p, td_u8* data, td_u32 len, td_u64 pts) {
    const bool pieces = p.stream_mode == OT_VDEC_SEND_MODE_COMPAT && len >= kPieces;
    const td_u32 n = pieces ? kPieces : 1;
    const td_u32 step = len / n;
    td_u32 off = 0;
    for (td_u32 k = 0; k < n; ++k) {
        const bool last = k + 1 == n;
        const td_u32 piece = last ? len - off : step;
        ot_vdec_stream s{last ? TD_TRUE : TD_FALSE, TD_FALSE, TD_TRUE, pts, piece, data + off};
        if (!send_piece(p, s)) return false;
        off += piece;
    }
    return true;
}

}  // namespace

td_u32 sample_comm_vdec_cut_frame(ot_payload_type type, const td_u8* buf, td_u32 len) {
    if (buf == nullptr) return 0;
    switch (type) {
        case OT_PT_H264: return cut_h26x(false, buf, len);
        case OT_PT_H265: return cut_h26x(true, buf, len);
        case OT_PT_MP4VIDEO: return cut_mpeg4(buf, len);
        case OT_PT_JPEG:
        case OT_PT_MJPEG: return cut_jpeg(buf, len);
        default: return 0;
    }
}

td_s32 sample_comm_vdec_check_send_stream_param(const vdec_thread_param* thread_param) {
    if (thread_param == nullptr) {
        SYS_LOGD("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    if (thread_param->c_file_path[0] == '\0' || thread_param->c_file_name[0] == '\0' ||
        std::memchr(thread_param->c_file_path, '\0', SAMPLE_MAX_PATH_LEN) == nullptr ||
        std::memchr(thread_param->c_file_name, '\0', SAMPLE_MAX_PATH_LEN) == nullptr) {
        SYS_LOGD("chn %d file path or name is invalid!", thread_param->chn_id);
        return TD_FAILURE;
    }
    if (thread_param->min_buf_size <= 0) {
        SYS_LOGD("chn %d min_buf_size %d is invalid!", thread_param->chn_id, thread_param->min_buf_size);
        return TD_FAILURE;
    }
    if (thread_param->fps < 1 || thread_param->fps > kMaxFps) {
        SYS_LOGD("chn %d fps %u is invalid!", thread_param->chn_id, thread_param->fps);
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

td_void* sample_comm_vdec_send_stream(td_void* args) {
    prctl(PR_SET_NAME, "video_send_stream");
    auto* p = static_cast<vdec_thread_param*>(args);
    if (sample_comm_vdec_check_send_stream_param(p) != TD_SUCCESS) return nullptr;

    char path[2 * SAMPLE_MAX_PATH_LEN + 2];
    std::snprintf(path, sizeof(path), "%s/%s", p->c_file_path, p->c_file_name);
    file_ptr file(std::fopen(path, "rb"));
    if (!file) {
        SYS_LOGD("chn %d can't open file %s in send stream thread!", p->chn_id, path);
        return nullptr;
    }
    std::vector<td_u8> buf(static_cast<std::size_t>(p->min_buf_size));
    SYS_LOGD("chn %d send stream file %s", p->chn_id, path);

    long used = 0;  // bytes of the file sent so far
    td_u64 pts = p->pts_init;
    bool stopped = false;
    for (;;) {
        const td_s32 ctrl = p->e_thread_ctrl.load();
        if (ctrl == THREAD_CTRL_STOP) {
            stopped = true;
            break;
        }
        if (ctrl == THREAD_CTRL_PAUSE) {
            sleep_us(p->interval_time > 0 ? p->interval_time : 1000);
            continue;
        }
        if (std::fseek(file.get(), used, SEEK_SET) != 0) break;
        const auto read_len = static_cast<td_u32>(std::fread(buf.data(), 1, buf.size(), file.get()));
        if (read_len == 0) {
            if (p->circle_send != TD_TRUE || used == 0) break;
            used = 0;
            continue;
        }
        // Frame modes: one whole frame. When its end is not in what was read
        // (the file's last frame, or a frame larger than the buffer), what
        // was read is sent: never more than the file holds.
        td_u32 len = read_len;
        if (p->stream_mode != OT_VDEC_SEND_MODE_STREAM) {
            const td_u32 cut = sample_comm_vdec_cut_frame(p->type, buf.data(), read_len);
            if (cut > 0) len = cut;
        }
        if (!send_frame(*p, buf.data(), len, pts)) {
            stopped = true;
            break;
        }
        used += static_cast<long>(len);
        pts += p->pts_increase;
        sleep_us(p->interval_time);
    }
    if (!stopped) {
        // The end of the stream: the decoder gives out what it still holds.
        ot_vdec_stream eos{TD_TRUE, TD_TRUE, TD_TRUE, pts, 0, nullptr};
        send_piece(*p, eos);
    }
    SYS_LOGD("chn %d send steam thread return ...", p->chn_id);
    return nullptr;
}

td_s32 sample_comm_vdec_start_send_stream(td_s32 chn_num, vdec_thread_param* vdec_send, std::thread* vdec_thread,
                                          td_u32 send_arr_len, td_u32 thread_arr_len) {
    if (vdec_send == nullptr || vdec_thread == nullptr || chn_num < 0 ||
        static_cast<td_u32>(chn_num) > send_arr_len || static_cast<td_u32>(chn_num) > thread_arr_len) {
        SYS_LOGD("array size of vdec_send or vdec_thread need >= %d!", chn_num);
        return TD_FAILURE;
    }
    for (td_s32 i = 0; i < chn_num; ++i) {
        if (sample_comm_vdec_check_send_stream_param(&vdec_send[i]) != TD_SUCCESS) return TD_FAILURE;
    }
    for (td_s32 i = 0; i < chn_num; ++i) {
        vdec_thread[i] = std::thread(sample_comm_vdec_send_stream, &vdec_send[i]);
    }
    return TD_SUCCESS;
}

td_void sample_comm_vdec_stop_send_stream(td_s32 chn_num, vdec_thread_param* vdec_send, std::thread* vdec_thread,
                                          td_u32 send_arr_len, td_u32 thread_arr_len) {
    if (vdec_send == nullptr || vdec_thread == nullptr || chn_num < 0) return;
    const td_u32 n = std::min({static_cast<td_u32>(chn_num), send_arr_len, thread_arr_len});
    for (td_u32 i = 0; i < n; ++i) vdec_send[i].e_thread_ctrl = THREAD_CTRL_STOP;
    for (td_u32 i = 0; i < n; ++i) {
        if (vdec_thread[i].joinable()) vdec_thread[i].join();
    }
}

td_void sample_comm_vdec_print_chn_status(ot_vdec_chn chn, ot_vdec_chn_status status) {
    SYS_LOGD("chn %d: type %d, started %u, left bytes %u, left frames %u, left pictures %u, received frames %u, "
             "decoded pictures %u",
             chn, status.type, status.is_started, status.left_stream_bytes, status.left_stream_frames,
             status.left_decoded_frames, status.recv_stream_frames, status.dec_stream_frames);
}

td_void sample_comm_vdec_cmd_not_circle_send(td_u32 chn_num, vdec_thread_param* vdec_send, std::thread* vdec_thread,
                                             td_u32 send_arr_len, td_u32 thread_arr_len) {
    if (vdec_send == nullptr || vdec_thread == nullptr) return;
    const td_u32 n = std::min({chn_num, send_arr_len, thread_arr_len});
    for (td_u32 i = 0; i < n; ++i) {
        if (vdec_thread[i].joinable()) vdec_thread[i].join();
    }
    for (td_u32 i = 0; i < n; ++i) {
        const ot_vdec_chn chn = vdec_send[i].chn_id;
        ot_vdec_chn_status status{};
        for (;;) {
            if (ss_mpi_vdec_query_status(chn, &status) != TD_SUCCESS) break;
            if (status.left_stream_bytes == 0 && status.left_stream_frames == 0 && status.left_decoded_frames == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sample_comm_vdec_print_chn_status(chn, status);
    }
}
