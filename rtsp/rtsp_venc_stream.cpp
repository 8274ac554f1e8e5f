// Reads the streaming encoder for the RTSP source. Frames are taken on the
// RTSP server's event thread only, the one thread that takes streams from the
// channel; the kept tail of a frame is also dropped by the closing stream,
// and readers start and stop on other threads, hence the lock.
//
// A reader that starts while no other reads (a new media: the first viewer
// after none), and a reader that plays again after a pause, begins at the
// live picture. Until then nobody took the
// encoder's stream, so its stream buffer holds what was encoded since the
// last reader left, seconds of it, oldest first; a decoder can only begin at
// a key frame with the parameter sets, and the RTSP source sends what it
// reads in order at the stream's pace, so a viewer given that backlog would
// stay that far behind the camera for good. So the first read drains the
// buffer: its newest key frame is kept when it is live (captured at most
// kLiveUs ago) and given out first, with the frames that followed it, in
// order; otherwise the reader waits for the encoder's next key frame. An
// encoder that makes none within kKeyWait (its pictures come slowly) gives
// its newest key frame of the backlog and everything after it instead, so
// the stream still starts. A reader that joins others never skips a frame.
#include "rtsp/rtsp_venc_stream.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "media/oculon/ai_media_rtsp.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_venc.h"

