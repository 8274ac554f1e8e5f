// Camera frame in to RTP packet out, at 1280 x 720 and 1920 x 1080 (H.264):
// latency (median and 99th percentile) and CPU per frame of Oculon's road
// (cmd 0x90 through the camera link's parser, the stream queue, VDEC, VPSS,
// VENC, the RTSP server) side by side with a reference made of stock parts
// (libavcodec decoding and re-encoding the same access units with libx264,
// pushed into a plain gst-rtsp-server: appsrc ! h264parse ! rtph264pay).
// Both are watched by the same RTSP client (RTP interleaved on TCP); the
// time of a frame is from handing its access unit in until the RTP packet
// with its marker bit arrives. Frames go one at a time (the next once the
// last has come out), after a warm-up at 30 frames a second. Ratios are
// Oculon / reference.
//
// Runs inside the device sandbox (port 554, 192.168.144.60), by hand:
//   build/default/tools/devroot/devroot -- build/default/benchmarks/rtsp_bench
// Needs ffmpeg on the PATH; makes its clips in a directory under /tmp.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "data_struct/queue_stream.h"
#include "data_struct/queue_table.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"
#include "link/long_protocol_tcp_client.h"
#include "media/oculon/ai_media_video.h"
#include "rtsp/rtsp.h"

// The process's environment, which run hands unchanged to each child it spawns.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Ten seconds of clip at 30 frames a second, so ten IDRs at one every 30 frames; measure wraps to
// the first unit when it runs past the last.
constexpr int kClipFrames = 300;
// Timed frames per road; the CPU time of a road is divided by this count.
constexpr int kMeasured = 200;
constexpr const char* kHost = "192.168.144.60";

// User plus system time of the whole process, all threads included, so the RTSP servers, the media
// graph and the watcher's reader all count. Example: 1 s 400000 us user plus 0 s 600000 us system
// gives 2.0.
double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Spawns args[0], searched on PATH, and waits for it. Returns true only if the child exits
// normally with status 0; a failed spawn, death by signal or a non-zero status give false. args is
// taken by value because argv needs non-const char pointers.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The camera's access units: ffmpeg's moving test pattern, H.264 without
// B-frames, an IDR every 30 frames, each unit opened by an AUD.
std::vector<bytes> camera_clip(int w, int h) {
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then names the new directory.
    char tmpl[] = "/tmp/rtsp_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    const std::string path = dir + "/clip.h264";
    if (!run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30", "-frames:v",
              std::to_string(kClipFrames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-g", "30",
              "-bf", "0", "-b:v", "4M", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path})) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    bytes es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;
    // Finds each start code 00 00 01 whose NAL type (the low five bits of the next byte) is 9, an
    // access unit delimiter; the i + 3 bound keeps es[i + 3] in range.
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) {
            // A four-byte start code begins one byte earlier, so the unit keeps its leading zero.
            // Example: 00 00 00 01 09 at offsets 10 to 14 matches at i = 11 and records 10.
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
        }
    }
    std::vector<bytes> aus;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit runs up to the next delimiter, the last one to the end of the stream; any bytes
        // before the first delimiter are dropped.
        size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        aus.emplace_back(es.begin() + static_cast<long>(starts[k]), es.begin() + static_cast<long>(end));
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    return aus;
}

// An RTSP client playing rtsp://kHost:port/video0 with RTP interleaved on
// its connection; each RTP packet with the marker bit (the end of a frame)
// is noted with its arrival time.
class Watcher {
public:
    // Sends DESCRIBE, SETUP and PLAY in that order on one TCP connection, asking for RTP on
    // channel 0 and RTCP on channel 1. Any reply other than 200, or any I/O failure, returns
    // false, and measure then discards this watcher.
    bool start(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, kHost, &a.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const std::string url = "rtsp://" + std::string(kHost) + ":" + std::to_string(port) + "/video0";
        std::string base;
        if (request("DESCRIBE", url, "Accept: application/sdp\r\n", &base) != 200) return false;
        // Without a Content-Base the track is addressed under the URL with a trailing slash,
        // giving .../video0/stream=0.
        if (base.empty()) base = url + "/";
        if (request("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", nullptr) != 200) {
            return false;
        }
        // session_ was set by request from the SETUP reply, so PLAY has to follow SETUP.
        if (request("PLAY", url, session_, nullptr) != 200) return false;
        // The reader starts only after PLAY, so request and read_loop never read the socket at the
        // same time; read_loop takes over whatever in_ holds beyond the PLAY reply.
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }

