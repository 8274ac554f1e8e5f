// Reads the streaming encoder for the RTSP source. Frames are taken on the
// RTSP server's event thread only, the one thread that takes streams from the
// channel; the kept tail of a frame is also dropped by the closing stream,
// which may run elsewhere, hence its lock.
#include "rtsp/rtsp_venc_stream.h"

#include <sys/select.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "media/oculon/ai_media_video.h"
#include "ss_mpi_venc.h"

namespace {

constexpr int kReadWaitUs = 10000;
constexpr int kGetStreamWaitMs = 1;
constexpr int kDefaultBufSize = 1920 * 1080 * 3 / 4;

// The tail of the last frame that did not fit the caller's buffer.
struct remainder {
    std::vector<unsigned char> bytes;
    size_t pos = 0;
    size_t left() const { return bytes.size() - pos; }
    void clear() {
        bytes.clear();
        pos = 0;
    }
};

// Never destroyed: the server's event thread may still read while the
// process exits (the server ends with the process).
remainder& s_left = *new remainder;
// The encoder's time stamp of the frame last taken; under s_left_mu.
uint64_t s_last_pts = 0;
std::mutex& s_left_mu = *new std::mutex;

ot_venc_chn venc_chn() { return get_ai_media_video_info()->venc_bind.dst.chn_id; }

int take_left(unsigned char* buf, int size) {
    size_t n = std::min(s_left.left(), static_cast<size_t>(size));
    std::memcpy(buf, s_left.bytes.data() + s_left.pos, n);
    s_left.pos += n;
    if (s_left.left() == 0) s_left.clear();
    return static_cast<int>(n);
}

bool wait_readable(int fd) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, kReadWaitUs};
    return select(fd + 1, &fds, nullptr, nullptr, &tv) > 0;
}

// Copies the packs in order: what fits goes to buf, the rest to s_left.
int copy_packs(const ot_venc_stream& stream, unsigned char* buf, int size) {
    size_t total = 0;
    const size_t cap = static_cast<size_t>(size);
    for (td_u32 i = 0; i < stream.pack_cnt; ++i) {
        const ot_venc_pack& p = stream.pack[i];
        if (p.addr == nullptr || p.offset >= p.len) continue;
        const unsigned char* src = p.addr + p.offset;
        size_t len = p.len - p.offset;
        size_t fit = total < cap ? std::min(len, cap - total) : 0;
        std::memcpy(buf + total, src, fit);
        total += fit;
        s_left.bytes.insert(s_left.bytes.end(), src + fit, src + len);
    }
    return static_cast<int>(total);
}

}  // namespace

int SS_GetVencData(int stream_index, unsigned char* buf, int size) {
    (void)stream_index;  // stream 0 is the only stream
    if (buf == nullptr || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(s_left_mu);
    if (s_left.left() > 0) return take_left(buf, size);

    const ot_venc_chn chn = venc_chn();
    const int fd = ss_mpi_venc_get_fd(chn);
    if (fd < 0) return 0;
    int total = 0;
    do {
        if (!wait_readable(fd)) break;
        ot_venc_chn_status status{};
        if (ss_mpi_venc_query_status(chn, &status) != TD_SUCCESS || status.cur_packs == 0) break;
        std::vector<ot_venc_pack> packs(status.cur_packs);
        ot_venc_stream stream{};
        stream.pack = packs.data();
        stream.pack_cnt = status.cur_packs;
        if (ss_mpi_venc_get_stream(chn, &stream, kGetStreamWaitMs) != TD_SUCCESS) break;
        int n = copy_packs(stream, buf, size);
        const uint64_t pts = stream.pack_cnt > 0 ? stream.pack[0].pts : 0;
        if (ss_mpi_venc_release_stream(chn, &stream) != TD_SUCCESS) {
            SYS_LOGD("ss_mpi_venc_release_stream failed!");
            s_left.clear();
            break;
        }
        total = n;
        s_last_pts = pts;
    } while (false);
    ss_mpi_venc_close_fd(chn);
    return total;
}

int SS_GetVencDataLeft(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_left_mu);
    return static_cast<int>(s_left.left());
}

uint64_t SS_GetVencDataPts(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_left_mu);
    return s_last_pts;
}

void SS_DropVencData(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_left_mu);
    s_left.clear();
}

int SS_GetVencBufSize(int stream_index) {
    (void)stream_index;
    const rtsp_venc_param_t& p = get_ai_media_video_info()->venc_param;
    if (p.width <= 0 || p.height <= 0) return kDefaultBufSize;
    return (p.width * p.height * 3 / 4 + 63) / 64 * 64;
}
