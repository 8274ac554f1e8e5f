// INI dictionary and parser: line forms, comments and their owners, the
// written layout, the bounds of a line, typed lookups and section queries.
#include "misc/config_ini/iniparser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "misc/config_ini/test_util.h"

namespace {

using ini_test::kv_line;
using ini_test::read_file;
using ini_test::section_line;
using ini_test::TempDir;
using ini_test::write_file;

const std::string kDataDir = std::string(OCULON_SOURCE_DIR) + "/tests/misc/config_ini/data/";

// Loads text written to a file of the temporary directory.
iniparser_dict_ptr load_text(const TempDir& dir, const std::string& text, const std::string& name = "t.ini") {
    write_file(dir.file(name), text);
    return iniparser_dict_ptr(iniparser_load(dir.file(name).c_str()));
}

// "[S]" with the one key k holding value.
iniparser_dict_ptr load_value(const TempDir& dir, const char* value) {
    return load_text(dir, std::string("[S]\nk = ") + value + "\n");
}

std::string dump(const dictionary* d) {
    std::string text;
    EXPECT_EQ(iniparser_dump_ini_text(d, &text), 0);
    return text;
}

// Texts of the comments of one kind, in slot order.
std::vector<std::string> comments_of_kind(const dictionary* d, uint8_t kind) {
    std::vector<std::string> out;
    for (size_t i = 0; i < d->ctype.size(); ++i) {
        if (d->ctype[i] == kind) out.push_back(d->comment[i] ? *d->comment[i] : std::string());
    }
    return out;
}

TEST(IniParserGolden, EveryConstructWrittenBackExactly) {
    TempDir dir;
    const std::string input = kDataDir + "golden_input.ini";
    testing::internal::CaptureStderr();
    iniparser_dict_ptr d(iniparser_load(input.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    // The 9,000-character line is line 18: reported, skipped, the next line read.
    EXPECT_NE(err.find("iniparser: input line too long in " + input + " (18):long = xxxx"), std::string::npos)
        << err.substr(0, 200);

    EXPECT_STREQ(iniparser_getstring(d.get(), "AI_NET_CFG:ip", nullptr), "1.2.3.4");
    EXPECT_STREQ(iniparser_getstring(d.get(), "AI_NET_CFG:gateway", nullptr), "192.168.1.1;x");
    EXPECT_STREQ(iniparser_getstring(d.get(), ":pre_key", nullptr), "before");
    EXPECT_STREQ(iniparser_getstring(d.get(), "Quotes:after_long", nullptr), "1");
    EXPECT_STREQ(iniparser_getstring(d.get(), "Quotes:joined", nullptr), "first part");
    EXPECT_STREQ(iniparser_getstring(d.get(), "Last:IP", nullptr), "upper");
    EXPECT_STREQ(iniparser_getstring(d.get(), "Last:ip", nullptr), "lower");
    EXPECT_EQ(iniparser_find_entry(d.get(), "Quotes:long"), 0);

    const std::string first = dump(d.get());
    EXPECT_EQ(first, read_file(kDataDir + "golden_expected.ini"));

    // Written, loaded and written again: the same bytes.
    iniparser_dict_ptr again = load_text(dir, first);
    ASSERT_TRUE(again);
    EXPECT_EQ(dump(again.get()), first);

    // The FILE* writer gives the same text.
    const std::string out = dir.file("out.ini");
    FILE* f = std::fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(iniparser_dump_ini(d.get(), f), 0);
    std::fclose(f);
    EXPECT_EQ(read_file(out), first);
}

struct KeyLineCase {
    const char* line;
    const char* key;
    const char* value;
    const char* note;  // trailing note, "" for none
};

TEST(IniParserKeyLines, FormsTable) {
    const KeyLineCase cases[] = {
        {"k = \"a;b\" ;c", "k", "a;b", ";c"},
        {"k = \"a;b\"", "k", "a;b", ""},
        {"k = \"open", "k", "open", ""},
        {"k = \"a\"b", "k", "a", "b"},
        {"k = 'x' ;c", "k", "x", ";c"},
        {"k = 'x", "k", "x", ""},
        {"k = 'say \"hi\"'", "k", "say \"hi\"", ""},
        {"k = v ;c", "k", "v", ";c"},
        {"k = v;", "k", "v", ";"},
        {"k = v", "k", "v", ""},
        {"k = ;c", "k", "", ";c"},
        {"k =", "k", "", ""},
        {"k", "k", "", ""},
        {"hello world", "hello world", "", ""},
        {"k=v", "k", "v", ""},
        {"k = a=b", "k", "a=b", ""},
        {"k = \"\"", "k", "", ""},
        {"k = ''", "k", "", ""},
        {"k = \"  padded  \"", "k", "padded", ""},
        {"  k  =   v  ", "k", "v", ""},
        {"k = v # not a note", "k", "v # not a note", ""},
        {"[] = v", "[]", "v", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        iniparser_dict_ptr d = load_text(dir, std::string("[S]\n") + c.line + "\n");
        ASSERT_TRUE(d);
        const std::string name = std::string("S:") + c.key;
        ASSERT_EQ(iniparser_find_entry(d.get(), name.c_str()), 1);
        EXPECT_STREQ(iniparser_getstring(d.get(), name.c_str(), nullptr), c.value);
        const auto notes = comments_of_kind(d.get(), INI_COMMENT_TRAILING);
        if (c.note[0] == '\0') {
            EXPECT_TRUE(notes.empty());
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0], c.note);
            EXPECT_EQ(d->chash[0], dictionary_hash(name.c_str()));
        }
    }
}

TEST(IniParserLines, CommentsAndTheirOwners) {
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir,
                                     ";head\n"
                                     "[S] note\n"
                                     "#after header\n"
                                     "k = v\n"
                                     "\t# indented\n"
                                     "= gone\n"
                                     "   \n");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->cn, 6);
    const struct {
        uint8_t kind;
        const char* text;  // nullptr: no text kept
        uint32_t owner;
    } want[] = {
        {INI_COMMENT_LINE, ";head", INI_HEAD_HASH},
        {INI_COMMENT_TRAILING, "note", dictionary_hash("S")},
        {INI_COMMENT_LINE, "#after header", dictionary_hash("S")},
        {INI_COMMENT_INDENTED, "# indented", dictionary_hash("S:k")},
        {INI_COMMENT_BLANK, nullptr, dictionary_hash("S:k")},
        {INI_COMMENT_BLANK, nullptr, dictionary_hash("S:k")},
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d->ctype[i], want[i].kind);
        EXPECT_EQ(d->chash[i], want[i].owner);
        if (want[i].text) {
            ASSERT_TRUE(d->comment[i]);
            EXPECT_EQ(*d->comment[i], want[i].text);
        } else {
            EXPECT_FALSE(d->comment[i]);
        }
    }
    // "= gone" and the blank line come back as CRLF lines; the indented
    // comment after 50 blanks.
    EXPECT_EQ(dump(d.get()), ";head\n" + section_line("S", "note") + "#after header\n" + kv_line("k", "v") +
                                 std::string(50, ' ') + "# indented\n\r\n\r\n");
}

