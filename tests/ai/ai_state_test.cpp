// The target report's wire layout: the record goes to the camera and the
// small links as it stands, so its bytes are the report's bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "ai/ai.h"

namespace {

TEST(AiState, TargetReportIsTenPackedLittleEndianBytes) {
    const ai_detect_info_t r{0x0102, 0x0304, 1280, 720, 255, AI_DETECT_KCF};
    unsigned char bytes[sizeof r];
    std::memcpy(bytes, &r, sizeof r);
    const unsigned char want[10] = {0x02, 0x01, 0x04, 0x03, 0x00, 0x05, 0xD0, 0x02, 0xFF, 0x04};
    ASSERT_EQ(sizeof bytes, sizeof want);
    EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);
}

}  // namespace
