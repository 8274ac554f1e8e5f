// Set-up layer with the engines behind it: the stream-file sender feeding
// ffmpeg-made files through the decoder, the frame cutters, the decoder's
// user pools, and the stream saver writing files that ffprobe reads.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "log/log_started.h"
#include "mpp_common/sample_comm.h"
#include "platform/mpi/engines_fixture.h"

namespace {

// Clip size and picture count shared by the tests.
constexpr td_u32 kW = 320;
constexpr td_u32 kH = 240;
constexpr int kFrames = 12;

using bytes = clips::bytes;

// Cuts a whole stream with the sender's cutter, as the sender does.
std::vector<bytes> cut_all(ot_payload_type type, const bytes& es) {
    std::vector<bytes> out;
    std::size_t pos = 0;
    while (pos < es.size()) {
        // The cutter returns 0 when the rest of the buffer holds no frame end, as for a stream's
        // last unit; the rest is then taken whole, so every byte lands in one piece and the loop
        // ends.
        td_u32 n = sample_comm_vdec_cut_frame(type, es.data() + pos, static_cast<td_u32>(es.size() - pos));
        if (n == 0) n = static_cast<td_u32>(es.size() - pos);
        out.emplace_back(es.begin() + static_cast<long>(pos), es.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    return out;
}

// Runs cmd through the shell and returns its standard output; standard error is not collected, and
// a failed popen gives an empty string.
std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// Whether a thread of this process has the name (as the kernel keeps it:
// at most 15 characters).
bool thread_named(const std::string& full_name) {
    // For example "video_send_stream", 17 characters, is compared as "video_send_stre".
    const std::string name = full_name.substr(0, 15);
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        // The scan goes on after a match; found stays true once any thread has the name.
        if (std::getline(comm, n) && n == name) found = true;
    }
    ::closedir(d);
    return found;
}

class SampleCommStreamTest : public EnginesTest {
protected:
    // Decoder request for a kW x kH stream of the given type and send mode, with 5 frame buffers,
    // 2 display frames and IP decoding.
    static sample_vdec_attr request(ot_payload_type type, ot_vdec_send_mode mode) {
        sample_vdec_attr a{};
        a.type = type;
        a.mode = mode;
        a.width = kW;
        a.height = kH;
        a.frame_buf_cnt = 5;
        a.display_frame_num = 2;
        a.sample_vdec_video = {OT_VIDEO_DEC_MODE_IP, 2, OT_DATA_BIT_WIDTH_8};
        return a;
    }

    // Fills the sender's parameters for channel 0 reading dir/name, once through or in a loop.
    static void sender(vdec_thread_param* p, ot_payload_type type, ot_vdec_send_mode mode, const std::string& dir,
                       const char* name, bool circle) {
        p->chn_id = 0;
        p->type = type;
        std::snprintf(p->c_file_path, sizeof(p->c_file_path), "%s", dir.c_str());
        std::snprintf(p->c_file_name, sizeof(p->c_file_name), "%s", name);
        p->stream_mode = mode;
        p->milli_sec = kWait;
        // 320 * 240 * 3 / 2 = 115200, the size of one 4:2:0 picture at the clip's size.
        p->min_buf_size = static_cast<td_s32>(kW * kH * 3 / 2);
        p->interval_time = 1000;
        p->e_thread_ctrl = THREAD_CTRL_START;
        p->pts_init = 0;
        // Timestamps start at 0 and rise by 33333 per frame.
        p->pts_increase = 33333;
        p->circle_send = circle ? TD_TRUE : TD_FALSE;
        p->fps = 30;
    }

    // A failed query counts as 0 decoded, so a wait on a missing channel never succeeds.
    static td_u32 decoded(ot_vdec_chn chn) {
        ot_vdec_chn_status s{};
        return ss_mpi_vdec_query_status(chn, &s) == TD_SUCCESS ? s.dec_stream_frames : 0;
    }
};

}  // namespace

// Every picture of an H.264 and an H.265 file reaches the decoder's output,
// whole frames or pieces, from the module pool or from user pools.
TEST_F(SampleCommStreamTest, SenderFeedsAFileThroughTheDecoder) {
    struct Case {
        ot_payload_type type;
        ot_vdec_send_mode mode;
        bool user_pools;
    };
    clips::scratch_dir dir;
    ASSERT_TRUE(clips::make_clip(OT_PT_H264, kW, kH, kFrames, 5, dir.path("clip.h264")));
    ASSERT_TRUE(clips::make_clip(OT_PT_H265, kW, kH, kFrames, 5, dir.path("clip.h265")));
    // Cleared so no earlier low-delay setting reaches these decoder channels.
    sample_comm_vdec_set_lowdelay_en(TD_FALSE);
    for (Case c : {Case{OT_PT_H264, OT_VDEC_SEND_MODE_COMPAT, false}, Case{OT_PT_H265, OT_VDEC_SEND_MODE_COMPAT, false},
                   Case{OT_PT_H264, OT_VDEC_SEND_MODE_FRAME, false}, Case{OT_PT_H265, OT_VDEC_SEND_MODE_STREAM, false},
                   Case{OT_PT_H264, OT_VDEC_SEND_MODE_COMPAT, true}, Case{OT_PT_H265, OT_VDEC_SEND_MODE_FRAME, true}}) {
        SCOPED_TRACE(std::to_string(c.type) + " mode " + std::to_string(c.mode) + (c.user_pools ? " user" : ""));
        // Each case starts a fresh media system and ends with a reset, so cases share no pools or
        // channels.
        start_media({{4096, 4}});
        sample_vdec_attr attr = request(c.type, c.mode);
        if (c.user_pools) {
            // User pools are attached to the decoder, as the logged set_mod_param and
            // attach_vb_pool calls below show.
            ASSERT_EQ(sample_comm_vdec_init_user_vb_pool(1, &attr, 1), TD_SUCCESS);
        } else {
            ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), TD_SUCCESS);
        }
        ASSERT_EQ(sample_comm_vdec_start(1, &attr, 1), TD_SUCCESS);
        vdec_thread_param p{};
        sender(&p, c.type, c.mode, dir.path(""), c.type == OT_PT_H264 ? "clip.h264" : "clip.h265", false);
        // Any piece of the stream: pieces small enough that the pictures of
        // one fit the decoder's frame buffers.
        if (c.mode == OT_VDEC_SEND_MODE_STREAM) p.min_buf_size = 4096;
        std::thread t[1];
        ASSERT_EQ(sample_comm_vdec_start_send_stream(1, &p, t, 1, 1), TD_SUCCESS);
        // The counts are read straight after this call, so it must return only once the whole file
        // has been sent and decoded.
        sample_comm_vdec_cmd_not_circle_send(1, &p, t, 1, 1);
        EXPECT_EQ(decoded(0), static_cast<td_u32>(kFrames));
        ot_vdec_chn_status s{};
        ASSERT_EQ(ss_mpi_vdec_query_status(0, &s), TD_SUCCESS);
        // In stream mode the file goes in 4096-byte pieces, not frames, so only decoded pictures
        // are counted.
        if (c.mode != OT_VDEC_SEND_MODE_STREAM) {
            EXPECT_EQ(s.recv_stream_frames, static_cast<td_u32>(kFrames));
        }
        if (c.user_pools) {
            EXPECT_TRUE(logged("ss_mpi_vdec_set_mod_param(3)=0"));
            EXPECT_TRUE(logged("ss_mpi_vdec_attach_vb_pool(0)=0"));
        }
        EXPECT_EQ(sample_comm_vdec_stop(1), TD_SUCCESS);
        if (c.user_pools) {
            // Common and picture pools; H.264 decoding without B-frames has no TMV pool.
            EXPECT_EQ(ss_mpi_test::leaks().vb_pools, c.type == OT_PT_H264 ? 2U : 3U);
            // User pools are released by their own call before the system exits.
            sample_comm_vdec_exit_user_vb_pool();
        }
        sample_comm_sys_exit();
        const auto l = ss_mpi_test::leaks();
        EXPECT_EQ(l.vb_pools + l.vb_blocks_held + l.module_objects, 0U);
        // reset clears the SDK state between cases; the call log is switched on again for the next
        // case's logged() checks.
        ss_mpi_test::reset();
        ss_mpi_test::enable_call_log(true);
    }
}

