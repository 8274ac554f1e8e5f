// Real video through the whole media graph, driven the way the camera drives
// it: encoding reports (0x83) and encoded frames (0x90) fed to the camera
// link's parser, made at test time with ffmpeg. The feeder takes the frames
// from the stream queue into the decoder, the scaler hands them to the HDMI
// output and the streaming encoder; the screen is read back through the SDK
// stand-in's snapshot and the encoder's packs are decoded with libavcodec.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "media/oculon/ai_media_video.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "platform/mpi/codec_clips.h"
#include "ss_mpi_test.h"
#include "ss_mpi_venc.h"

using namespace link_sdk_test;

namespace {

using namespace std::chrono_literals;

constexpr td_u32 kScreenW = 1920;
constexpr td_u32 kScreenH = 1080;
constexpr td_u8 kBackgroundLuma = 41;  // the blue background colour 0xFF

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Clip {
    ot_payload_type type;
    int w, h;
    std::vector<clips::bytes> units;    // access units, as the camera sends them
    std::vector<clips::nv21> pictures;  // what they decode to
};

class VideoFlow : public LinkSdkTest {
protected:
    void SetUp() override {
        LinkSdkTest::SetUp();
        ss_mpi_test::reset();
        ASSERT_EQ(ai_media_video_init(), 0);
    }
    void TearDown() override {
        ai_media_video_deinit();
        const auto l = ss_mpi_test::leaks();
        EXPECT_EQ(l.vb_blocks_held, 0u);
        EXPECT_EQ(l.vb_pools + l.binds + l.module_objects + l.mappings + l.mmz_blocks, 0u);
        ss_mpi_test::reset();
        sample_comm_vdec_set_lowdelay_en(TD_FALSE);
    }

    Clip make(ot_payload_type type, int w, int h, int frames) {
        Clip c{type, w, h, {}, {}};
        const std::string path = dir_.path("clip" + std::to_string(n_++));
        EXPECT_TRUE(clips::make_clip(type, w, h, frames, frames, path));
        c.units = clips::access_units(clips::read_file(path), type);
        c.pictures = clips::decode(c.units, type);
        EXPECT_EQ(c.units.size(), static_cast<size_t>(frames));
        EXPECT_EQ(c.pictures.size(), static_cast<size_t>(frames));
        return c;
    }

    // The camera's encoding report {valid, codec, width, height}.
    static void report(uint8_t codec, uint16_t w, uint16_t h) {
        feed_camera(frame(0x83, {1, codec, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                 static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)}));
        take_frames(kCameraRing);
        take_frames(kClientRing);
    }

    // Each access unit as one 0x90 frame behind its 6-byte sub-header, once
    // the one before it is on the screen: the decoder refuses a frame when
    // its picture blocks are still held downstream past its send time-out
    // (a loaded machine), and a refused frame spoils the pictures after it.
    static void stream(const Clip& c) {
        const td_u64 shown = ss_mpi_test::vo_frame_count(0, 0);
        for (size_t i = 0; i < c.units.size(); ++i) {
            ASSERT_TRUE(eventually([&] { return ss_mpi_test::vo_frame_count(0, 0) >= shown + i; }))
                << ss_mpi_test::vo_frame_count(0, 0) - shown << " of " << i << " shown";
            Bytes d = {static_cast<uint8_t>(i), 0, 0, 0, 0, 0};
            d.insert(d.end(), c.units[i].begin(), c.units[i].end());
            feed_camera(frame(0x90, d));
        }
        ASSERT_TRUE(eventually([&] { return ss_mpi_test::vo_frame_count(0, 0) >= shown + c.units.size(); }))
            << ss_mpi_test::vo_frame_count(0, 0) - shown << " of " << c.units.size() << " shown";
    }

