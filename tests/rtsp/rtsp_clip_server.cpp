// Test fixture: the RTSP server and stream media of rtsp/ serving Annex-B
// clips in place of the encoder, one access unit per read at 30 frames a
// second (frames not read wait, up to 30 of them, as in an encoder),
// so that stream tests run without the media pipeline.
//
//   rtsp_clip_server --codec 264|265 [--port N] [--buffer BYTES] [--name video0]
//                    [--stamped 1]
//
// With --stamped each access unit is read with its own time stamp (the time
// it became due, on the monotonic clock), as the encoder stamps its frames.
//
// Prints "ready <port>" once it listens, then takes commands on standard
// input, one a line (each answered "ok" or with an error line):
//   clip PATH [N]  serve PATH (access units delimited by AUDs, which are
//               dropped) from its access unit N (default 0), looping
//   idle        serve nothing (an encoder that produces no frames)
//   backlog MS  from now on a frame becomes due every MS milliseconds, and
//               30 frames made at that pace already wait (an encoder that
//               made pictures slowly while nobody read it)
//   bursts MS   from now on give no frame for MS milliseconds, then serve
//               for MS, and so on: the frames that became due while held
//               come in one burst (a reader held up now and then);
//               "bursts 0" ends it; prints "held" when a read first finds
//               the reader held (once a hold)
//   quit        stop the server and exit (so does the end of input)
// It also prints "stream opened" and "stream closed" when the server opens
// and closes the stream (a source is made and dropped).
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<unsigned char>;

// Start codes and NAL types of an Annex-B stream.
struct nal {
    size_t start;  // first byte of the start code
    size_t header;  // first byte of the unit
};

std::vector<nal> find_nals(const bytes& b) {
    std::vector<nal> out;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            out.push_back({start, i + 3});
            i += 2;
        }
    }
    return out;
}

bool is_aud(const bytes& b, size_t header, bool h265) {
    if (header >= b.size()) return false;
    return h265 ? ((b[header] >> 1) & 0x3F) == 35 : (b[header] & 0x1F) == 9;
}

// Access units delimited by AUDs, without the AUDs.
std::vector<bytes> split_access_units(const bytes& b, bool h265) {
    std::vector<bytes> aus;
    auto nals = find_nals(b);
    for (size_t i = 0; i < nals.size(); ++i) {
        size_t end = i + 1 < nals.size() ? nals[i + 1].start : b.size();
        if (is_aud(b, nals[i].header, h265)) {
            aus.emplace_back();
            continue;
        }
        if (aus.empty()) aus.emplace_back();
        aus.back().insert(aus.back().end(), b.begin() + static_cast<long>(nals[i].start),
                          b.begin() + static_cast<long>(end));
    }
    std::erase_if(aus, [](const bytes& a) { return a.empty(); });
    return aus;
}

void say(const std::string& line);

class Feeder {
public:
    Feeder(bool h265, bool stamped) : h265_(h265), stamped_(stamped) {}

    bool load(const std::string& path, size_t first) {
        std::ifstream f(path, std::ios::binary);
        if (!f) return false;
        bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto aus = split_access_units(b, h265_);
        if (aus.empty() || first >= aus.size()) return false;
        std::lock_guard<std::mutex> lock(mu_);
        aus_ = std::move(aus);
        next_ = first;
        left_.clear();
        due_ = clock_type::now();
        return true;
    }

    void backlog(std::chrono::milliseconds step) {
        std::lock_guard<std::mutex> lock(mu_);
        step_ = step;
        due_ = clock_type::now() - kWaiting * step_;
    }

    void bursts(std::chrono::milliseconds span) {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = span;
        hold_from_ = clock_type::now();
    }

    void idle() {
        std::lock_guard<std::mutex> lock(mu_);
        aus_.clear();
        left_.clear();
    }