// A circular sender runs as "video_send_stream" and starts the file again
// at its end until told to stop.
TEST_F(SampleCommStreamTest, CircularSenderRunsUntilStopped) {
    clips::scratch_dir dir;
    ASSERT_TRUE(clips::make_clip(OT_PT_H264, kW, kH, 6, 3, dir.path("loop.h264")));
    start_media({{4096, 4}});
    sample_vdec_attr attr = request(OT_PT_H264, OT_VDEC_SEND_MODE_FRAME);
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), TD_SUCCESS);
    ASSERT_EQ(sample_comm_vdec_start(1, &attr, 1), TD_SUCCESS);
    vdec_thread_param p{};
    sender(&p, OT_PT_H264, OT_VDEC_SEND_MODE_FRAME, dir.path(""), "loop.h264", true);
    std::thread t[1];
    ASSERT_EQ(sample_comm_vdec_start_send_stream(1, &p, t, 1, 1), TD_SUCCESS);
    // The clip holds 6 pictures, so more than 12 decoded means the sender started the file a third
    // time.
    EXPECT_TRUE(eventually([] { return decoded(0) > 12; }, std::chrono::milliseconds(20000)));
    EXPECT_TRUE(thread_named("video_send_stream"));
    sample_comm_vdec_stop_send_stream(1, &p, t, 1, 1);
    // Stopping the sender joins its thread.
    EXPECT_FALSE(t[0].joinable());
    EXPECT_EQ(sample_comm_vdec_stop(1), TD_SUCCESS);
    sample_comm_sys_exit();
}