namespace {

constexpr int kReadWaitMs = 10;
constexpr int kGetStreamWaitMs = 1;
constexpr int kDefaultBufSize = 1920 * 1080 * 3 / 4;
// A key frame captured this recently is the live picture (a few frame
// times at 30 frames a second, more than the road from the camera to the
// encoder takes with the AI off).
constexpr uint64_t kLiveUs = 100000;
// How long a starting reader waits for the encoder's next key frame (one
// comes every 30 pictures: a second at the full frame rate).
constexpr auto kKeyWait = std::chrono::milliseconds(2000);
// Frames drained in one go at most (the stream buffer holds far fewer).
constexpr int kMaxDrain = 4096;

using steady = std::chrono::steady_clock;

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

// One encoded frame taken from the encoder and held for the reader.
struct held_frame {
    std::vector<unsigned char> bytes;
    uint64_t pts = 0;
};

// Where a starting reader stands.
enum class start_state {
    reading,    // frames go out as the encoder gives them
    fresh,      // a reader started: the next read drains the backlog
    await_key,  // waits for the encoder's next key frame
};

// Never destroyed: the server's event thread may still read while the
// process exits (the server ends with the process). All under s_mu.
remainder& s_left = *new remainder;
std::deque<held_frame>& s_ready = *new std::deque<held_frame>;  // given out before any newer frame
std::deque<held_frame>& s_backlog = *new std::deque<held_frame>;  // await_key: newest key frame held, and after
uint64_t s_last_pts = 0;  // the encoder's time stamp of the frame last taken
int s_readers = 0;
start_state s_start = start_state::reading;
steady::time_point s_key_deadline;
std::mutex& s_mu = *new std::mutex;

ot_venc_chn venc_chn() { return ai_media_rtsp_venc_chn(); }

int take_left(unsigned char* buf, int size) {
    size_t n = std::min(s_left.left(), static_cast<size_t>(size));
    std::memcpy(buf, s_left.bytes.data() + s_left.pos, n);
    s_left.pos += n;
    if (s_left.left() == 0) s_left.clear();
    return static_cast<int>(n);
}

// Waits at most 10 ms for the encoder's descriptor to become readable.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kReadWaitMs) > 0;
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

// Gives out a held frame the way copy_packs gives out the encoder's.
int give(held_frame&& f, unsigned char* buf, int size) {
    const size_t fit = std::min(f.bytes.size(), static_cast<size_t>(size));
    std::memcpy(buf, f.bytes.data(), fit);
    s_left.bytes.assign(f.bytes.begin() + static_cast<std::ptrdiff_t>(fit), f.bytes.end());
    s_left.pos = 0;
    s_last_pts = f.pts;
    return static_cast<int>(fit);
}

// True when the frame is a key frame a decoder can begin at: an IDR
// picture with every parameter set of the codec before it.
bool starts_stream(const ot_venc_stream& stream, ot_payload_type type) {
    unsigned seen = 0;
    for (td_u32 i = 0; i < stream.pack_cnt; ++i) {
        const td_u32 t = stream.pack[i].data_type;
        if (type == OT_PT_H264) {
            if (t == 7) seen |= 1u;  // SPS
            if (t == 8) seen |= 2u;  // PPS
            if (t == 5) seen |= 8u;  // IDR slice
        } else {
            if (t >= 32 && t <= 34) seen |= 1u << (t - 32);  // VPS, SPS, PPS
            if (t == 19 || t == 20) seen |= 8u;             // IDR slice
        }
    }
    return seen == (type == OT_PT_H264 ? 0b1011u : 0b1111u);
}

held_frame copy_frame(const ot_venc_stream& stream) {
    held_frame f;
    for (td_u32 i = 0; i < stream.pack_cnt; ++i) {
        const ot_venc_pack& p = stream.pack[i];
        if (p.addr == nullptr || p.offset >= p.len) continue;
        f.bytes.insert(f.bytes.end(), p.addr + p.offset, p.addr + p.len);
    }
    f.pts = stream.pack_cnt > 0 ? stream.pack[0].pts : 0;
    return f;
}

// Takes the encoder's oldest ready frame (none ready: false at once), hands
// it to use(stream), then gives it back. False when nothing was taken or the
// release failed (logged): the frame is then lost, and the caller drops
// what use() made of it.
template <class Use>
bool take_frame(ot_venc_chn chn, Use use) {
    ot_venc_chn_status status{};
    if (ss_mpi_venc_query_status(chn, &status) != TD_SUCCESS || status.cur_packs == 0) return false;
    std::vector<ot_venc_pack> packs(status.cur_packs);
    ot_venc_stream stream{};
    stream.pack = packs.data();
    stream.pack_cnt = status.cur_packs;
    if (ss_mpi_venc_get_stream(chn, &stream, kGetStreamWaitMs) != TD_SUCCESS) return false;
    use(stream);
    if (ss_mpi_venc_release_stream(chn, &stream) != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_release_stream failed!");
        return false;
    }
    return true;
}

ot_payload_type venc_type(ot_venc_chn chn) {
    ot_venc_chn_attr attr{};
    if (ss_mpi_venc_get_chn_attr(chn, &attr) != TD_SUCCESS) return OT_PT_H264;
    return attr.venc_attr.type;
}

bool is_live(uint64_t pts) {
    td_u64 now = 0;
    if (pts == 0 || ss_mpi_sys_get_cur_pts(&now) != TD_SUCCESS) return false;
    return pts <= now && now - pts <= kLiveUs;
}

// A starting reader's first read: takes every frame the encoder holds and
// keeps the newest key frame with what followed it. Live: they are the
// frames to give out; else they wait in s_backlog for the next key frame.
void drain_backlog(ot_venc_chn chn) {
    const ot_payload_type type = venc_type(chn);
    std::deque<held_frame> kept;
    for (int i = 0; i < kMaxDrain; ++i) {
        bool key = false;
        held_frame f;
        const bool taken = take_frame(chn, [&](const ot_venc_stream& stream) {
            key = starts_stream(stream, type);
            if (key || !kept.empty()) f = copy_frame(stream);
        });
        if (!taken) break;
        if (key) kept.clear();
        if (key || !kept.empty()) kept.push_back(std::move(f));
    }
    if (!kept.empty() && is_live(kept.front().pts)) {
        s_ready = std::move(kept);
        s_start = start_state::reading;
        return;
    }
    s_backlog = std::move(kept);
    s_start = start_state::await_key;
    s_key_deadline = steady::now() + kKeyWait;
}

// Waiting for the next key frame: takes one frame. A key frame ends the wait
// and is given out; another frame joins the held backlog (or is dropped
// when none is held). Past the deadline the held backlog is given out.
int await_key(ot_venc_chn chn, unsigned char* buf, int size) {
    const ot_payload_type type = venc_type(chn);
    const int fd = ss_mpi_venc_get_fd(chn);
    int n = 0;
    if (fd >= 0) {
        bool key = false;
        held_frame f;
        if (wait_readable(fd) && take_frame(chn, [&](const ot_venc_stream& stream) {
                key = starts_stream(stream, type);
                if (key || !s_backlog.empty()) f = copy_frame(stream);
            })) {
            if (key) {
                s_backlog.clear();
                s_start = start_state::reading;
                n = give(std::move(f), buf, size);
            } else if (!s_backlog.empty()) {
                s_backlog.push_back(std::move(f));
            }
        }
        ss_mpi_venc_close_fd(chn);
    }
    if (n == 0 && s_start == start_state::await_key && steady::now() >= s_key_deadline && !s_backlog.empty()) {
        s_ready = std::move(s_backlog);
        s_backlog.clear();
        s_start = start_state::reading;
    }
    if (n == 0 && !s_ready.empty()) {
        n = give(std::move(s_ready.front()), buf, size);
        s_ready.pop_front();
    }
    return n;
}

}  // namespace