    // shutdown makes the reader's blocked recv return, so read_loop ends and join returns; the
    // socket is closed only after the join.
    ~Watcher() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }

    // The arrival of the next frame's end, or nullopt after `limit`.
    bool next(clock_type::time_point* at, std::chrono::milliseconds limit) {
        // The predicate copes with spurious wakeups and with ends that arrived before the call.
        // Each call consumes the oldest end, so successive calls match frames in order.
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return !ends_.empty(); })) return false;
        *at = ends_.front();
        ends_.pop_front();
        return true;
    }

    void forget() {
        // Drops the ends noted during warm-up so the first timed frame is not matched to an
        // earlier arrival.
        std::lock_guard<std::mutex> lock(mu_);
        ends_.clear();
    }

private:
    // Sends one request with the next CSeq, then reads until a whole header block is in and then a
    // body of Content-Length bytes. Only that reply is removed from in_, so later bytes stay for
    // the next call or for read_loop. Returns the status code, or -1 on a failed send or recv or
    // after 10 seconds without data.
    int request(const std::string& method, const std::string& url, const std::string& headers, std::string* base) {
        std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers +
                          "\r\n";
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) < 0) return -1;
        while (in_.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return -1;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return -1;
            in_.append(buf, static_cast<size_t>(n));
        }
        const size_t end = in_.find("\r\n\r\n") + 4;
        const std::string head = in_.substr(0, end);
        size_t length = 0;
        // stoul reads the digits and stops at the line's \r.
        if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
        while (in_.size() < end + length) {
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return -1;
            in_.append(buf, static_cast<size_t>(n));
        }
        in_.erase(0, end + length);
        if (auto p = head.find("Session: "); p != std::string::npos) {
            // The id stops at ';' or at the line end: "Session: 1234;timeout=60" becomes "Session:
            // 1234\r\n".
            session_ = "Session: " + head.substr(p + 9, head.find_first_of(";\r", p + 9) - p - 9) + "\r\n";
        }
        if (base != nullptr) {
            if (auto p = head.find("Content-Base: "); p != std::string::npos) {
                *base = head.substr(p + 14, head.find("\r\n", p) - p - 14);
            }
        }
        // In "RTSP/1.0 200 OK" the code sits at characters 9 to 11.
        return std::stoi(head.substr(9, 3));
    }

    void read_loop() {
        std::string buf = in_;
        char chunk[65536];
        while (!stop_) {
            // Interleaved frames are '$', a channel byte and a 16-bit length, then that many bytes
            // of payload.
            while (buf.size() >= 4 && buf[0] == '$') {
                // The length is big-endian: bytes 0x05 0xDC give 1500.
                const size_t len = static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3]);
                // A partial frame waits here until recv brings the rest.
                if (buf.size() < 4 + len) break;
                // Only channel 0 (RTP) counts, and only payloads at least as long as an RTP
                // header; byte 5 is the second byte of the RTP header, whose top bit is the
                // marker.
                if (buf[1] == 0 && len >= 12 && (static_cast<uint8_t>(buf[5]) & 0x80) != 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    ends_.push_back(clock_type::now());
                    cv_.notify_all();
                }
                buf.erase(0, 4 + len);
            }
            if (!buf.empty() && buf[0] != '$') {  // an RTSP message: skip its head
                // An RTSP head that has not fully arrived falls through to recv for more bytes.
                auto end = buf.find("\r\n\r\n");
                if (end != std::string::npos) {
                    buf.erase(0, end + 4);
                    continue;
                }
            }
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // recv returns 0 or an error after the destructor's shutdown, which ends the loop.
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    int cseq_ = 0;
    // Bytes received but not yet consumed by request, carried over to read_loop.
    std::string in_;
    std::string session_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    // Arrival times of frame ends, guarded by mu_; cv_ is signalled for each one.
    std::deque<clock_type::time_point> ends_;
};