// A stream file whose last frame is cut short: the sender sends what the
// file holds and no more, and ends.
TEST_F(SampleCommStreamTest, TruncatedFileEndsAtItsLastByte) {
    clips::scratch_dir dir;
    ASSERT_TRUE(clips::make_clip(OT_PT_H264, kW, kH, kFrames, 5, dir.path("full.h264")));
    bytes es = clips::read_file(dir.path("full.h264"));
    const auto units = clips::access_units(es, OT_PT_H264);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
    // Drops the second half of the last access unit, so the file ends mid-frame: a 1000-byte last
    // unit keeps 500 bytes.
    es.resize(es.size() - units.back().size() / 2);
    {
        // Written in its own scope so the file is closed before the sender opens it.
        std::ofstream f(dir.path("cut.h264"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(es.data()), static_cast<std::streamsize>(es.size()));
    }
    start_media({{4096, 4}});
    sample_vdec_attr attr = request(OT_PT_H264, OT_VDEC_SEND_MODE_COMPAT);
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), TD_SUCCESS);
    ASSERT_EQ(sample_comm_vdec_start(1, &attr, 1), TD_SUCCESS);
    vdec_thread_param p{};
    sender(&p, OT_PT_H264, OT_VDEC_SEND_MODE_COMPAT, dir.path(""), "cut.h264", false);
    std::thread t[1];
    ASSERT_EQ(sample_comm_vdec_start_send_stream(1, &p, t, 1, 1), TD_SUCCESS);
    sample_comm_vdec_cmd_not_circle_send(1, &p, t, 1, 1);
    ot_vdec_chn_status s{};
    ASSERT_EQ(ss_mpi_vdec_query_status(0, &s), TD_SUCCESS);
    EXPECT_EQ(s.recv_stream_frames, static_cast<td_u32>(kFrames));  // the short frame too, as it is
    // The cut-short last frame may fail to decode, so one fewer is allowed.
    EXPECT_GE(s.dec_stream_frames, static_cast<td_u32>(kFrames - 1));
    EXPECT_EQ(sample_comm_vdec_stop(1), TD_SUCCESS);
    sample_comm_sys_exit();
}