TEST(IniParserLines, NoteOfARepeatedNameStaysANote) {
    // The second [S] line's note follows a blank line of S: it is written
    // onto the last line before the blank line, never onto the blank line,
    // where it would read back as a key of its own.
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, "[S]\n\r\n[S] ip = 9.9.9.9\nk = 1\n\r\nk = 2 ;two\n");
    ASSERT_TRUE(d);
    const std::string text = dump(d.get());
    EXPECT_EQ(text, section_line("S", "ip = 9.9.9.9") + "\r\n" + kv_line("k", "2", ";two") + "\r\n");
    iniparser_dict_ptr again = load_text(dir, text);
    ASSERT_TRUE(again);
    EXPECT_EQ(iniparser_find_entry(again.get(), "S:ip"), 0);
    EXPECT_EQ(dump(again.get()), text);
}

TEST(IniParserLines, CommentsFollowTheirOwnerNotOnlyItsHash) {
    // Two section names with the same hash: each keeps its own comments.
    const std::string other = "#\"h\xff\xff\xff\xff" "4";
    ASSERT_EQ(dictionary_hash("@"), dictionary_hash(other.c_str()));
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, "[@]\n;at\n[" + other + "]\n");
    ASSERT_TRUE(d);
    const std::string text = dump(d.get());
    EXPECT_EQ(text, section_line("@") + ";at\n" + section_line(other));
    iniparser_dict_ptr again = load_text(dir, text);
    ASSERT_TRUE(again);
    EXPECT_EQ(dump(again.get()), text);
}