struct road_result {
    std::vector<double> ms;  // latency of each measured frame
    double cpu_ms_per_frame = 0;
    // When error is set, the other fields are not to be used.
    std::string error;
};

// Warm-up at 30 frames a second until a watcher plays, then frames one at a
// time. `feed` hands in access unit i (frames continue in order, looping).
road_result measure(const std::vector<bytes>& aus, uint16_t port, const std::function<void(const bytes&)>& feed) {
    road_result r;
    size_t next = 0;
    std::atomic<bool> warming{true};
    // Keeps units flowing at about 30 a second while the watcher connects, since it only counts as
    // flowing once a frame end arrives within 5 seconds of PLAY.
    std::thread warm([&] {
        while (warming) {
            feed(aus[next % aus.size()]);
            ++next;
            std::this_thread::sleep_for(33ms);
        }
    });
    std::unique_ptr<Watcher> watcher;
    // Up to 50 tries 200 ms apart, about 10 seconds, for a server that is still starting.
    for (int i = 0; i < 50 && watcher == nullptr; ++i) {
        watcher = std::make_unique<Watcher>();
        if (!watcher->start(port)) {
            watcher.reset();
            std::this_thread::sleep_for(200ms);
        }
    }
    clock_type::time_point t;
    bool flowing = watcher != nullptr && watcher->next(&t, 5s);
    std::this_thread::sleep_for(500ms);
    // The warm-up feeds half a second more before stopping; after the join only this thread
    // touches next.
    warming = false;
    warm.join();
    if (!flowing) {
        r.error = "no stream";
        return r;
    }
    // Let what is in flight come out; start at the next IDR's distance.
    std::this_thread::sleep_for(500ms);
    Watcher& w = *watcher;
    w.forget();

    // Process-wide CPU, so the server side and the feeding both count toward the road.
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < kMeasured; ++i) {
        // t0 is taken before feed, so the feed's own work is part of the latency.
        const auto t0 = clock_type::now();
        feed(aus[next % aus.size()]);
        ++next;
        // Each frame waits for its end before the next goes in; a 2-second timeout ends the road
        // with an error and no CPU figure.
        if (!w.next(&t, 2s)) {
            r.error = "frame " + std::to_string(i) + " never came out";
            return r;
        }
        r.ms.push_back(std::chrono::duration<double, std::milli>(t - t0).count());
    }
    // Example: 3.0 s of CPU over 200 frames gives 15 ms per frame.
    r.cpu_ms_per_frame = (cpu_seconds() - cpu0) * 1000.0 / kMeasured;
    return r;
}

// ---- Oculon's road ----

void feed_camera(const bytes& au) {
    bytes data(6, 0);  // the camera's sub-header
    data.insert(data.end(), au.begin(), au.end());
    // Room for the payload plus 20 bytes for the framing that long_prot_build writes around it.
    bytes frame(data.size() + 20);
    long_prot_build(frame.data(), 0, 0, 0x90, data.data(), static_cast<uint32_t>(data.size()));
    // The frame goes through the link parser one byte at a time, as if read off the camera link.
    for (uint8_t b : frame) long_protocol_tcp_client_parse_char_ontick(0, b);
    uint8_t sink[4096];  // what the handlers queue for the links
    // The || reads queue 1 only once queue 0 is empty; the loop ends when neither yields data, so
    // queued replies do not pile up over hundreds of frames.
    while (read_tx_queue(0, sink, sizeof sink) > 0 || read_tx_queue(1, sink, sizeof sink) > 0) {
    }
}