    // Every frame the streaming encoder holds, each the bytes of its packs.
    static std::vector<clips::bytes> encoded(size_t at_least) {
        std::vector<clips::bytes> out;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            ot_venc_pack packs[64]{};
            ot_venc_stream s{packs, 64, 0};
            if (ss_mpi_venc_get_stream(0, &s, out.size() >= at_least ? 200 : 1000) != TD_SUCCESS) {
                if (out.size() >= at_least) break;
                continue;
            }
            clips::bytes f;
            for (td_u32 i = 0; i < s.pack_cnt; ++i) f.insert(f.end(), packs[i].addr + packs[i].offset, packs[i].addr + packs[i].len);
            out.push_back(std::move(f));
            EXPECT_EQ(ss_mpi_venc_release_stream(0, &s), TD_SUCCESS);
        }
        return out;
    }

    // The screen shows `pic` unchanged at (x, y), the background around it.
    static void expect_on_screen(const clips::nv21& pic, int x, int y) {
        ss_mpi_test::vo_screen screen;
        ASSERT_TRUE(ss_mpi_test::vo_snapshot(0, &screen));
        ASSERT_EQ(screen.width, kScreenW);
        ASSERT_EQ(screen.height, kScreenH);
        clips::nv21 shown{pic.w, pic.h, {}};
        for (int r = 0; r < pic.h; ++r) {
            const td_u8* row = screen.nv21.data() + static_cast<size_t>(y + r) * kScreenW + x;
            shown.data.insert(shown.data.end(), row, row + pic.w);
        }
        const td_u8* chroma = screen.nv21.data() + kScreenW * kScreenH;
        for (int r = 0; r < pic.h / 2; ++r) {
            const td_u8* row = chroma + static_cast<size_t>(y / 2 + r) * kScreenW + x;
            shown.data.insert(shown.data.end(), row, row + pic.w);
        }
        EXPECT_GE(clips::picture_psnr(shown, pic), 35.0) << "picture at (" << x << ", " << y << ")";
        const td_u8* luma = screen.nv21.data();
        auto at = [&](int r, int c) { return luma[static_cast<size_t>(r) * kScreenW + c]; };
        if (y > 0) {
            EXPECT_EQ(at(y - 1, x + pic.w / 2), kBackgroundLuma);
            EXPECT_EQ(at(y + pic.h, x + pic.w / 2), kBackgroundLuma);
        }
        if (x > 0) {
            EXPECT_EQ(at(y + pic.h / 2, x - 1), kBackgroundLuma);
            EXPECT_EQ(at(y + pic.h / 2, x + pic.w), kBackgroundLuma);
        }
    }

    // The encoder's frames decode as `type` at the clip's size and look like
    // the camera's pictures.
    static void expect_encoded(const Clip& c, size_t at_least) {
        const auto frames = encoded(at_least);
        ASSERT_GE(frames.size(), at_least);
        const auto nals = clips::nal_types(frames[0].data(), frames[0].size(), c.type);
        ASSERT_FALSE(nals.empty());
        bool idr = false;
        for (int t : nals) idr = idr || clips::is_idr(t, c.type);
        EXPECT_TRUE(idr) << "the first frame after a (re)start is an IDR of the new codec";
        const auto back = clips::decode(frames, c.type);
        ASSERT_EQ(back.size(), frames.size());
        EXPECT_EQ(back.back().w, c.w);
        EXPECT_EQ(back.back().h, c.h);
        // Rate control starts cautious: the first frames of a fresh encoder are
        // coarse, but still the camera's picture.
        EXPECT_GE(clips::picture_psnr(back.back(), c.pictures.back()), 20.0);
    }

    clips::scratch_dir dir_;
    int n_ = 0;
};

// The camera reports H.264 1280 x 720: the decoder switches, the encoder runs
// at 1280 x 720, and the camera's pictures reach the screen, centred, and the
// encoder.
TEST_F(VideoFlow, H264At720pReachesTheScreenAndTheEncoder) {
    const Clip c = make(OT_PT_H264, 1280, 720, 8);
    report(1, 1280, 720);
    stream(c);
    expect_on_screen(c.pictures.back(), 320, 180);
    expect_encoded(c, 4);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 3u);
}

// The camera changes to H.265: the graph re-plumbs, the encoder's packs now
// decode as H.265 and the picture keeps flowing.
TEST_F(VideoFlow, CodecSwitchChangesWhatTheEncoderMakes) {
    const Clip h264 = make(OT_PT_H264, 1280, 720, 4);
    const Clip h265 = make(OT_PT_H265, 1280, 720, 6);
    report(1, 1280, 720);
    stream(h264);
    encoded(1);  // drain

    report(2, 1280, 720);
    EXPECT_EQ(get_ai_media_video_info()->vdec_attr.type, 265);
    EXPECT_EQ(get_ai_media_video_info()->replumb_pending, 0);
    stream(h265);
    expect_on_screen(h265.pictures.back(), 320, 180);
    expect_encoded(h265, 3);
}

// The encoder size, and so the picture on the screen, follows the camera's
// width: 640 gives 640 x 512 at (640, 284), 1920 gives the full screen.
TEST_F(VideoFlow, PictureIsCentredForEachEncoderSize) {
    const Clip small = make(OT_PT_H265, 640, 512, 3);
    report(2, 640, 512);
    stream(small);
    expect_on_screen(small.pictures.back(), 640, 284);
    expect_encoded(small, 2);

    const Clip full = make(OT_PT_H265, 1920, 1080, 3);
    report(2, 1920, 1080);
    stream(full);
    expect_on_screen(full.pictures.back(), 0, 0);
}

// A codec switch that fails half-way leaves the video down only until the
// next report, which runs the switch again.
TEST_F(VideoFlow, FailedSwitchRecoversOnTheNextReport) {
    const Clip h264 = make(OT_PT_H264, 1280, 720, 4);
    ss_mpi_test::fault f;
    f.call = "ss_mpi_venc_create_chn";
    f.status = OT_ERR_VENC_NO_MEM;
    ss_mpi_test::inject_fault(f);
    report(1, 2560, 1440);  // no size change that would make the encoder again
    EXPECT_EQ(get_ai_media_video_info()->replumb_pending, 1);
    report(1, 1280, 720);
    EXPECT_EQ(get_ai_media_video_info()->replumb_pending, 0);
    stream(h264);
    expect_on_screen(h264.pictures.back(), 320, 180);
    expect_encoded(h264, 2);
}

}  // namespace