TEST(IniParserLines, LineLengthBound) {
    TempDir dir;
    // 8,190 characters and the newline fit; 8,191 and the newline do not.
    const std::string fits = "a = " + std::string(8186, 'v');
    const std::string over = "b = " + std::string(8187, 'v');
    testing::internal::CaptureStderr();
    iniparser_dict_ptr d = load_text(dir, "[S]\n" + fits + "\n" + over + "\nc = 1\n");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(iniparser_getstring(d.get(), "S:a", "")).size(), 8186u);
    EXPECT_EQ(iniparser_find_entry(d.get(), "S:b"), 0);
    EXPECT_STREQ(iniparser_getstring(d.get(), "S:c", nullptr), "1");
    EXPECT_NE(err.find("(3):"), std::string::npos) << err.substr(0, 200);

    // A last line without newline is whole.
    d = load_text(dir, "[S]\n" + fits + "x");
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(iniparser_getstring(d.get(), "S:a", "")).size(), 8187u);
}

TEST(IniParserLines, ContinuationStaysWithinTheLineBound) {
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, "[S]\nk = one \\\ntwo \\\r\nthree\nafter = 1\n");
    ASSERT_TRUE(d);
    EXPECT_STREQ(iniparser_getstring(d.get(), "S:k", nullptr), "one two three");
    EXPECT_STREQ(iniparser_getstring(d.get(), "S:after", nullptr), "1");

    // Two pieces that each fit but together pass 8,191 characters: the joined
    // line is reported with the line where it overflowed and dropped; the
    // next line is read normally.
    const std::string piece(5000, 'x');
    testing::internal::CaptureStderr();
    d = load_text(dir, "[S]\nk = " + piece + "\\\n" + piece + "\nnext = 2\n");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_find_entry(d.get(), "S:k"), 0);
    EXPECT_STREQ(iniparser_getstring(d.get(), "S:next", nullptr), "2");
    EXPECT_NE(err.find("(3):"), std::string::npos);

    // Joined within the bound, and backslashes ending the last line.
    d = load_text(dir, "[S]\nk = " + std::string(4000, 'a') + "\\\n" + std::string(4000, 'b') + "\nz = end\\\\");
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(iniparser_getstring(d.get(), "S:k", "")), std::string(4000, 'a') + std::string(4000, 'b'));
    EXPECT_STREQ(iniparser_getstring(d.get(), "S:z", nullptr), "end");
}