void camera_report(int w, int h) {
    // Two bytes 1, 1, then width and height as little-endian 16-bit values: 1920 gives 0x80 0x07,
    // 1080 gives 0x38 0x04.
    const bytes d = {1, 1, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                     static_cast<uint8_t>(h >> 8)};
    bytes frame(d.size() + 20);
    long_prot_build(frame.data(), 2, 1, 0x83, d.data(), static_cast<uint32_t>(d.size()));
    for (uint8_t b : frame) long_protocol_tcp_client_parse_char_ontick(0, b);
}

road_result oculon_road(const std::vector<bytes>& aus, int w, int h) {
    // As at process start: the media record and the recorded picture size.
    *get_ai_media_video_info() = ai_media_video_info_t{};
    get_ai_info()->stream_width = 0;
    get_ai_info()->stream_height = 0;
    queue_table_init();
    link_sdk_register_tables();
    queue_stream_init();
    long_protocol_tcp_client_init();
    // The road ends here with an error and measure is not run.
    if (ai_media_video_init() != 0) return {{}, 0, "media graph did not start"};
    camera_report(w, h);  // H.264: the codec switch
    camera_report(w, h);  // the stream enabled: the server restarts with "video0"
    road_result r = measure(aus, SS_RtspServerPort(), feed_camera);
    // Oculon's server and media graph stop before reference_road starts, so the two roads never
    // run at once.
    SS_RtspServerStop();
    ai_media_video_deinit();
    return r;
}

// ---- the reference: stock parts ----

class Reference {
public:
    // Sets up an H.264 decoder in low-delay mode, and an x264 encoder with a 30-frame GOP, no
    // B-frames and 1.536 Mb/s, then an RTSP server on 8554 that runs its own main loop on a
    // private context in thread_.
    Reference(int w, int h) {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        dec_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        dec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(dec_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
        const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
        enc_ = avcodec_alloc_context3(x264);
        enc_->width = w;
        enc_->height = h;
        enc_->pix_fmt = AV_PIX_FMT_YUV420P;
        enc_->time_base = {1, 30};
        enc_->framerate = {30, 1};
        enc_->gop_size = 30;
        enc_->max_b_frames = 0;
        enc_->bit_rate = 1536000;
        // The x264 options go on priv_data before avcodec_open2, which is when they take effect.
        av_opt_set(enc_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(enc_->priv_data, "tune", "zerolatency", 0);
        avcodec_open2(enc_, x264, nullptr);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();

        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = gst_rtsp_server_new();
        gst_rtsp_server_set_service(server_, "8554");
        GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(
            f, "( appsrc name=src is-live=true do-timestamp=true format=time "
               "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! rtph264pay name=pay0 pt=96 )");
        // Shared media means one pipeline for all clients, so the appsrc caught in media-configure
        // is the one the watcher plays.
        gst_rtsp_media_factory_set_shared(f, TRUE);
        g_signal_connect(f, "media-configure", G_CALLBACK(on_configure), this);
        GstRTSPMountPoints* m = gst_rtsp_server_get_mount_points(server_);
        gst_rtsp_mount_points_add_factory(m, "/video0", f);
        g_object_unref(m);
        gst_rtsp_server_attach(server_, context_);
        thread_ = std::thread([this] {
            // Making context_ the thread default before running the loop keeps sources created on
            // that thread on this loop.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
        });
    }

    ~Reference() {
        // The loop is stopped and its thread joined first, so on_configure cannot run during the
        // rest of the teardown.
        g_main_loop_quit(loop_);
        thread_.join();
        if (GstElement* s = src_.exchange(nullptr)) gst_object_unref(s);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        avcodec_free_context(&enc_);
        avcodec_free_context(&dec_);
    }

    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    // Decodes the camera's access unit and pushes what the encoder makes.
    void feed(const bytes& au) {
        // Serialises feed calls and the use of the codec contexts and pts_.
        std::lock_guard<std::mutex> lock(mu_);
        AVPacket* in = av_packet_alloc();
        av_new_packet(in, static_cast<int>(au.size()));
        std::memcpy(in->data, au.data(), au.size());
        avcodec_send_packet(dec_, in);
        av_packet_free(&in);
        while (avcodec_receive_frame(dec_, frame_) == 0) {
            // One pts step per decoded frame, matching the encoder's time base of 1/30.
            frame_->pts = pts_++;
            // Clearing the decoder's picture type leaves the choice of frame types to the
            // encoder's own GOP.
            frame_->pict_type = AV_PICTURE_TYPE_NONE;
            avcodec_send_frame(enc_, frame_);
            av_frame_unref(frame_);
            while (avcodec_receive_packet(enc_, pkt_) == 0) {
                GstElement* src = src_.load();
                // Packets made before any client has built the media have no appsrc to go to and
                // are dropped.
                if (src != nullptr) {
                    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(pkt_->data, pkt_->size));
                }
                av_packet_unref(pkt_);
            }
        }
    }

private:
    // Runs on the server's loop thread when a media is built. gst_bin_get_by_name returns a
    // reference, which src_ keeps; the exchange swaps it atomically against feed's load and
    // releases the element held before.
    static void on_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
        GstElement* bin = gst_rtsp_media_get_element(media);
        GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
        gst_object_unref(bin);
        if (GstElement* old = static_cast<Reference*>(self)->src_.exchange(src)) gst_object_unref(old);
    }