TEST_F(SampleCommStreamTest, SenderRefusesIncompleteRequests) {
    vdec_thread_param p{};
    sender(&p, OT_PT_H264, OT_VDEC_SEND_MODE_FRAME, "/tmp", "x.h264", false);
    EXPECT_EQ(sample_comm_vdec_check_send_stream_param(&p), TD_SUCCESS);
    struct Case {
        const char* what;
        void (*spoil)(vdec_thread_param*);
    };
    // Each case spoils one field of an otherwise valid request; fps 0 and 301 are refused while
    // 300 is accepted below.
    for (Case c : {Case{"no path", [](vdec_thread_param* q) { q->c_file_path[0] = '\0'; }},
                   Case{"no name", [](vdec_thread_param* q) { q->c_file_name[0] = '\0'; }},
                   Case{"buffer 0", [](vdec_thread_param* q) { q->min_buf_size = 0; }},
                   Case{"fps 0", [](vdec_thread_param* q) { q->fps = 0; }},
                   Case{"fps 301", [](vdec_thread_param* q) { q->fps = 301; }}}) {
        vdec_thread_param q{};
        sender(&q, OT_PT_H264, OT_VDEC_SEND_MODE_FRAME, "/tmp", "x.h264", false);
        c.spoil(&q);
        EXPECT_EQ(sample_comm_vdec_check_send_stream_param(&q), TD_FAILURE) << c.what;
        std::thread t[1];
        // The start refuses the same request and leaves the thread unstarted.
        EXPECT_EQ(sample_comm_vdec_start_send_stream(1, &q, t, 1, 1), TD_FAILURE) << c.what;
        EXPECT_FALSE(t[0].joinable());
    }
    p.fps = 300;
    EXPECT_EQ(sample_comm_vdec_check_send_stream_param(&p), TD_SUCCESS);
    // More channels than the arrays hold.
    std::thread t[1];
    // Two channels but arrays of one: the start is refused.
    EXPECT_EQ(sample_comm_vdec_start_send_stream(2, &p, t, 1, 1), TD_FAILURE);
    sample_vdec_attr attr = request(OT_PT_H264, OT_VDEC_SEND_MODE_FRAME);
    // The decoder start refuses two channels for one attribute entry in the same way.
    EXPECT_EQ(sample_comm_vdec_start(2, &attr, 1), TD_FAILURE);
}

// The cutter splits ffmpeg's streams into the same access units as an
// independent splitter.
TEST_F(SampleCommStreamTest, CutterFindsTheAccessUnitsOfRealStreams) {
    clips::scratch_dir dir;
    for (ot_payload_type type : {OT_PT_H264, OT_PT_H265}) {
        ASSERT_TRUE(clips::make_clip(type, kW, kH, kFrames, 4, dir.path("c.es")));
        const bytes es = clips::read_file(dir.path("c.es"));
        const auto ours = cut_all(type, es);
        const auto theirs = clips::access_units(es, type);
        // Both splitters must find the same number of units before sizes are compared pairwise.
        ASSERT_EQ(ours.size(), theirs.size()) << type;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            // The same unit, give or take the leading zero of a 4-byte start code.
            const bytes& a = ours[i];
            const bytes& b = theirs[i];
            // Absolute size difference, taken larger minus smaller so unsigned subtraction cannot
            // wrap.
            EXPECT_LE(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size(), 1U) << type << " unit " << i;
        }
    }
}

