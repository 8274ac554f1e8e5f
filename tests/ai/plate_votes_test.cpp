// Plate votes, plate-number patterns, the key list and the plate package's
// configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/plate_processes.h"
#include "ai_log_capture.h"

namespace fs = std::filesystem;

namespace {

// A reading: plate string and count; the indexes are 1, 2, ... so that
// tests can tell entries apart.
struct reading {
    char text[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};
    // Copies at most PP_PLATE_LEN - 1 bytes, so the plate field keeps a terminator. For example,
    // count 3 with first_index 10 fills info[1..3] with 10, 11 and 12.
    reading(const std::string& plate, int32_t count, int32_t first_index = 1) {
        std::strncpy(text, plate.c_str(), PP_PLATE_LEN - 1);
        info[0] = count;
        for (int i = 0; i < count; ++i) info[1 + i] = first_index + i;
    }
};

// Creates the parent directories first, so the tests can write into package folders that do not
// exist yet.
void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The plate and colour vote maps are reached through free functions, not through an object, so
// every test starts with both cleared.
class PlateVotesTest : public ::testing::Test {
protected:
    void SetUp() override {
        pp_plate_map_clear();
        pp_plate_color_map_clear();
    }
};

}  // namespace

// For BUILT_IN readings, the add call returns 0 and counts the vote only when the count is 7 or 8
// and the string fits a plate pattern. Otherwise it returns -1 and the map stays empty.
TEST_F(PlateVotesTest, PatternsDecideWhichBuiltInReadingsVote) {
    struct {
        const char* plate;
        int32_t count;
        bool votes;
        bool new_energy;
    } cases[] = {
        {"京A12345", 7, true, false},    // conventional
        {"京AD12345", 8, true, true},    // new energy
        {"粤BF1234D", 8, true, true},
        {"沪A1234学", 7, true, false},   // special last character
        {"京A1234", 6, false, false},    // too short
        {"京I12345", 7, false, false},   // no I in second place
        {"A京12345", 7, false, false},
        {"京AD12345", 9, false, true},   // a count other than 7 or 8
        {"京AD1234O", 8, false, false},  // new energy ends with 1-9, D or F
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plate);
        pp_plate_map_clear();
        reading r(c.plate, c.count);
        // The third argument is the reading's colour, which is counted alongside the plate; see
        // the colour checks in the tie test.
        EXPECT_EQ(pp_plate_map_add(r.text, r.info, 1, BUILT_IN), c.votes ? 0 : -1);
        char out[PP_TEXT_LEN]{};
        int32_t info[PP_INFO_LEN]{};
        EXPECT_EQ(pp_plate_map_get(out, info), c.votes ? 0 : -1);
        if (c.votes) {
            EXPECT_STREQ(out, c.plate);
        }
        // pp_is_new_plate looks at the string alone. "京AD12345" still counts as new energy in the
        // case with count 9, which is refused as a vote.
        EXPECT_EQ(pp_is_new_plate(c.plate), c.new_energy);
    }
    // Not UTF-8: no match, no exception.
    EXPECT_FALSE(pp_is_new_plate("\xE4\xBA\xAC" "AD1234\xFF"));
    // Other models vote whatever the reading.
    reading r("XY", 2);
    // Under ON_LINE neither pattern nor count is checked: "XY" with count 2 is accepted.
    EXPECT_EQ(pp_plate_map_add(r.text, r.info, 1, ON_LINE), 0);
}

// a votes twice and b once, so a leads. b's second vote makes a 2-to-2 tie, and "京A12346" wins
// because it sorts later byte by byte.
TEST_F(PlateVotesTest, TheLaterStringWinsATie) {
    reading a("京A12345", 7, 10), b("京A12346", 7, 20);
    ASSERT_EQ(pp_plate_map_add(a.text, a.info, 1, BUILT_IN), 0);
    ASSERT_EQ(pp_plate_map_add(b.text, b.info, 4, BUILT_IN), 0);
    ASSERT_EQ(pp_plate_map_add(a.text, a.info, 1, BUILT_IN), 0);
    char out[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};
    ASSERT_EQ(pp_plate_map_get(out, info), 0);
    EXPECT_STREQ(out, "京A12345");
    EXPECT_EQ(info[0], 7);
    EXPECT_EQ(info[1], 10);
    // The winner's own indexes come back: a started at 10, so its seventh index is 10 + 6 = 16.
    EXPECT_EQ(info[7], 16);

    ASSERT_EQ(pp_plate_map_add(b.text, b.info, 4, BUILT_IN), 0);
    ASSERT_EQ(pp_plate_map_get(out, info), 0);
    EXPECT_STREQ(out, "京A12346");
    EXPECT_EQ(info[1], 20);

    // Colours: 1 twice, 4 twice: the later colour wins.
    int32_t colour = -1;
    ASSERT_EQ(pp_plate_color_map_get(&colour), 0);
    EXPECT_EQ(colour, 4);
    // The add call returns the colour's new vote count, here 2 + 1 = 3, which puts colour 1 ahead.
    EXPECT_EQ(pp_plate_color_map_add(1), 3);
    ASSERT_EQ(pp_plate_color_map_get(&colour), 0);
    EXPECT_EQ(colour, 1);

    pp_plate_map_clear();
    pp_plate_color_map_clear();
    // Once cleared, both getters report -1 because there is nothing to return.
    EXPECT_EQ(pp_plate_map_get(out, info), -1);
    EXPECT_EQ(pp_plate_color_map_get(&colour), -1);
}

