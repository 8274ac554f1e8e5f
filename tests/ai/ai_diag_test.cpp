// The bench diagnostics: the elapsed-time print and the one-shot frame dump
// (the sixth call writes, no other does).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ai_diag.h"
#include "ai_log_capture.h"

namespace {

namespace fs = std::filesystem;

TEST(AiDiag, ElapsedTimeIsPrintedAndReturnedInMilliseconds) {
    ::testing::internal::CaptureStdout();
    // From 1 s 500000 µs to 3 s 250000 µs is 1.75 s, so 1750 ms is both returned and printed.
    const float ms = ad_timeval_to_flaot(1, 500000, 3, 250000, "step");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(ms, 1750.0f);
    EXPECT_EQ(out, "[step]: times: 1750.000 ms\r\n");

    // The two marks are taken back to back, so the elapsed time is not known: only its sign and
    // the print's prefix are checked.
    ad_get_t1();
    ad_get_t2();
    ::testing::internal::CaptureStdout();
    const float marks = ad_printT("marks");
    const std::string marks_out = ::testing::internal::GetCapturedStdout();
    EXPECT_GE(marks, 0.0f);
    EXPECT_EQ(marks_out.rfind("[marks]: times: ", 0), 0u);
}

TEST(AiDiag, OnlyTheSixthFrameIsDumped) {
    const fs::path dir = "/tmp/ai_diag_test";
    fs::remove_all(dir);
    fs::create_directories(dir / "dump");
    const fs::path old_cwd = fs::current_path();
    // The dump goes to a relative ./dump path, so the working directory moves into the scratch
    // tree and is restored at the end.
    fs::current_path(dir);

    const td_u32 w = 8;
    const td_u32 h = 4;
    std::vector<unsigned char> pixels(w * h * 3 / 2);
    // A varied byte pattern lets the dumped file be compared byte for byte with the frame.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
    ot_video_frame_info frame{};
    frame.video_frame.width = w;
    frame.video_frame.height = h;
    frame.video_frame.virt_addr[0] = pixels.data();

    // The first five calls write nothing.
    for (int call = 1; call <= 5; ++call) {
        dump_video_frame_data(&frame, "early");
        EXPECT_FALSE(fs::exists("dump/early.yvu420sp")) << call;
    }
    ai_test::LogCapture log;
    log.start();
    // The sixth call writes the whole 8 x 4 NV21 frame: 8 * 4 * 3 / 2 = 48 bytes.
    dump_video_frame_data(&frame, "sixth");
    const std::string out = log.stop();
    EXPECT_NE(out.find("write image to ./dump/sixth.yvu420sp size: 48 Byte"), std::string::npos) << out;
    std::ifstream in("dump/sixth.yvu420sp", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), std::string(pixels.begin(), pixels.end()));

    // After the sixth call, later frames are not dumped again.
    dump_video_frame_data(&frame, "later");
    EXPECT_FALSE(fs::exists("dump/later.yvu420sp"));

    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

}  // namespace