namespace {

// Joins the byte strings in order.
bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST_F(SampleCommStreamTest, CutterTableOfFrameBoundaries) {
    // H.264: SPS, PPS, IDR slice (first_mb 0), a second slice of the same
    // picture (first_mb != 0), then the next picture.
    const bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
    const bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    const bytes idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    const bytes idr2 = {0, 0, 1, 0x65, 0x12, 0x34};
    const bytes p = {0, 0, 1, 0x41, 0x9A, 0x02};
    const bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    // H.265: VPS, SPS, PPS, IDR (first slice flag set), then a trailing picture.
    const bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
    const bytes hsps = {0, 0, 0, 1, 0x42, 0x01, 0x01};
    const bytes hpps = {0, 0, 0, 1, 0x44, 0x01, 0xC1};
    const bytes hidr = {0, 0, 1, 0x26, 0x01, 0xAF, 0x11};
    const bytes hidr2 = {0, 0, 1, 0x26, 0x01, 0x2F, 0x11};
    const bytes htrail = {0, 0, 1, 0x02, 0x01, 0xD0, 0x22};
    // MPEG-4 part 2: a VOL header, two VOPs.
    const bytes vol = {0, 0, 1, 0x20, 0x00, 0x86};
    const bytes vop = {0, 0, 1, 0xB6, 0x10, 0x20};
    // JPEG: SOI, an APP0 segment, SOS with stuffed and restart bytes, EOI.
    const bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xDA, 0x00, 0x03,
                        0x01, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9};
    struct Case {
        const char* what;
        ot_payload_type type;
        bytes data;
        td_u32 expected;
    };
    // Each expected value is the byte count before the next picture's first unit, 0 meaning no
    // frame end in the buffer: the first case gives 8 + 8 + 7 + 6 = 29, "mpeg4 two vops" 6 + 6 =
    // 12, and "jpeg after junk" counts the junk, 22 + 3 = 25.
    const std::vector<Case> table = {
        {"h264 picture then picture", OT_PT_H264, concat({sps, pps, idr, idr2, p}),
         static_cast<td_u32>(sps.size() + pps.size() + idr.size() + idr2.size())},
        {"h264 picture then delimiter", OT_PT_H264, concat({idr, aud, p}), static_cast<td_u32>(idr.size())},
        {"h264 picture then parameter sets", OT_PT_H264, concat({idr, sps}), static_cast<td_u32>(idr.size())},
        {"h264 no end in the buffer", OT_PT_H264, concat({sps, pps, idr, idr2}), 0},
        {"h264 header past the end", OT_PT_H264, concat({idr, {0, 0, 1}}), 0},
        {"h264 slice header byte past the end", OT_PT_H264, concat({idr, {0, 0, 1, 0x41}}), 0},
        {"h265 picture then picture", OT_PT_H265, concat({vps, hsps, hpps, hidr, hidr2, htrail}),
         static_cast<td_u32>(vps.size() + hsps.size() + hpps.size() + hidr.size() + hidr2.size())},
        {"h265 picture then parameter sets", OT_PT_H265, concat({hidr, vps}), static_cast<td_u32>(hidr.size())},
        {"h265 header past the end", OT_PT_H265, concat({hidr, {0, 0, 1, 0x02, 0x01}}), 0},
        {"mpeg4 two vops", OT_PT_MP4VIDEO, concat({vol, vop, vop}), static_cast<td_u32>(vol.size() + vop.size())},
        {"mpeg4 one vop", OT_PT_MP4VIDEO, concat({vol, vop}), 0},
        {"jpeg whole", OT_PT_JPEG, concat({jpeg, {0xFF, 0xD8}}), static_cast<td_u32>(jpeg.size())},
        {"jpeg after junk", OT_PT_JPEG, concat({{1, 2, 3}, jpeg}), static_cast<td_u32>(jpeg.size() + 3)},
        {"jpeg without end", OT_PT_JPEG, bytes(jpeg.begin(), jpeg.end() - 2), 0},
        {"jpeg segment past the end", OT_PT_JPEG, {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0x01}, 0},
        {"jpeg segment length too small", OT_PT_JPEG, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}, 0},
        {"mjpeg like jpeg", OT_PT_MJPEG, jpeg, static_cast<td_u32>(jpeg.size())},
        {"unknown payload", static_cast<ot_payload_type>(1), jpeg, 0},
    };
    for (const Case& c : table) {
        // Each case in a buffer of exactly its size, so a read past the end is
        // caught by the sanitizers.
        std::vector<td_u8> exact(c.data.begin(), c.data.end());
        EXPECT_EQ(sample_comm_vdec_cut_frame(c.type, exact.data(), static_cast<td_u32>(exact.size())), c.expected)
            << c.what;
    }
    // A null buffer gives 0, the same answer as no frame end.
    EXPECT_EQ(sample_comm_vdec_cut_frame(OT_PT_H264, nullptr, 10), 0U);
}

// ---- stream saving ----