// The field keeps at most 99 bytes and never splits a multi-byte character. 150 'x' keep 99. "a"
// followed by 40 three-byte characters keeps 1 + 32 × 3 = 97, since a 33rd character would reach
// 100. Forty three-byte characters keep 33 × 3 = 99. A short plate is kept whole: 3 + 6 = 9.
TEST_F(PlateVotesTest, PlateStringsAreCutOnACharacterBoundary) {
    struct {
        std::string plate;
        std::size_t kept;
    } cases[] = {
        {std::string(150, 'x'), 99},
        {std::string(1, 'a') + [] { std::string s; for (int i = 0; i < 40; ++i) s += "京"; return s; }(), 97},
        {[] { std::string s; for (int i = 0; i < 40; ++i) s += "京"; return s; }(), 99},
        {"京A12345", 9},
    };
    for (const auto& c : cases) {
        char field[PP_TEXT_LEN];
        std::memset(field, 'Z', sizeof field);
        pp_set_plate_string(field, c.plate);
        EXPECT_EQ(std::strlen(field), c.kept);
        EXPECT_EQ(std::string(field), c.plate.substr(0, c.kept));
        EXPECT_EQ(field[PP_PLATE_LEN - 1], '\0');
        EXPECT_EQ(field[PP_PLATE_LEN], 'Z');  // the colour field is not touched
    }
    // A vote of a long key-list reading is stored cut as well.
    reading r("", 0);
    std::string long_plate;
    for (int i = 0; i < 34; ++i) long_plate += "京";  // 102 bytes
    // 34 three-byte characters are 102 bytes, so the first PP_PLATE_LEN bytes of them fill the
    // field with no terminator. ON_LINE is used so that no pattern check refuses the vote.
    std::memcpy(r.text, long_plate.data(), PP_PLATE_LEN);  // fills the field with no terminator
    r.info[0] = 3;
    ASSERT_EQ(pp_plate_map_add(r.text, r.info, 1, ON_LINE), 0);
    char out[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};
    ASSERT_EQ(pp_plate_map_get(out, info), 0);
    // Even without a terminator, the stored vote is cut to 99 bytes, which is 33 whole characters.
    EXPECT_EQ(std::string(out), long_plate.substr(0, 99));
}

// The key list loader splits the file on '\n' and strips a trailing '\r'. An empty line becomes an
// empty key, and a last line with no newline is kept. The finished list has "#" at both ends.
TEST(PlateKeysTest, LinesBecomeKeysInPiecesOf255Bytes) {
    const std::string path = "/tmp/plate_keys.txt";
    std::string three_byte_tail = std::string(254, 'y') + "京";
    // The 300 'x' line is split into 255 + 45 bytes. The 257-byte line cannot be cut at 255
    // without splitting "京", so its first piece stops at the 254 'y'.
    write_file(path, "A\n\n京\r\n" + std::string(300, 'x') + "\n" + three_byte_tail + "\r\nlast");
    ASSERT_EQ(pp_load_ml_keys(path.c_str()), 0);
    const std::vector<std::string> want = {"#", "A", "", "京", std::string(255, 'x'), std::string(45, 'x'),
                                           std::string(254, 'y'), "京", "last", "#"};
    EXPECT_EQ(pp_get_ml_keys(), want);

    ai_test::LogCapture log;
    log.start();
    // A load that fails returns -1, logs the path, and keeps the previous list.
    EXPECT_EQ(pp_load_ml_keys("/tmp/none.txt"), -1);
    const std::string out = log.stop();
    EXPECT_NE(out.find("open geo_code_path file(/tmp/none.txt) failed!"), std::string::npos);
    EXPECT_EQ(pp_get_ml_keys(), want);  // a file that cannot be read leaves the keys in force

    // A key ends at a NUL byte in the plate string: a file holding one (a
    // model or a font named as the key file) is no key list.
    write_file("/tmp/binary_keys.txt", std::string("A\nB\0C\nD\n", 8));
    log.start();
    EXPECT_EQ(pp_load_ml_keys("/tmp/binary_keys.txt"), -1);
    EXPECT_NE(log.stop().find("key file(/tmp/binary_keys.txt) holds a NUL byte"), std::string::npos);
    EXPECT_EQ(pp_get_ml_keys(), want);
}