TEST(IniParserLines, CarriageReturnsAroundAFinalBackslash) {
    // A last line ending in backslashes with nothing left to join loses its
    // backslashes and then its line end too, so no note or comment ends in
    // CR; what is written reads back to the same text.
    TempDir dir;
    const struct {
        std::string text;
        std::vector<std::string> comments;  // every comment text, in slot order
    } cases[] = {
        {"[;\n;\r\\", {";"}},
        {"[S]\na = 1\n[S] ;x\\\r\\", {";x"}},
        {"[S]\n;c\r\r\\\\", {";c"}},
        {"[S]\nk = 1 ;n\\\r\n\\", {";n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        iniparser_dict_ptr d = load_text(dir, c.text);
        ASSERT_TRUE(d);
        std::vector<std::string> got;
        for (size_t i = 0; i < d->ctype.size(); ++i) {
            if (d->ctype[i] != INI_COMMENT_FREE && d->comment[i]) got.push_back(*d->comment[i]);
        }
        EXPECT_EQ(got, c.comments);
        const std::string text = dump(d.get());
        iniparser_dict_ptr again = load_text(dir, text);
        ASSERT_TRUE(again);
        EXPECT_EQ(dump(again.get()), text);
        EXPECT_EQ(iniparser_getnsec(again.get()), iniparser_getnsec(d.get()));
        for (const auto& k : d->key) {
            if (k) {
                EXPECT_EQ(iniparser_find_entry(again.get(), k->c_str()), 1) << *k;
            }
        }
    }
}

TEST(IniParserWrite, CarriageReturnBreaksACommentOrNote) {
    // CR inside a comment or note counts as a line break, and a backslash
    // before CR LF as a join: neither is written.
    TempDir dir;
    const std::string texts[] = {"[S]\n;a\rb\n", "[S] ;a\rb\nk = 1\n", "[S]\nk = 1 ;a\r;b\n"};
    for (const auto& t : texts) {
        SCOPED_TRACE(testing::PrintToString(t));
        iniparser_dict_ptr d = load_text(dir, t);
        ASSERT_TRUE(d);
        std::string text = "untouched";
        EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), -1);
        EXPECT_EQ(text, "untouched");
    }
    // A note whose written line would end in a backslash before CR LF: set
    // by hand, since the loader never keeps one.
    iniparser_dict_ptr d = load_text(dir, "[S] ;x\nk = 1\n");
    ASSERT_TRUE(d);
    for (size_t i = 0; i < d->ctype.size(); ++i) {
        if (d->ctype[i] == INI_COMMENT_TRAILING) d->comment[i] = std::string(";x\\\r");
    }
    std::string text;
    EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), -1);
}

TEST(IniParserLines, TextEndsAtNul) {
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, std::string("[S]\na = 1\n\0b = 2\n", 16));
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_find_entry(d.get(), "S:a"), 1);
    EXPECT_EQ(iniparser_find_entry(d.get(), "S:b"), 0);
}

TEST(IniParserLoad, MissingFile) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(iniparser_load("/tmp/ini_test_missing_dir/none.ini"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "iniparser: cannot open /tmp/ini_test_missing_dir/none.ini\n");
}

TEST(IniParserWrite, SectionHeaderLayout) {
    const std::string n47(47, 'a'), n48(48, 'b'), n60(60, 'c');
    iniparser_dict_ptr d(dictionary_new(0));
    ASSERT_TRUE(d);
    for (const auto* name : {&n47, &n48, &n60}) {
        ASSERT_EQ(iniparser_set(d.get(), name->c_str(), nullptr), 0);
        ASSERT_EQ(iniparser_set(d.get(), (*name + ":k").c_str(), "v"), 0);
    }
    const std::string text = dump(d.get());
    // Up to 47 characters: 50 columns with the newline. Longer names keep
    // their newline right behind the bracket.
    EXPECT_EQ(text, "[" + n47 + "]\n" + kv_line("k", "v") + "[" + n48 + "]\n" + kv_line("k", "v") + "[" + n60 +
                        "]\n" + kv_line("k", "v"));
    TempDir dir;
    iniparser_dict_ptr again = load_text(dir, text);
    ASSERT_TRUE(again);
    EXPECT_EQ(iniparser_getnsec(again.get()), 3);
    EXPECT_STREQ(iniparser_getstring(again.get(), (n60 + ":k").c_str(), nullptr), "v");
}

