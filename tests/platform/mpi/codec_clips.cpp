// Test material for the video engines: see codec_clips.h.
#include "platform/mpi/codec_clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

// Builds test material for the video engine tests by running the ffmpeg command-line tool to make
// encoded clips, raw NV21 pictures and scaled references as files, then reading them back as
// bytes. Elementary streams are cut at start codes into NAL units and grouped into access units,
// which libavcodec decodes into tightly packed NV21 pictures. Frames from the engine are copied
// into the same packed form, so any two pictures can be compared by PSNR, taking the worse of luma
// and chroma.
extern char** environ;

namespace clips {

// mkdtemp replaces the X's in tmpl in place; if it fails the object falls back to /tmp itself.
scratch_dir::scratch_dir() {
    char tmpl[] = "/tmp/clips.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    dir_ = d != nullptr ? d : "/tmp";
}

// Only a directory that mkdtemp made is removed, never /tmp; failures land in ec instead of
// throwing.
scratch_dir::~scratch_dir() {
    std::error_code ec;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
}

// A missing or unreadable file yields empty bytes.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixed options quiet ffmpeg, keep it from reading standard input and let it overwrite the
// output. The result is true only when the child exits normally with status 0. The argv pointers
// point into the strings of all, so all must stay alive across the spawn.
bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// A synthetic lavfi test source at 30 frames per second, so clips from equal sizes and frame
// counts hold the same pictures.
std::string pattern(int w, int h) { return "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30"; }

}  // namespace

// Any type other than OT_PT_H264 is encoded as H.265. In both cases B-frames are switched off (-bf
// 0, bframes=0) and gop sets the keyframe interval.
bool make_clip(ot_payload_type type, int w, int h, int frames, int gop, const std::string& path) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", pattern(w, h), "-frames:v", std::to_string(frames),
                                     "-pix_fmt", "yuv420p", "-g", std::to_string(gop)};
    if (type == OT_PT_H264) {
        args.insert(args.end(), {"-c:v", "libx264", "-bf", "0", "-f", "h264", path});
    } else {
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "bframes=0:log-level=none", "-f", "hevc", path});
    }
    return ffmpeg(args);
}

// Raw NV21 frames are written back to back, each w*h*3/2 bytes.
bool make_raw(int w, int h, int frames, const std::string& path) {
    return ffmpeg({"-f", "lavfi", "-i", pattern(w, h), "-frames:v", std::to_string(frames), "-pix_fmt", "nv21", "-f",
                   "rawvideo", path});
}

bool reference_scaled(const std::string& clip, int w, int h, const std::string& path) {
    return ffmpeg({"-i", clip, "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bicubic",
                   "-pix_fmt", "nv21", "-f", "rawvideo", path});
}

// For example, 64x48 gives 4608 bytes per picture, so 10000 bytes give two pictures and the
// trailing 784 bytes are dropped.
std::vector<nv21> split_raw(const bytes& raw, int w, int h) {
    const std::size_t size = static_cast<std::size_t>(w) * h * 3 / 2;
    std::vector<nv21> out;
    for (std::size_t at = 0; at + size <= raw.size(); at += size) {
        out.push_back({w, h, bytes(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + size))});
    }
    return out;
}

// Stride padding is dropped: each of the height luma rows and height/2 interleaved VU rows keeps
// only its first width bytes.
nv21 from_frame(const ot_video_frame& f) {
    nv21 p{static_cast<int>(f.width), static_cast<int>(f.height), {}};
    const auto* y = static_cast<const std::uint8_t*>(f.virt_addr[0]);
    const auto* vu = static_cast<const std::uint8_t*>(f.virt_addr[1]);
    for (td_u32 r = 0; r < f.height; ++r) p.data.insert(p.data.end(), y + r * f.stride[0], y + r * f.stride[0] + f.width);
    for (td_u32 r = 0; r < f.height / 2; ++r) {
        p.data.insert(p.data.end(), vu + r * f.stride[1], vu + r * f.stride[1] + f.width);
    }
    return p;
}

// Identical input, or n of zero, returns 99 instead of an infinite value.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double se = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Pictures of different size score 0. Chroma is taken as luma_size()/2 bytes, the 4:2:0 layout.
double picture_psnr(const nv21& a, const nv21& b) {
    if (a.w != b.w || a.h != b.h || a.data.size() != b.data.size()) return 0;
    return std::min(psnr(a.luma(), b.luma(), a.luma_size()), psnr(a.chroma(), b.chroma(), a.luma_size() / 2));
}