    // One access unit when its time has come; waits at most 10 ms for it.
    int read(unsigned char* buf, int size, timeval* pts) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!left_.empty()) return take_left(buf, size);
        auto now = clock_type::now();
        if (hold_.count() > 0 && (now - hold_from_) % (2 * hold_) < hold_) {
            if (!held_) say("held");
            held_ = true;
            return 0;
        }
        held_ = false;
        if (aus_.empty() || now < due_) {
            auto wait = aus_.empty() ? std::chrono::milliseconds(10)
                                     : std::min<clock_type::duration>(due_ - now, std::chrono::milliseconds(10));
            lock.unlock();
            std::this_thread::sleep_for(wait);
            lock.lock();
            if (aus_.empty() || clock_type::now() < due_) return 0;
        }
        const bytes& au = aus_[next_];
        next_ = (next_ + 1) % aus_.size();
        if (stamped_ && pts != nullptr) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(due_.time_since_epoch()).count();
            pts->tv_sec = static_cast<time_t>(us / 1000000);
            pts->tv_usec = static_cast<suseconds_t>(us % 1000000);
        }
        // Like an encoder that nobody reads: up to 30 frames wait.
        due_ += step_;
        if (clock_type::now() > due_ + kWaiting * step_) due_ = clock_type::now() - kWaiting * step_;
        size_t n = std::min(au.size(), static_cast<size_t>(size));
        std::memcpy(buf, au.data(), n);
        left_.assign(au.begin() + static_cast<long>(n), au.end());
        return static_cast<int>(n);
    }

    int left() {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(left_.size());
    }

private:
    int take_left(unsigned char* buf, int size) {
        size_t n = std::min(left_.size(), static_cast<size_t>(size));
        std::memcpy(buf, left_.data(), n);
        left_.erase(left_.begin(), left_.begin() + static_cast<long>(n));
        return static_cast<int>(n);
    }

    bool h265_;
    bool stamped_;
    std::mutex mu_;
    static constexpr int kWaiting = 30;
    clock_type::duration step_ = std::chrono::microseconds(33333);
    std::chrono::milliseconds hold_{0};
    bool held_ = false;  // the last read found the reader held
    clock_type::time_point hold_from_{};
    std::vector<bytes> aus_;
    size_t next_ = 0;
    bytes left_;
    clock_type::time_point due_{};
};

Feeder* g_feeder = nullptr;
int g_handle = 0;

std::mutex g_out_mu;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void* open_cb(const char*, void*) {
    say("stream opened");
    return &g_handle;
}
int read_cb(void*, unsigned char* buf, int size, timeval* pts, void*) { return g_feeder->read(buf, size, pts); }
int close_cb(void*, void*) {
    say("stream closed");
    return 0;
}
int left_cb(void*, void*) { return g_feeder->left(); }

}  // namespace

int main(int argc, char** argv) {
    bool h265 = false;
    int port = 554;
    size_t buffer = 1920 * 1080 * 3 / 4;
    std::string name = "video0";
    bool stamped = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--codec") h265 = v == "265";
        else if (k == "--port") port = std::stoi(v);
        else if (k == "--buffer") buffer = std::stoul(v);
        else if (k == "--name") name = v;
        else if (k == "--stamped") stamped = v == "1";
    }
    Feeder feeder(h265, stamped);
    g_feeder = &feeder;

    auto* server = new RtspServer();
    if (server->SetRTSPServerPort(static_cast<uint16_t>(port)) != 0) {
        std::fprintf(stderr, "cannot listen on %d: %s\n", port, server->getResultMsg());
        return 1;
    }
    rtsp_stream_callbacks cb;
    cb.open = open_cb;
    cb.read = read_cb;
    cb.close = close_cb;
    cb.left = left_cb;
    GstRTSPMediaFactory* factory = rtsp_media::factory_new(server->GetUsageEnvironmentObj(), name.c_str(),
                                                           h265 ? rtsp_codec::h265 : rtsp_codec::h264, 30.0, cb,
                                                           buffer);
    server->addStream(name.c_str(), factory);
    g_object_unref(factory);
    server->Start();
    say("ready " + std::to_string(port));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("clip ", 0) == 0) {
            std::istringstream args(line.substr(5));
            std::string path;
            size_t first = 0;
            args >> path >> first;
            say(feeder.load(path, first) ? "ok" : "bad clip");
        } else if (line.rfind("backlog ", 0) == 0) {
            feeder.backlog(std::chrono::milliseconds(std::stoi(line.substr(8))));
            say("ok");
        } else if (line.rfind("bursts ", 0) == 0) {
            feeder.bursts(std::chrono::milliseconds(std::stoi(line.substr(7))));
            say("ok");
        } else if (line == "idle") {
            feeder.idle();
            say("ok");
        } else if (line == "quit") {
            break;
        } else {
            say("unknown command");
        }
    }
    auto start = clock_type::now();
    delete server;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    say("stopped in " + std::to_string(ms) + " ms");
    return 0;
}
