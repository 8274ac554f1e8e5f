// The encoder reader against the stand-in's real encoder: one whole frame per
// read, the tail of a frame longer than the buffer kept for the next reads,
// idle and failing channels; and the RTSP server serving the encoder to
// ffprobe, H.264 for payload type 96 and H.265 otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/oculon/ai_media_video.h"
#include "platform/mpi/engines_fixture.h"
#include "rtsp/rtsp.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_venc_stream.h"
#include "rtsp_test_util.h"

namespace {

constexpr td_u32 kW = 320;
constexpr td_u32 kH = 240;
constexpr td_u64 kPictureBlock = kW * kH * 2;

using steady = std::chrono::steady_clock;

class VencStreamTest : public EnginesTest {
protected:
    void SetUp() override {
        EnginesTest::SetUp();
        *get_ai_media_video_info() = ai_media_video_info_t{};
        SS_DropVencData(0);
        ot_vb_cfg cfg{};
        cfg.max_pool_cnt = 4;
        cfg.common_pool[0] = {kPictureBlock, 4, OT_VB_REMAP_MODE_NONE, ""};
        ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_vb_init(), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_sys_init(), TD_SUCCESS);
        ASSERT_TRUE(clips::make_raw(kW, kH, 30, dir_.path("src.nv21")));
        src_ = clips::split_raw(clips::read_file(dir_.path("src.nv21")), kW, kH);
        ASSERT_EQ(src_.size(), 30u);
    }

    void TearDown() override {
        SS_RtspServerStop();
        SS_DropVencData(0);
        EnginesTest::TearDown();
    }

    // Sends a picture the way the AI engine does: send, then release.
    static td_s32 send_picture(ot_venc_chn chn, const clips::nv21& pic, td_u64 pts) {
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        eventually([&] {
            blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, kPictureBlock, nullptr);
            return blk != OT_VB_INVALID_HANDLE;
        });
        if (blk == OT_VB_INVALID_HANDLE) return TD_FAILURE;
        ot_video_frame_info f = frame_in(blk, kW, kH, &pic, pts);
        td_s32 r = ss_mpi_venc_send_frame(chn, &f, 0);
        ss_mpi_vb_release_blk(blk);
        return r;
    }

    // Reads until a frame (or a piece of one) comes, within 3 s (or limit).
    static clips::bytes read(int size, std::chrono::milliseconds limit = std::chrono::milliseconds(kWait)) {
        clips::bytes buf(static_cast<size_t>(size));
        int n = 0;
        eventually([&] { return (n = SS_GetVencData(0, buf.data(), size)) > 0; }, limit);
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // One read, whatever it gives.
    static clips::bytes read_once() {
        clips::bytes buf(1 << 20);
        buf.resize(static_cast<size_t>(std::max(0, SS_GetVencData(0, buf.data(), static_cast<int>(buf.size())))));
        return buf;
    }

    static td_u64 now_us() {
        td_u64 now = 0;
        EXPECT_EQ(ss_mpi_sys_get_cur_pts(&now), TD_SUCCESS);
        return now;
    }

    // Sends pictures [from, to) of the source, picture i stamped pts(i), and
    // waits until the encoder holds them all, unread.
    template <class Pts>
    void send_held(int from, int to, Pts pts) {
        ot_venc_chn_status st{};
        ASSERT_EQ(ss_mpi_venc_query_status(0, &st), TD_SUCCESS);
        const td_u32 want = st.left_stream_frames + static_cast<td_u32>(to - from);
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(eventually([&] { return send_picture(0, src_[i % src_.size()], pts(i)) == TD_SUCCESS; })) << i;
        }
        ASSERT_TRUE(eventually([&] {
            return ss_mpi_venc_query_status(0, &st) == TD_SUCCESS && st.left_stream_frames == want;
        }));
    }

    // A reader of the stream while it lives.
    struct Reader {
        Reader() { SS_VencReaderStart(0); }
        ~Reader() { SS_VencReaderStop(0); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
    };

    // A channel whose stream buffer holds a dozen pictures of the clip
    // unread.
    static ot_venc_chn_attr roomy(ot_venc_chn_attr a) {
        a.venc_attr.buf_size *= 8;
        return a;
    }

    // Whether an encoded frame is a key frame with every parameter set.
    static bool key_frame(const clips::bytes& f, ot_payload_type type) {
        const auto t = clips::nal_types(f.data(), f.size(), type);
        auto has = [&](int v) { return std::find(t.begin(), t.end(), v) != t.end(); };
        bool idr = std::any_of(t.begin(), t.end(), [&](int v) { return clips::is_idr(v, type); });
        return idr && (type == OT_PT_H264 ? has(7) && has(8) : has(32) && has(33) && has(34));
    }

    // Decodes frames read in order and compares them with the source
    // pictures [first, first + count).
    void expect_pictures(const std::vector<clips::bytes>& frames, ot_payload_type type, int first) {
        const auto back = clips::decode(frames, type);
        ASSERT_EQ(back.size(), frames.size());
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_GE(clips::picture_psnr(back[i], src_[(static_cast<size_t>(first) + i) % src_.size()]), 30.0)
                << "picture " << first + static_cast<int>(i);
        }
    }

    clips::scratch_dir dir_;
    std::vector<clips::nv21> src_;
};