namespace {

struct nal {
    std::size_t pos;  // first byte after the start code
    std::size_t end;
};

// Bytes before the first 00 00 01 are skipped. Each unit runs from after its start code to the
// next start code.
std::vector<nal> nal_units(const std::uint8_t* p, std::size_t n) {
    std::vector<nal> out;
    std::size_t i = 0;
    auto at_start = [&](std::size_t k) { return k + 3 <= n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
    while (i < n && !at_start(i)) ++i;
    while (i < n) {
        std::size_t begin = i + 3;
        std::size_t j = begin;
        while (j < n && !at_start(j)) ++j;
        std::size_t end = j;
        while (end > begin && p[end - 1] == 0 && j < n) --end;  // zero byte of a 4-byte start code
        out.push_back({begin, end});
        i = j;
    }
    return out;
}

// The H.265 type sits in bits 1 to 6 of the first header byte, the H.264 type in the low five
// bits; an empty unit gives -1.
int type_of(const std::uint8_t* p, const nal& u, ot_payload_type type) {
    if (u.end <= u.pos) return -1;
    return type == OT_PT_H265 ? (p[u.pos] >> 1) & 0x3F : p[u.pos] & 0x1F;
}

}  // namespace

std::vector<int> nal_types(const std::uint8_t* p, std::size_t n, ot_payload_type type) {
    std::vector<int> out;
    for (const nal& u : nal_units(p, n)) out.push_back(type_of(p, u, type));
    return out;
}

// A new access unit begins once the current one holds a slice and either a prefix unit arrives or
// a slice whose first bit after the header is set, the first slice of a picture.
std::vector<bytes> access_units(const bytes& es, ot_payload_type type) {
    const std::uint8_t* p = es.data();
    std::vector<bytes> aus;
    bytes cur;
    bool cur_has_slice = false;
    const std::vector<nal> units = nal_units(p, es.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        const nal& u = units[k];
        const int t = type_of(p, u, type);
        bool vcl = false;
        bool first_slice = false;
        bool prefix = false;  // a unit that comes before a picture's slices
        const std::size_t hdr = type == OT_PT_H265 ? 2 : 1;
        if (type == OT_PT_H265) {
            vcl = t >= 0 && t < 32;
            prefix = t == 35 || t == 32 || t == 33 || t == 34 || t == 39;
        } else {
            vcl = t >= 1 && t <= 5;
            prefix = t == 9 || t == 7 || t == 8 || t == 6;
        }
        if (vcl && u.end > u.pos + hdr) first_slice = (p[u.pos + hdr] & 0x80) != 0;
        if (cur_has_slice && (prefix || first_slice)) {
            aus.push_back(std::move(cur));
            cur.clear();
            cur_has_slice = false;
        }
        // Each unit is copied with its three start-code bytes up to the next unit's start code, so
        // a zero trimmed by nal_units goes with the earlier unit.
        const std::size_t from = u.pos - 3;
        const std::size_t to = k + 1 < units.size() ? units[k + 1].pos - 3 : es.size();
        cur.insert(cur.end(), p + from, p + to);
        cur_has_slice = cur_has_slice || vcl;
    }
    if (!cur.empty()) aus.push_back(std::move(cur));
    return aus;
}

// Each access unit is sent as one packet, and pictures are drained after every packet and after
// the null flush. V samples come from data[2] and U from data[1], interleaved as NV21. If the
// decoder fails to open, the result is empty.
std::vector<nv21> decode(const std::vector<bytes>& frames, ot_payload_type type) {
    std::vector<nv21> out;
    const AVCodec* codec = avcodec_find_decoder(type == OT_PT_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            nv21 p{f->width, f->height, {}};
            for (int r = 0; r < f->height; ++r) {
                p.data.insert(p.data.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + f->width);
            }
            for (int r = 0; r < f->height / 2; ++r) {
                for (int x = 0; x < f->width / 2; ++x) {
                    p.data.push_back(f->data[2][r * f->linesize[2] + x]);
                    p.data.push_back(f->data[1][r * f->linesize[1] + x]);
                }
            }
            out.push_back(std::move(p));
            av_frame_unref(f);
        }
    };
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        for (const bytes& b : frames) {
            if (av_new_packet(pkt, static_cast<int>(b.size())) < 0) break;
            std::memcpy(pkt->data, b.data(), b.size());
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            take();
        }
        avcodec_send_packet(ctx, nullptr);
        take();
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// For H.265 both type 19 and type 20 count; for H.264 only type 5.
bool is_idr(int nal_type, ot_payload_type type) {
    return type == OT_PT_H265 ? (nal_type == 19 || nal_type == 20) : nal_type == 5;
}

}  // namespace clips