// pp_get_config returns the stored value, even a JSON null. It returns the default when the key is
// missing or holds an empty string, or when the JSON is not an object.
TEST(PlateConfigTest, GetConfigFallsBackToTheDefault) {
    const nlohmann::json config = {{"a", "x"}, {"b", ""}, {"c", 5}, {"d", nullptr}};
    struct {
        nlohmann::json json;
        const char* key;
        nlohmann::json want;
    } cases[] = {
        {config, "a", "x"},
        {config, "c", 5},
        {config, "d", nullptr},
        {config, "b", "dflt"},
        {config, "missing", "dflt"},
        {nlohmann::json::array({1, 2}), "a", "dflt"},
        {nullptr, "a", "dflt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pp_get_config(c.json, c.key, "dflt"), c.want) << c.key << " in " << c.json.dump();
    }
}

// Each test starts with an empty package directory and an old key list already loaded, so a
// refusal can be seen to leave the old list in place.
class PackageConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(PP_ML_PLATE_DIR);
        fs::create_directories(PP_ML_PLATE_DIR);
        // A key list from an earlier package, to see whether it is replaced.
        write_file("/tmp/old_keys.txt", "old\n");
        ASSERT_EQ(pp_load_ml_keys("/tmp/old_keys.txt"), 0);
    }
    void config(const std::string& json) { write_file(PP_ML_PLATE_CONFIG, json); }
    // Runs the reader; its log goes to log_out.
    int run() {
        ai_test::LogCapture log;
        log.start();
        // The reader writes the resolved font and model paths into these buffers. They start
        // zeroed, so an empty buffer means nothing was written.
        int r = pp_ml_analysis_json_config(font, model);
        log_out = log.stop();
        return r;
    }
    bool logged(const std::string& s) const { return log_out.find(s) != std::string::npos; }
    bool old_keys() const { return pp_get_ml_keys() == std::vector<std::string>{"#", "old", "#"}; }

    char font[PP_PATH_LEN]{};
    char model[PP_PATH_LEN]{};
    std::string log_out;
};

TEST_F(PackageConfigTest, AGoodPackageGivesItsKeysAndPaths) {
    write_file(std::string(PP_ML_PLATE_DIR) + "keys/plate.txt", "A\nB\n");
    config(R"({"key_file": "keys/plate.txt", "fonts_file": "font.ttf", "model_file": "rec.om"})");
    ASSERT_EQ(run(), 0) << log_out;
    // The file names from the config are joined to the package directory.
    EXPECT_STREQ(font, "/run/ai/ml_plate/font.ttf");
    EXPECT_STREQ(model, "/run/ai/ml_plate/rec.om");
    EXPECT_EQ(pp_get_ml_keys(), (std::vector<std::string>{"#", "A", "B", "#"}));
    EXPECT_TRUE(logged("get plate ttf_path from json: /run/ai/ml_plate/font.ttf"));
    EXPECT_TRUE(logged("get plate model_path from json: /run/ai/ml_plate/rec.om"));
}

// The fonts and model entries are refused when they are missing or are not strings. The key entry
// is also refused when it is null or empty. Paths that are absolute or climb out with ".." are
// refused too. JSON that is unparseable, a literal null, or starts with bad bytes is reported as a
// null config.
TEST_F(PackageConfigTest, BadConfigurationsAreRefusedBeforeTheKeysAreRead) {
    write_file(std::string(PP_ML_PLATE_DIR) + "k.txt", "A\n");
    write_file("/tmp/x", "secret\n");
    struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"key_file": "k.txt", "model_file": "m"})", "fonts_file is null"},
        {R"({"key_file": "k.txt", "fonts_file": {}, "model_file": "m"})", "fonts_file is null"},
        {R"({"key_file": "k.txt", "fonts_file": "f", "model_file": []})", "model_file is null"},
        {R"({"key_file": null, "fonts_file": "f", "model_file": "m"})", "key_file is null"},
        {R"({"key_file": "", "fonts_file": "f", "model_file": "m"})", "key_file is null"},
        {R"({"key_file": "../x", "fonts_file": "f", "model_file": "m"})", "(../x) is not inside the package"},
        {R"({"key_file": "k.txt", "fonts_file": "/etc/x", "model_file": "m"})", "(/etc/x) is not inside"},
        {R"({"key_file": "k.txt", "fonts_file": "f", "model_file": "a/../../x"})", "(a/../../x) is not inside"},
        {"null", "config json is null"},
        {R"({"key_file": "k.txt", "fonts_file": )", "config json is null"},
        {"\xFF\xFE{}", "config json is null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        config(c.json);
        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(logged(c.message)) << log_out;
        EXPECT_TRUE(old_keys());
    }
    // Without a config file the reader fails with the file's full path in the log.
    fs::remove(PP_ML_PLATE_CONFIG);
    EXPECT_EQ(run(), -1);
    EXPECT_TRUE(logged("config file(/run/ai/ml_plate/config.json) load fail"));
}

TEST_F(PackageConfigTest, AMissingKeyFileGivesTheLoadersStatus) {
    config(R"({"key_file": "none.txt", "fonts_file": "f", "model_file": "m"})");
    EXPECT_EQ(run(), -1);
    EXPECT_TRUE(logged("pp_load_ml_keys[/run/ai/ml_plate/none.txt] is error:-1"));
    EXPECT_TRUE(old_keys());
    // The font buffer stays empty, so when the key file cannot be loaded, at least the font path
    // is not written; the old key list is kept as well.
    EXPECT_STREQ(font, "");
}