// A player of the stream over TCP: DESCRIBE, SETUP interleaved, PLAY on one
// connection, then RTP comes on it framed with '$'.
class TcpPlayer {
public:
    explicit TcpPlayer(const char* url) : url_(url), fd_(rtsp_test::connect_to(rtsp_test::kEth0, 554)) {}
    ~TcpPlayer() {
        if (fd_ >= 0) close(fd_);
    }
    TcpPlayer(const TcpPlayer&) = delete;
    TcpPlayer& operator=(const TcpPlayer&) = delete;

    // Empty once PLAY was answered 200 and an interleaved packet came;
    // otherwise the step that failed.
    std::string play() {
        if (fd_ < 0) return "connect";
        if (status(ask("DESCRIBE", url_, "Accept: application/sdp\r\n")) != 200) return "DESCRIBE";
        std::string setup = ask("SETUP", url_ + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        auto at = setup.find("Session: ");
        if (status(setup) != 200 || at == std::string::npos) return "SETUP: " + setup;
        std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
        if (status(ask("PLAY", url_, "Session: " + session + "\r\n")) != 200) return "PLAY";
        if (!packets_before_answer_ && !wait_for([&] { return in_.find('$') != std::string::npos; })) {
            return "no packet after PLAY";
        }
        return {};
    }

    // Reads on and sends an empty receiver report on the RTCP channel every
    // few milliseconds, as a player does (more often, so that the server is
    // reading from the connection when it stops). True when the server
    // closed the connection within 10 s (the player never closes it, so a
    // refused send means the server did).
    bool play_until_closed() {
        static const unsigned char report[] = {'$', 1, 0, 8, 0x80, 201, 0, 1, 0, 0, 0, 1};
        auto deadline = steady::now() + std::chrono::seconds(10);
        while (steady::now() < deadline) {
            if (send(fd_, report, sizeof report, MSG_NOSIGNAL) < 0) return true;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 3) <= 0) continue;
            char buf[16384];
            if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
        }
        return false;
    }

private:
    std::string ask(const std::string& method, const std::string& url, const std::string& headers) {
        in_.clear();
        std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n";
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
        wait_for([&] { return head_end() != std::string::npos; });
        auto end = head_end();
        if (end == std::string::npos) return {};
        auto len_at = in_.find("Content-Length: ");
        size_t body = len_at != std::string::npos && len_at < end ? std::stoul(in_.substr(len_at + 16)) : 0;
        wait_for([&] { return in_.size() >= end + 4 + body; });
        std::string answer = in_.substr(0, end + 4 + body);
        in_.erase(0, answer.size());
        return answer;
    }
    // Where the answer's head ends, once it came. Packets that a shared
    // media sends before the answer to PLAY are skipped.
    size_t head_end() {
        while (in_.size() >= 4 && in_[0] == '$') {
            size_t len = 4 + (static_cast<unsigned char>(in_[2]) << 8 | static_cast<unsigned char>(in_[3]));
            if (in_.size() < len) return std::string::npos;
            in_.erase(0, len);
            packets_before_answer_ = true;
        }
        return in_.rfind("RTSP/1.0", 0) == 0 ? in_.find("\r\n\r\n") : std::string::npos;
    }
    static int status(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

    // Reads until done() holds or 10 s pass.
    template <class Done>
    bool wait_for(Done done) {
        auto deadline = steady::now() + std::chrono::seconds(10);
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[16384];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return done();
            in_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    std::string url_;
    int fd_;
    int cseq_ = 0;
    std::string in_;
    bool packets_before_answer_ = false;
};

class VencStreamCodecTest : public VencStreamTest, public ::testing::WithParamInterface<ot_payload_type> {};

}  // namespace