// Two channels saved at once: each file holds the channel's frames, and
// ffprobe reads it as the channel's codec and size.
TEST_F(SampleCommStreamTest, SavedStreamsAreReadableFiles) {
    struct Chn {
        ot_venc_chn chn;
        ot_payload_type type;
        ot_pic_size size;
        td_u32 w, h;
        const char* file;
        const char* codec;
    };
    // Two channels that differ in codec and in size.
    const Chn chns[] = {{0, OT_PT_H264, PIC_360P, 640, 360, "stream_chn0.h264", "h264"},
                        {1, OT_PT_H265, PIC_CIF, 352, 288, "stream_chn1.h265", "hevc"}};
    constexpr int kSaved = 10;
    clips::scratch_dir dir;
    // Blocks sized for the larger picture, 640 x 360, so frames of either channel fit.
    start_media({{nv21_size(640, 360), 16}});
    for (const Chn& c : chns) {
        sample_comm_venc_chn_param p{};
        p.type = c.type;
        p.size = c.size;
        p.rc_mode = SAMPLE_RC_CBR;
        p.frame_rate = 30;
        p.gop = 30;
        p.stats_time = 1;
        sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_NORMAL_P, &p.gop_attr);
        ASSERT_EQ(sample_comm_venc_start(c.chn, &p), TD_SUCCESS);
    }
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    // The saver writes its files into the current directory, so the test works in the scratch
    // directory and returns to cwd once the saver stops.
    ASSERT_EQ(::chdir(dir.path("").c_str()), 0);
    const ot_venc_chn ids[] = {0, 1};
    ASSERT_EQ(sample_comm_venc_start_get_stream(ids, 2), TD_SUCCESS);
    EXPECT_EQ(sample_comm_venc_start_get_stream(ids, 2), TD_FAILURE);  // one saver at a time
    // Saving runs on its own thread named "get_venc_stream".
    EXPECT_TRUE(eventually([] { return thread_named("get_venc_stream"); }));
    // Access units saved so far in a channel's file.
    const auto saved = [&](const Chn& c) {
        return clips::access_units(clips::read_file(dir.path(c.file)), c.type).size();
    };

    for (const Chn& c : chns) {
        // Ten raw pictures at the channel's size, split one per frame.
        ASSERT_TRUE(clips::make_raw(static_cast<int>(c.w), static_cast<int>(c.h), kSaved, dir.path("raw.yuv")));
        const auto pics = clips::split_raw(clips::read_file(dir.path("raw.yuv")), static_cast<int>(c.w),
                                           static_cast<int>(c.h));
        ASSERT_EQ(pics.size(), static_cast<std::size_t>(kSaved));
        for (int i = 0; i < kSaved; ++i) {
            // One frame at a time: the encoder drops a frame that its stream
            // buffer cannot hold, and a saver held up on a loaded machine
            // would let it fill.
            ASSERT_TRUE(eventually([&] { return saved(c) >= static_cast<std::size_t>(i); },
                                   std::chrono::milliseconds(30000)))
                << saved(c) << " of " << i << " frames saved in " << c.file;
            // A free block of the picture size from any pool; frame_in wraps it with picture i and
            // timestamp i * 33333.
            const ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(c.w, c.h), nullptr);
            ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
            const ot_video_frame_info f = frame_in(blk, c.w, c.h, &pics[static_cast<std::size_t>(i)],
                                                   static_cast<td_u64>(i) * 33333);
            // Retried until the encoder accepts the frame, for up to 20 seconds.
            EXPECT_TRUE(eventually([&] { return ss_mpi_venc_send_frame(c.chn, &f, 0) == TD_SUCCESS; },
                                   std::chrono::milliseconds(20000)));
            ASSERT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
        }
    }
    for (const Chn& c : chns) {
        // All 10 frames of each channel must reach its file before the saver stops.
        EXPECT_TRUE(eventually([&] { return saved(c) == kSaved; }, std::chrono::milliseconds(30000))) << c.file;
    }
    EXPECT_EQ(sample_comm_venc_stop_get_stream(2), TD_SUCCESS);
    // Stopping the saver ends its thread.
    EXPECT_FALSE(thread_named("get_venc_stream"));
    ASSERT_EQ(::chdir(cwd), 0);

    for (const Chn& c : chns) {
        // ffprobe prints one CSV line: codec name, width, height and the number of frames it read,
        // for example "h264,640,360,10".
        const std::string probe =
            run_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                       dir.path(c.file));
        EXPECT_EQ(probe, std::string(c.codec) + "," + std::to_string(c.w) + "," + std::to_string(c.h) + "," +
                             std::to_string(kSaved) + "\n");
        // Each channel is stopped after its file has been checked.
        EXPECT_EQ(sample_comm_venc_stop(c.chn), TD_SUCCESS);
    }
    EXPECT_EQ(sample_comm_venc_stop_get_stream(2), TD_SUCCESS);  // none runs: nothing to do
    EXPECT_TRUE(stop_media());
}