int SS_GetVencData(int stream_index, unsigned char* buf, int size) {
    (void)stream_index;  // stream 0 is the only stream
    if (buf == nullptr || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(s_mu);
    if (s_left.left() > 0) return take_left(buf, size);

    const ot_venc_chn chn = venc_chn();
    if (s_start == start_state::fresh) drain_backlog(chn);
    if (s_start == start_state::await_key) return await_key(chn, buf, size);
    if (!s_ready.empty()) {
        const int n = give(std::move(s_ready.front()), buf, size);
        s_ready.pop_front();
        return n;
    }

    const int fd = ss_mpi_venc_get_fd(chn);
    if (fd < 0) return 0;
    int total = 0;
    uint64_t pts = 0;
    if (wait_readable(fd)) {
        if (take_frame(chn, [&](const ot_venc_stream& stream) {
                total = copy_packs(stream, buf, size);
                pts = stream.pack_cnt > 0 ? stream.pack[0].pts : 0;
            })) {
            s_last_pts = pts;
        } else {
            total = 0;
            s_left.clear();
        }
    }
    ss_mpi_venc_close_fd(chn);
    return total;
}

// The next read begins at the live picture: what is held from before (the
// kept tail, frames read ahead, the backlog) is dropped. Caller holds s_mu.
static void begin_at_live_picture_locked() {
    s_left.clear();
    s_ready.clear();
    s_backlog.clear();
    s_start = start_state::fresh;
}

void SS_VencReaderStart(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_mu);
    if (s_readers++ > 0) return;
    begin_at_live_picture_locked();
}

void SS_VencReaderStop(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_mu);
    s_left.clear();
    if (s_readers == 0 || --s_readers > 0) return;
    s_ready.clear();
    s_backlog.clear();
    s_start = start_state::reading;
}

void SS_VencReaderResume(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_mu);
    begin_at_live_picture_locked();
}

int SS_GetVencDataLeft(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_mu);
    return static_cast<int>(s_left.left());
}

uint64_t SS_GetVencDataPts(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_mu);
    return s_last_pts;
}

void SS_DropVencData(int stream_index) {
    (void)stream_index;
    std::lock_guard<std::mutex> lock(s_mu);
    s_left.clear();
}

int SS_GetVencBufSize(int stream_index) {
    (void)stream_index;
    const rtsp_venc_param_t& p = ai_media_rtsp_venc_param();
    if (p.width <= 0 || p.height <= 0) return kDefaultBufSize;
    return (p.width * p.height * 3 / 4 + 63) / 64 * 64;
}
