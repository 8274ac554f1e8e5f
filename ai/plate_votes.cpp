// Votes over plate readings and the plate-number patterns (see plate_votes.h).
#include "ai/plate_votes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/plate_processes.h"

namespace {

// Plate vote entry: hits, character count, the character indexes, zeros.
constexpr std::size_t kVoteLen = 24;

// Keyed by plate string, each value a kVoteLen vector: [0] the hit count, [1] the character count,
// [2] onward that many indexes, the rest zero; std::map keeps the keys in ascending byte order,
// which pp_plate_map_get's tie rule depends on.
std::map<std::string, std::vector<int32_t>> g_plate_votes;
std::map<int32_t, int32_t> g_colour_votes;

// Plate-number patterns, as wide-character ECMAScript expressions.
const std::wregex g_conventional_plate(
    L"^[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领A-Z]{1}[ABCDEFGHJKLMNPQRSTUVWXY]{1}"
    L"[ABCDEFGHJKLNMxPQRSTUVWXYZ 0-9]{4}[ABCDEFGHJKLNMxPQRSTUVWXYZ 0-9挂学警港澳]{1}$");
const std::wregex g_new_energy_plate(
    L"^[京津晋冀蒙辽吉黑沪苏浙皖闽赣鲁豫鄂湘粤桂琼渝川贵云藏陕甘青宁新]{1}[ABCDEFGHJKLMNPQRSTUVWXY]{1}[1-9DF]{1}"
    L"[1-9ABCDEFGHJKLMNPQRSTUVWXYZ]{4}[1-9DF]$");

// A UTF-8 continuation byte has 10 as its top two bits: 0xA4 & 0xC0 == 0x80 passes, 0xE4 does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-8 to a wide string; false for malformed input.
bool to_wide(std::string_view s, std::wstring* out) {
    out->clear();
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The sequence length comes from the lead byte: below 0x80 one byte, 110xxxxx two,
        // 1110xxxx three, 11110xxx four; e.g. 0xE4 >> 4 == 0xE gives 3. A stray continuation byte
        // or a lead byte from 0xF8 up gives 0 and fails.
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // Keeps the payload bits of the lead byte: for len 3 the mask is 0x7F >> 3 == 0x0F, its
        // low four bits.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if (!is_continuation(cc)) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out->push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return true;
}

bool matches(const char* text, const std::wregex& pattern) {
    std::wstring w;
    // Null text fails before conversion, and regex_match needs the whole string to fit the
    // pattern, not a part of it.
    return text != nullptr && to_wide(text, &w) && std::regex_match(w, pattern);
}

// The plate string of a text, bounded by its field.
std::string plate_string(const char* text) {
    // The length is bounded at PP_PLATE_LEN - 1 so that text without a terminator is never read
    // past that many bytes, and the result is then shortened further to whatever length
    // pp_utf8_cut returns for the same limit.
    std::string_view s(text, strnlen(text, PP_PLATE_LEN - 1));
    return std::string(s.substr(0, pp_utf8_cut(s, PP_PLATE_LEN - 1)));
}

}  // namespace

bool pp_is_new_plate(const char* text) { return matches(text, g_new_energy_plate); }

int pp_plate_map_add(const char* text, const int32_t* info, int32_t colour, model_manage_load_type_e load_type) {
    const int32_t count = info[0];
    // A count outside 0..PP_PLATE_INDEXES is refused before any vote, colour included.
    if (count < 0 || count > PP_PLATE_INDEXES) return -1;
    const std::string plate = plate_string(text);
    // Only BUILT_IN models get the length and pattern checks; any other load type lets any plate
    // string vote.
    if (load_type == BUILT_IN) {
        if (count != 7 && count != 8) return -1;
        if (!matches(plate.c_str(), g_conventional_plate) && !matches(plate.c_str(), g_new_energy_plate)) return -1;
    }
    // The colour vote is cast before the plate lookup, so a repeated plate still adds a colour
    // vote.
    pp_plate_color_map_add(colour);
    auto it = g_plate_votes.find(plate);
    if (it != g_plate_votes.end()) {
        // A repeat only adds a hit; the stored count and indexes stay those of the plate's first
        // reading.
        it->second[0] += 1;
        return 0;
    }
    std::vector<int32_t> entry(kVoteLen, 0);
    entry[0] = 1;
    entry[1] = count;
    // Copies info[1] through info[count] behind the two header slots.
    std::copy(info + 1, info + 1 + count, entry.begin() + 2);
    g_plate_votes.emplace(plate, std::move(entry));
    return 0;
}

int pp_plate_map_get(char* text, int32_t* info) {
    // On -1, text and info are left untouched.
    if (g_plate_votes.empty()) return -1;
    auto best = g_plate_votes.begin();
    for (auto it = g_plate_votes.begin(); it != g_plate_votes.end(); ++it) {
        if (it->second[0] >= best->second[0]) best = it;
    }
    pp_set_plate_string(text, best->first);
    const auto& entry = best->second;
    info[0] = entry[1];
    std::copy(entry.begin() + 2, entry.begin() + 2 + entry[1], info + 1);
    return 0;
}

// operator[] first inserts the colour at 0, so a colour's first vote returns 1.
int pp_plate_color_map_add(int32_t colour) { return ++g_colour_votes[colour]; }

int pp_plate_color_map_get(int32_t* out) {
    if (g_colour_votes.empty()) return -1;
    auto best = g_colour_votes.begin();
    for (auto it = g_colour_votes.begin(); it != g_colour_votes.end(); ++it) {
        if (it->second >= best->second) best = it;
    }
    *out = best->first;
    return 0;
}

// The two maps are cleared separately: clearing the plates leaves the colour votes in place.
void pp_plate_map_clear(void) { g_plate_votes.clear(); }

void pp_plate_color_map_clear(void) { g_colour_votes.clear(); }