TEST(IniParserWrite, RefusesWhatWouldNotReadBack) {
    TempDir dir;
    const char* bad_values[] = {"a\"b", "a\rb", "a\nb", "1\n[Other]"};
    for (const char* v : bad_values) {
        SCOPED_TRACE(v);
        iniparser_dict_ptr d = load_text(dir, "[S]\nk = 1\n");
        ASSERT_TRUE(d);
        ASSERT_EQ(iniparser_set(d.get(), "S:k", v), 0);
        std::string text = "untouched";
        EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), -1);
        EXPECT_EQ(text, "untouched");
        const std::string out = dir.file("out.ini");
        FILE* f = std::fopen(out.c_str(), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(iniparser_dump_ini(d.get(), f), -1);
        std::fclose(f);
        EXPECT_EQ(read_file(out), "");
    }
    // A value loaded from single quotes that holds a double quote.
    iniparser_dict_ptr d = load_text(dir, "[S]\nk = 'a\"b'\n");
    ASSERT_TRUE(d);
    std::string text;
    EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), -1);
    // A value that loads but whose written line would be too long to load.
    d = load_text(dir, "[S]\nk = " + std::string(8180, 'v') + "\n");
    ASSERT_TRUE(d);
    ASSERT_EQ(std::string(iniparser_getstring(d.get(), "S:k", "")).size(), 8180u);
    EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), -1);
    // A lone "[" is a key whose written line would read back as a section.
    d = load_text(dir, "[S]\n[\n");
    ASSERT_TRUE(d);
    ASSERT_EQ(iniparser_find_entry(d.get(), "S:["), 1);
    EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), -1);
    // Keys before the first section are not written, so they do not count.
    d = load_text(dir, "pre = 'a\"b'\n[S]\nk = 1\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_dump_ini_text(d.get(), &text), 0);
    EXPECT_EQ(text, section_line("S") + kv_line("k", "1"));
}

TEST(IniParserWrite, FileWithoutSections) {
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, ";top\na = 1 ;one\nb\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_getnsec(d.get()), 0);
    EXPECT_STREQ(iniparser_getstring(d.get(), ":a", nullptr), "1");
    // Each key once under its full name, with its notes.
    EXPECT_EQ(dump(d.get()), ";top\n" + kv_line(":a", "1", ";one") + kv_line(":b", ""));
}

TEST(IniParserWrite, SectionAndEntriesByFILE) {
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, "[A]\nx = 1\n[B] ;b\ny = 2\n");
    ASSERT_TRUE(d);
    const std::string out = dir.file("sec.ini");
    FILE* f = std::fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(iniparser_dumpsection_ini(d.get(), "B", f), 0);
    EXPECT_EQ(iniparser_dumpsection_ini(d.get(), "C", f), -1);
    std::fclose(f);
    EXPECT_EQ(read_file(out), section_line("B", ";b") + kv_line("y", "2"));
}

// Loads each value as S:k and compares what `get` makes of it.
template <typename Get>
void expect_values(const std::vector<std::pair<const char*, int>>& cases, Get get) {
    TempDir dir;
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value);
        iniparser_dict_ptr d = load_value(dir, value);
        ASSERT_TRUE(d);
        EXPECT_EQ(get(d.get()), want);
    }
}

TEST(IniParserLookups, GetInt) {
    expect_values({{"10", 10}, {"010", 8}, {"0x10", 16}, {"0X1f", 31}, {"-5", -5}, {" 7", 7}, {"12abc", 12}, {"abc", 0}},
                  [](const dictionary* d) { return iniparser_getint(d, "S:k", -1); });
    TempDir dir;
    iniparser_dict_ptr d = load_value(dir, "2.5");
    EXPECT_EQ(iniparser_getint(d.get(), "S:missing", -9999), -9999);
    EXPECT_EQ(iniparser_getint(d.get(), "S", -7), -7);  // a section has no value
    EXPECT_EQ(iniparser_getint(nullptr, "S:k", 3), 3);
    EXPECT_DOUBLE_EQ(iniparser_getdouble(d.get(), "S:k", 0.0), 2.5);
    EXPECT_DOUBLE_EQ(iniparser_getdouble(d.get(), "S:none", -9999.99), -9999.99);
}