// Each read gives exactly one encoded frame, its packs back to back in
// order: the reads decode back into the pictures sent, one each.
TEST_P(VencStreamCodecTest, OneWholeFramePerRead) {
    const ot_payload_type type = GetParam();
    start_venc(0, venc_attr(type, kW, kH, 1536, 5));
    const int big = 1 << 20;
    std::vector<clips::bytes> frames;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(send_picture(0, src_[i], i + 1), TD_SUCCESS);
        frames.push_back(read(big));
        ASSERT_FALSE(frames.back().empty()) << i;
        EXPECT_EQ(SS_GetVencDataLeft(0), 0);
    }
    auto first = clips::nal_types(frames[0].data(), frames[0].size(), type);
    const std::vector<int> sets = type == OT_PT_H264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
    for (int t : sets) EXPECT_NE(std::find(first.begin(), first.end(), t), first.end()) << t;

    const auto back = clips::decode(frames, type);
    ASSERT_EQ(back.size(), frames.size());
    for (size_t i = 0; i < back.size(); ++i) EXPECT_GE(clips::picture_psnr(back[i], src_[i]), 30.0) << i;
    stop_venc(0);
}

// A reader that starts while nobody reads begins at the live picture: what
// the encoder holds from before (key frames and the pictures after them,
// captured seconds ago) is dropped, and the first frame given is the
// encoder's next key frame with its parameter sets; the pictures after it
// follow in order.
TEST_P(VencStreamCodecTest, StartingReaderBeginsAtTheNextKeyFrame) {
    const ot_payload_type type = GetParam();
    start_venc(0, roomy(venc_attr(type, kW, kH, 1536, 5)));  // a key frame every 5 pictures
    const td_u64 old = now_us() - 5'000'000;
    send_held(0, 8, [&](int i) { return old + static_cast<td_u64>(i) * 33'333; });
    {
        Reader reader;
        EXPECT_TRUE(read_once().empty());  // none of it is live

        send_held(8, 12, [&](int) { return now_us(); });  // 8 and 9, then the key frame 10
        std::vector<clips::bytes> frames{read(1 << 20), read(1 << 20)};
        EXPECT_TRUE(key_frame(frames[0], type));
        expect_pictures(frames, type, 10);
    }
    stop_venc(0);
}

// A live key frame the encoder already holds is not waited for: it comes
// first, then the picture after it, then what the encoder makes next.
TEST_P(VencStreamCodecTest, StartingReaderTakesALiveKeyFrameHeld) {
    const ot_payload_type type = GetParam();
    start_venc(0, roomy(venc_attr(type, kW, kH, 1536, 5)));
    const td_u64 old = now_us() - 5'000'000;
    send_held(0, 5, [&](int i) { return old + static_cast<td_u64>(i) * 33'333; });
    const td_u64 sent = now_us();
    send_held(5, 7, [&](int) { return now_us(); });  // the key frame 5, then 6
    if (now_us() - sent > 60'000) {
        stop_venc(0);
        GTEST_SKIP() << "the encoder took too long: its key frame is no longer live";
    }
    {
        Reader reader;
        std::vector<clips::bytes> frames{read(1 << 20), read(1 << 20)};
        EXPECT_TRUE(key_frame(frames[0], type));
        EXPECT_EQ(send_picture(0, src_[7], now_us()), TD_SUCCESS);
        frames.push_back(read(1 << 20));
        expect_pictures(frames, type, 5);
    }
    stop_venc(0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencStreamCodecTest, ::testing::Values(OT_PT_H264, OT_PT_H265),
                         [](const auto& info) { return info.param == OT_PT_H264 ? "H264" : "H265"; });

// An encoder that makes no key frame within 2 s of a reader's start (its
// pictures come slowly): the newest key frame it held comes then, with every
// picture after it, in order, those held and those made while waiting.
TEST_F(VencStreamTest, WithoutANewKeyFrameTheHeldOneComesAfterTwoSeconds) {
    start_venc(0, roomy(venc_attr(OT_PT_H264, kW, kH, 1536, 30)));
    const td_u64 old = now_us() - 5'000'000;
    send_held(0, 4, [&](int i) { return old + static_cast<td_u64>(i) * 33'333; });
    {
        Reader reader;
        const auto start = steady::now();
        EXPECT_TRUE(read_once().empty());
        send_held(4, 6, [&](int) { return now_us(); });
        std::vector<clips::bytes> frames{read(1 << 20, std::chrono::milliseconds(6000))};
        const double waited = std::chrono::duration<double>(steady::now() - start).count();
        EXPECT_GE(waited, 1.9);
        EXPECT_LT(waited, 4.0);
        EXPECT_TRUE(key_frame(frames[0], OT_PT_H264));
        for (int i = 1; i < 6; ++i) frames.push_back(read(1 << 20));
        expect_pictures(frames, OT_PT_H264, 0);
    }
    stop_venc(0);
}

// A reader that joins one already reading changes nothing: the next frames
// come in order, old or not. When the last reader has gone, the next one to
// start drops what was made meanwhile again.
TEST_F(VencStreamTest, ReaderJoiningAnotherSkipsNothing) {
    start_venc(0, roomy(venc_attr(OT_PT_H264, kW, kH, 1536, 5)));
    const td_u64 old = now_us() - 5'000'000;
    {
        Reader first;
        EXPECT_TRUE(read_once().empty());
        std::vector<clips::bytes> frames;
        send_held(0, 2, [&](int) { return now_us(); });
        frames.push_back(read(1 << 20));
        send_held(2, 4, [&](int i) { return old + static_cast<td_u64>(i); });
        Reader second;
        frames.push_back(read(1 << 20));
        frames.push_back(read(1 << 20));
        frames.push_back(read(1 << 20));
        expect_pictures(frames, OT_PT_H264, 0);
    }
    send_held(4, 7, [&](int i) { return old + static_cast<td_u64>(i); });  // 4, then the key frame 5 and 6
    {
        Reader again;
        EXPECT_TRUE(read_once().empty());
        send_held(7, 11, [&](int) { return now_us(); });  // 7 to 9, then the key frame 10
        std::vector<clips::bytes> frames{read(1 << 20)};
        EXPECT_TRUE(key_frame(frames[0], OT_PT_H264));
        expect_pictures(frames, OT_PT_H264, 10);
    }
    stop_venc(0);
}

// A reader that plays again after a pause begins at the live picture, as a
// starting reader does: what the encoder made while nobody read is dropped,
// and the reads begin at the next live key frame.
TEST_F(VencStreamTest, ReaderResumingAfterAPauseBeginsAtTheLivePicture) {
    start_venc(0, roomy(venc_attr(OT_PT_H264, kW, kH, 1536, 5)));  // key frames 0, 5, 10
    {
        Reader reader;
        EXPECT_TRUE(read_once().empty());
        send_held(0, 2, [&](int) { return now_us(); });
        std::vector<clips::bytes> frames{read(1 << 20), read(1 << 20)};
        expect_pictures(frames, OT_PT_H264, 0);

        // Paused: the encoder makes 2 to 6 (the key frame 5 among them),
        // seconds before the reader plays again.
        const td_u64 old = now_us() - 5'000'000;
        send_held(2, 7, [&](int i) { return old + static_cast<td_u64>(i) * 33'333; });
        SS_VencReaderResume(0);
        EXPECT_TRUE(read_once().empty());  // none of it is live
        send_held(7, 11, [&](int) { return now_us(); });  // 7 to 9, then the key frame 10
        frames = {read(1 << 20)};
        EXPECT_TRUE(key_frame(frames[0], OT_PT_H264));
        EXPECT_EQ(send_picture(0, src_[11], now_us()), TD_SUCCESS);
        frames.push_back(read(1 << 20));
        expect_pictures(frames, OT_PT_H264, 10);
    }
    stop_venc(0);
}

// A frame longer than the caller's buffer is not cut: its tail comes with
// the next reads, before any later frame, and the pieces decode whole.
TEST_F(VencStreamTest, TailOfALongFrameComesWithTheNextReads) {
    start_venc(0, venc_attr(OT_PT_H264, kW, kH, 1536, 30));
    ASSERT_EQ(send_picture(0, src_[0], 1), TD_SUCCESS);
    ASSERT_EQ(send_picture(0, src_[1], 2), TD_SUCCESS);  // ready behind the first

    clips::bytes idr = read(100);
    ASSERT_EQ(idr.size(), 100u);
    int pieces = 1;
    while (SS_GetVencDataLeft(0) > 0) {
        const int left = SS_GetVencDataLeft(0);
        clips::bytes piece = read(100);
        EXPECT_EQ(piece.size(), static_cast<size_t>(std::min(left, 100)));
        idr.insert(idr.end(), piece.begin(), piece.end());
        ++pieces;
    }
    EXPECT_GT(pieces, 10);
    clips::bytes next = read(1 << 20);
    EXPECT_EQ(SS_GetVencDataLeft(0), 0);

    const auto back = clips::decode({idr, next}, OT_PT_H264);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_GE(clips::picture_psnr(back[0], src_[0]), 30.0);
    EXPECT_GE(clips::picture_psnr(back[1], src_[1]), 30.0);

    // A closed stream forgets a kept tail.
    ASSERT_EQ(send_picture(0, src_[2], 3), TD_SUCCESS);
    EXPECT_EQ(read(10).size(), 10u);
    EXPECT_GT(SS_GetVencDataLeft(0), 0);
    SS_DropVencData(0);
    EXPECT_EQ(SS_GetVencDataLeft(0), 0);
    stop_venc(0);
}

// The stream callback hands on the encoder's time stamp of each new frame
// (the capture time, microseconds on the monotonic clock), so that frames
// read in one burst keep their spacing; the rest of a long frame leaves the
// time alone.
TEST_F(VencStreamTest, ReadStreamGivesEachFrameItsEncoderTime) {
    start_venc(0, venc_attr(OT_PT_H264, kW, kH, 1536, 30));
    void* handle = SS_OpenStream("video0", nullptr);
    ASSERT_NE(handle, nullptr);
    constexpr td_u64 kFirst = 5'000'123'456;  // 5,000.123456 s
    constexpr td_u64 kSecond = kFirst + 33'333;

    std::vector<unsigned char> buf(1 << 20);
    auto read_stream = [&](int size, timeval& pts) {
        int n = 0;
        eventually([&] { return (n = SS_VideoReadStream(handle, buf.data(), size, &pts, nullptr)) > 0; });
        return n;
    };
    timeval pts{};
    // The reader starts, with nothing held before it.
    ASSERT_EQ(SS_VideoReadStream(handle, buf.data(), 100, &pts, nullptr), 0);
    ASSERT_EQ(send_picture(0, src_[0], kFirst), TD_SUCCESS);
    ASSERT_EQ(send_picture(0, src_[1], kSecond), TD_SUCCESS);  // ready behind the first
    ASSERT_EQ(read_stream(100, pts), 100);  // the IDR, longer than 100 bytes
    EXPECT_EQ(pts.tv_sec, 5000);
    EXPECT_EQ(pts.tv_usec, 123456);
    ASSERT_GT(SS_VideoStreamLeft(handle, nullptr), 0);
    timeval tail{7, 7};
    while (SS_VideoStreamLeft(handle, nullptr) > 0) ASSERT_GT(read_stream(1 << 20, tail), 0);
    EXPECT_EQ(tail.tv_sec, 7);
    EXPECT_EQ(tail.tv_usec, 7);
    ASSERT_GT(read_stream(1 << 20, pts), 0);
    EXPECT_EQ(pts.tv_sec, 5000);
    EXPECT_EQ(pts.tv_usec, 156789);
    EXPECT_EQ(SS_CloseStream(handle, nullptr), 0);
    stop_venc(0);
}

// Nothing to read: an idle channel costs one wait of about 10 ms; a missing
// channel returns at once. Every descriptor taken is closed again.
TEST_F(VencStreamTest, IdleOrMissingChannelGivesNothing) {
    unsigned char buf[64];
    start_venc(0, venc_attr(OT_PT_H265, kW, kH, 1536, 30));
    ss_mpi_test::clear_call_log();
    auto t = steady::now();
    EXPECT_EQ(SS_GetVencData(0, buf, sizeof buf), 0);
    auto waited = std::chrono::duration<double, std::milli>(steady::now() - t).count();
    EXPECT_GE(waited, 9.0);
    EXPECT_LT(waited, 200.0);
    stop_venc(0);
    EXPECT_EQ(SS_GetVencData(0, buf, sizeof buf), 0);
    auto fds = log("ss_mpi_venc_get_fd");  // a missing channel gives none
    auto taken = std::count_if(fds.begin(), fds.end(), [](const std::string& l) { return l.find("=0xa0") == l.npos; });
    EXPECT_EQ(static_cast<size_t>(taken), log("ss_mpi_venc_close_fd").size());
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(SS_GetVencData(0, nullptr, 64), 0);
    EXPECT_EQ(SS_GetVencData(0, buf, 0), 0);
}

// A process with many connections and files gets descriptor numbers of
// 1,024 and more: the wait for the encoder's descriptor takes any number
// (a select() set holds only numbers below 1,024).
TEST_F(VencStreamTest, EncoderDescriptorAboveTheSelectSetLimit) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit more = old;
    more.rlim_cur = std::min<rlim_t>(old.rlim_max, 2048);
    if (more.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &more) != 0) GTEST_SKIP() << "no room for 1,100 descriptors";
    std::vector<int> taken;  // every number below 1,030
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken.push_back(fd);
        if (fd >= 1030) break;
    }
    start_venc(0, venc_attr(OT_PT_H264, kW, kH, 1536, 30));
    EXPECT_GE(ss_mpi_venc_get_fd(0), 1024);
    ASSERT_EQ(send_picture(0, src_[0], 1), TD_SUCCESS);
    const clips::bytes frame = read(1 << 20);
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(key_frame(frame, OT_PT_H264));
    stop_venc(0);
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// A failed release loses the frame (logged), and leaves no tail behind.
TEST_F(VencStreamTest, FailedReleaseGivesNothing) {
    start_venc(0, venc_attr(OT_PT_H264, kW, kH, 1536, 30));
    ASSERT_EQ(send_picture(0, src_[0], 1), TD_SUCCESS);
    ot_venc_chn_status st{};
    ASSERT_TRUE(eventually([&] { return ss_mpi_venc_query_status(0, &st) == TD_SUCCESS && st.cur_packs > 0; }));
    fail("ss_mpi_venc_release_stream", OT_ERR_VENC_ILLEGAL_PARAM);
    unsigned char buf[16];
    rtsp_test::StdoutCapture out;
    EXPECT_EQ(SS_GetVencData(0, buf, sizeof buf), 0);
    EXPECT_EQ(rtsp_test::messages(out.text()), std::vector<std::string>{"ss_mpi_venc_release_stream failed!"});
    EXPECT_EQ(SS_GetVencDataLeft(0), 0);
    ss_mpi_test::clear_faults();
    stop_venc(0);
}

TEST_F(VencStreamTest, BufferSizeIsTheEncodersStreamBuffer) {
    EXPECT_EQ(SS_GetVencBufSize(0), 1920 * 1080 * 3 / 4);  // before the first start
    auto& p = get_ai_media_video_info()->venc_param;
    p.width = 640;
    p.height = 512;
    EXPECT_EQ(SS_GetVencBufSize(0), 245760);
    p.width = 1000;
    p.height = 2;
    EXPECT_EQ(SS_GetVencBufSize(0), 1536);  // 1,500 rounded up to 64
}

// The server serves what the encoder makes: ffprobe sees the payload type's
// codec at the channel's size.
TEST_F(VencStreamTest, ServerStreamsTheEncoder) {
    struct Case {
        int32_t payload_type;
        ot_payload_type venc_type;
        const char* codec;
    };
    for (Case c : {Case{96, OT_PT_H264, "h264"}, Case{265, OT_PT_H265, "hevc"}}) {
        start_venc(0, venc_attr(c.venc_type, kW, kH, 1536, 30));
        auto& param = get_ai_media_video_info()->venc_param;
        param.payload_type = c.payload_type;
        param.rtsp_stream_enable = 1;
        ASSERT_EQ(SS_RtspServerStart(), 0);

        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            for (int i = 0; feeding; ++i) {
                send_picture(0, src_[i % src_.size()], static_cast<td_u64>(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
        std::string out;
        if (FILE* p = popen("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height "
                            "-of csv=p=0 rtsp://192.168.144.60/video0 2>&1",
                            "r")) {
            char line[256];
            while (fgets(line, sizeof line, p) != nullptr) out += line;
            pclose(p);
        }
        feeding = false;
        feeder.join();
        EXPECT_EQ(out, std::string(c.codec) + ",320,240\n");
        SS_RtspServerStop();
        stop_venc(0);
    }
}

// Stopping the server while clients play, through the entry point (which
// joins the event thread first) and by deleting a server whose event thread
// still runs: every connection is closed by the server and the stop returns,
// while frames keep coming from the encoder. Each client's connection is
// served by a thread of the server's own, so the stop must not close it from
// another (the race checker watches this).
TEST_F(VencStreamTest, StopWhileClientsPlayClosesEveryConnection) {
    start_venc(0, venc_attr(OT_PT_H264, kW, kH, 1536, 30));
    auto& param = get_ai_media_video_info()->venc_param;
    param.payload_type = 96;
    param.rtsp_stream_enable = 1;

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (int i = 0; feeding; ++i) {
            send_picture(0, src_[i % src_.size()], static_cast<td_u64>(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    RtspServer* own = nullptr;
    struct Road {
        const char* name;
        std::function<void()> start;
        std::function<void()> stop;
    };
    const Road roads[] = {
        {"SS_RtspServerStop", [] { ASSERT_EQ(SS_RtspServerStart(), 0); }, [] { EXPECT_EQ(SS_RtspServerStop(), 0); }},
        {"deleting a running server",
         [&] {
             own = new RtspServer();
             ASSERT_EQ(own->SetRTSPServerPort(554), 0);
             rtsp_stream_callbacks cb;
             cb.open = SS_OpenStream;
             cb.read = SS_VideoReadStream;
             cb.close = SS_CloseStream;
             cb.left = SS_VideoStreamLeft;
             GstRTSPMediaFactory* factory = rtsp_media::factory_new(own->GetUsageEnvironmentObj(), rtsp_src_name,
                                                                    rtsp_codec::h264, 30.0, cb, 1536);
             own->addStream(rtsp_src_name, factory);
             g_object_unref(factory);
             ASSERT_EQ(own->Start(), 0);
         },
         [&] {
             delete own;
             own = nullptr;
         }},
    };
    for (const Road& road : roads) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(road.name) + ", round " + std::to_string(round));
            road.start();
            std::vector<std::unique_ptr<TcpPlayer>> players;
            for (int i = 0; i < 3; ++i) {
                players.push_back(std::make_unique<TcpPlayer>("rtsp://192.168.144.60/video0"));
                EXPECT_EQ(players.back()->play(), "") << "player " << i;
            }
            // The players go on, so that the server is sending to each and
            // reading from each when it stops.
            std::vector<std::thread> readers;
            std::vector<char> closed(players.size(), 0);
            for (size_t i = 0; i < players.size(); ++i) {
                readers.emplace_back([&, i] { closed[i] = players[i]->play_until_closed(); });
            }
            road.stop();
            for (auto& r : readers) r.join();
            for (size_t i = 0; i < players.size(); ++i) EXPECT_TRUE(closed[i]) << "player " << i;
        }
    }
    delete own;
    feeding = false;
    feeder.join();
    stop_venc(0);
}