    std::mutex mu_;
    AVCodecContext* dec_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int64_t pts_ = 0;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    // Written by the server thread in on_configure, read by feed on the feeding thread.
    std::atomic<GstElement*> src_{nullptr};
    std::thread thread_;
};

road_result reference_road(const std::vector<bytes>& aus, int w, int h) {
    Reference ref(w, h);
    return measure(aus, 8554, [&](const bytes& au) { ref.feed(au); });
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Nearest rank, rounded: for 200 samples p = 0.99 gives 197.51, so index 197, and p = 0.5
    // gives 100.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_FrameToRtp(benchmark::State& state) {
    // state.range(0) and state.range(1) are the width and height given by Args.
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const auto aus = camera_clip(w, h);
    // Fewer units than one 30-frame GOP means the clip could not be made.
    if (aus.size() < 30) {
        state.SkipWithError("no clip (is ffmpeg on the PATH?)");
        return;
    }
    for (auto _ : state) {
        // The two roads run one after the other in the same process, Oculon's first.
        const road_result o = oculon_road(aus, w, h);
        const road_result r = reference_road(aus, w, h);
        if (!o.error.empty() || !r.error.empty()) {
            state.SkipWithError(("oculon: " + o.error + "; reference: " + r.error).c_str());
            return;
        }
        const double o50 = percentile(o.ms, 0.5), o99 = percentile(o.ms, 0.99);
        const double r50 = percentile(r.ms, 0.5), r99 = percentile(r.ms, 0.99);
        state.counters["oculon_p50_ms"] = o50;
        state.counters["oculon_p99_ms"] = o99;
        state.counters["oculon_cpu_ms"] = o.cpu_ms_per_frame;
        state.counters["ref_p50_ms"] = r50;
        state.counters["ref_p99_ms"] = r99;
        state.counters["ref_cpu_ms"] = r.cpu_ms_per_frame;
        // A ratio above 1 means Oculon's road is slower, or uses more CPU, than the reference.
        state.counters["p50_ratio"] = o50 / r50;
        state.counters["p99_ratio"] = o99 / r99;
        state.counters["cpu_ratio"] = o.cpu_ms_per_frame / r.cpu_ms_per_frame;
    }
}
// One iteration for each size, since each iteration runs both complete roads.
BENCHMARK(BM_FrameToRtp)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