TEST(IniParserLookups, GetBoolean) {
    expect_values({{"y", 1}, {"Yes", 1}, {"t", 1}, {"True", 1}, {"1", 1}, {"n", 0}, {"No", 0}, {"f", 0}, {"FALSE", 0},
                   {"0", 0}, {"maybe", -1}, {"", -1}, {"2", -1}},
                  [](const dictionary* d) { return iniparser_getboolean(d, "S:k", -1); });
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, "[S]\n");
    EXPECT_EQ(iniparser_getboolean(d.get(), "S:k", 5), 5);
}

TEST(IniParserLookups, SectionQueries) {
    TempDir dir;
    iniparser_dict_ptr d = load_text(dir, "[A]\nx = 1\ny = 2\n[B]\n[C]\nz = 3\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_getnsec(d.get()), 3);
    EXPECT_STREQ(iniparser_getsecname(d.get(), 0), "A");
    EXPECT_STREQ(iniparser_getsecname(d.get(), 2), "C");
    EXPECT_EQ(iniparser_getsecname(d.get(), 3), nullptr);
    EXPECT_EQ(iniparser_getsecname(d.get(), -1), nullptr);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "A"), 2);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "B"), 0);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "Z"), 0);
    const char* keys[2] = {nullptr, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(iniparser_getseckeys(d.get(), "A", keys), keys);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "keys[0]:A:x\nkeys[1]:A:y\n");
    EXPECT_STREQ(keys[0], "A:x");
    EXPECT_STREQ(keys[1], "A:y");
    EXPECT_EQ(iniparser_getnsec(nullptr), -1);
}

TEST(Dictionary, HashVectors) {
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash(""), 0u);
    EXPECT_EQ(dictionary_hash(nullptr), 0u);
    EXPECT_EQ(dictionary_hash("AI_NET_CFG"), 0x3f87e6d6u);
    EXPECT_EQ(dictionary_hash("AI_NET_CFG:ip"), 0x8b8297b9u);
    EXPECT_EQ(dictionary_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
}

TEST(Dictionary, GrowsAndKeepsSlotOrder) {
    iniparser_dict_ptr d(dictionary_new(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, 128);
    ASSERT_EQ(dictionary_set(d.get(), "S", nullptr), 0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(dictionary_set(d.get(), ("S:k" + std::to_string(i)).c_str(), std::to_string(i).c_str()), 0);
    }
    EXPECT_EQ(d->n, 301);
    EXPECT_EQ(d->size, 512);
    EXPECT_STREQ(dictionary_get(d.get(), "S:k299", nullptr), "299");
    EXPECT_EQ(dictionary_get(d.get(), "S", "def"), nullptr);  // found, no value
    EXPECT_STREQ(dictionary_get(d.get(), "S:none", "def"), "def");

    // A freed slot is taken again only after the slots from the count on.
    iniparser_dict_ptr e(dictionary_new(0));
    for (const char* k : {"S", "S:a", "S:b", "S:c"}) dictionary_set(e.get(), k, k[0] == 'S' && k[1] ? "1" : nullptr);
    dictionary_unset(e.get(), "S:b");
    EXPECT_EQ(e->n, 3);
    dictionary_set(e.get(), "S:d", "1");
    dictionary_set(e.get(), "S:a", "2");  // replaced in place
    EXPECT_EQ(dump(e.get()), section_line("S") + kv_line("a", "2") + kv_line("c", "1") + kv_line("d", "1"));
}

TEST(Dictionary, DiagnosticDumps) {
    TempDir dir;
    const std::string out = dir.file("dump.txt");
    iniparser_dict_ptr d(dictionary_new(0));
    FILE* f = std::fopen(out.c_str(), "w");
    dictionary_dump(d.get(), f);
    dictionary_set(d.get(), "S", nullptr);
    dictionary_set(d.get(), "S:k", "v");
    dictionary_dump(d.get(), f);
    iniparser_dump(d.get(), f);
    std::fclose(f);
    EXPECT_EQ(read_file(out), "empty dictionary\n                   S\t[UNDEF]\n                 S:k\t[v]\n"
                              "[S]=UNDEF\n[S:k]=[v]\n");
}

}  // namespace
