// Plate reading: recognition indexes to the plate string, colour and layer
// names through the built-in table.
#include "ai/plate_processes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One decode: the indexes fed in, the string expected in text, and the list expected in info,
// which is a count followed by that many indexes.
struct decode_case {
    std::string name;
    std::vector<int32_t> indexes;  // the rest of the 22 are blanks
    std::string text;
    std::vector<int32_t> chars;
};

TEST(PlateDecode, IndexesToText) {
    std::vector<int32_t> alternating;
    // Alternating 31 and 42 never puts two equal indexes side by side, so none of the 22 collapse
    // and the full length is reached.
    for (int i = 0; i < 22; ++i) alternating.push_back(i % 2 ? 42 : 31);
    std::string alternating_text;
    for (int i = 0; i < 22; ++i) alternating_text += i % 2 ? "0" : "新";
    // In the first case the two leading 3s collapse into one, the blank 0 lets the next 3 count
    // again, and the two 55s collapse, giving 3, 3, 55. In the third case 85, -1 and 100000
    // separate the 3s just as a blank does.
    const std::vector<decode_case> cases = {
        {"blank between repeats keeps both", {3, 3, 0, 3, 55, 55}, "津津D", {3, 3, 55}},
        {"all blank", {}, "", {}},
        {"out of range counts as blank", {3, 85, 3, -1, 3, 100000, 42}, "津津津0", {3, 3, 3, 42}},
        {"table edges", {1, 41, 42, 51, 52, 75, 76, 77}, "京危09AZ险品", {1, 41, 42, 51, 52, 75, 76, 77}},
        {"twenty-two characters", alternating, alternating_text, alternating},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> indexes = c.indexes;
        indexes.resize(PP_PLATE_INDEXES, 0);
        char text[PP_TEXT_LEN];
        // The 'x' bytes and the -7 values show which places the decoder writes; the checks at the
        // end of the loop depend on them.
        std::memset(text, 'x', sizeof text);
        int32_t info[PP_INFO_LEN];
        std::fill(std::begin(info), std::end(info), -7);
        pp_decode_plate(indexes.data(), text, info, 1);
        EXPECT_EQ(std::string(text), c.text);
        ASSERT_EQ(info[0], static_cast<int32_t>(c.chars.size()));
        for (size_t i = 0; i < c.chars.size(); ++i) EXPECT_EQ(info[i + 1], c.chars[i]);
        // Only the plate string and the count are cleared.
        EXPECT_EQ(text[PP_COLOR_OFFSET], 'x');
        EXPECT_EQ(info[PP_INFO_COLOR], -7);
    }
}

TEST(PlateDecode, LoadedKeysStartEmpty) {
    const std::vector<int32_t> indexes(PP_PLATE_INDEXES, 1);
    char text[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};
    // With 0 as the last argument, index 1 in every place still gives an empty string and a count
    // of 0.
    pp_decode_plate(indexes.data(), text, info, 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(info[0], 0);
}

TEST(PlateDecode, ColourAndLayerNames) {
    const char* colours[] = {"黑", "蓝", "绿", "白", "黄"};
    char text[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};
    for (int32_t i = 0; i < 5; ++i) {
        pp_decode_plate_color(i, text, info);
        EXPECT_STREQ(text + PP_COLOR_OFFSET, colours[i]);
        EXPECT_EQ(info[PP_INFO_COLOR], i);
    }
    // An unknown colour gives an empty name, but the index passed in is still stored.
    for (int32_t bad : {-1, 5, 1000}) {
        pp_decode_plate_color(bad, text, info);
        EXPECT_STREQ(text + PP_COLOR_OFFSET, "");
        EXPECT_EQ(info[PP_INFO_COLOR], bad);
    }
    pp_decode_plate_type(0, text, info);
    EXPECT_STREQ(text + PP_LAYER_OFFSET, "单");
    EXPECT_EQ(info[PP_INFO_LAYER], 0);
    pp_decode_plate_type(1, text, info);
    EXPECT_STREQ(text + PP_LAYER_OFFSET, "双");
    EXPECT_EQ(info[PP_INFO_LAYER], 1);
    pp_decode_plate_type(2, text, info);
    EXPECT_STREQ(text + PP_LAYER_OFFSET, "");
    // The fields stay apart: the plate string is untouched.
    EXPECT_EQ(text[0], '\0');
}

}  // namespace
