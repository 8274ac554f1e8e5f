// Decoding of a plate reading into the plate result text and info, and the
// plate string field (see plate_processes.h).
#include "ai/plate_processes.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx, so it never starts a character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

const char* const pp_plate_table[PP_TABLE_SIZE] = {
    "#",
    // provinces
    "京", "沪", "津", "渝", "冀", "晋", "蒙", "辽", "吉", "黑", "苏", "浙", "皖", "闽", "赣", "鲁",
    "豫", "鄂", "湘", "粤", "桂", "琼", "川", "贵", "云", "藏", "陕", "甘", "青", "宁", "新",
    // special plates
    "学", "警", "港", "澳", "挂", "使", "领", "民", "航", "危",
    // digits
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    // letters without I and O
    "A", "B", "C", "D", "E", "F", "G", "H", "J", "K", "L", "M", "N", "P", "Q", "R", "S", "T", "U",
    "V", "W", "X", "Y", "Z",
    "险", "品",
    // colours 0 to 4
    "黑", "蓝", "绿", "白", "黄",
    // layers 0 and 1
    "单", "双",
};

namespace {

// Table 1 is the built-in table and any other value is the loaded key list; a negative or too
// large index gives null, which the decoder treats as a blank.
const char* table_key(int table, int32_t index) {
    if (index < 0) return nullptr;
    if (table == 1) {
        return index < PP_TABLE_SIZE ? pp_plate_table[index] : nullptr;
    }
    auto i = static_cast<size_t>(index);
    const std::vector<std::string>& keys = pp_get_ml_keys();
    return i < keys.size() ? keys[i].c_str() : nullptr;
}

// Copies name (or nothing) into a NUL-terminated field of PP_NAME_LEN bytes.
void set_name(char* field, const char* name) {
    // Zeroing the whole field first, then copying at most 9 bytes, always leaves the last byte as
    // the terminator.
    std::memset(field, 0, PP_NAME_LEN);
    if (name != nullptr) {
        std::strncpy(field, name, PP_NAME_LEN - 1);
    }
}

}  // namespace

void pp_decode_plate(const int32_t* indexes, char* text, int32_t* info, int table) {
    std::memset(text, 0, PP_PLATE_LEN);
    info[0] = 0;
    size_t used = 0;
    // Starting from 0, the blank's index, and updating it on blanks too, collapses repeats only
    // while adjacent: 5,5,0,5 adds index 5 twice.
    int32_t previous = 0;
    for (int i = 0; i < PP_PLATE_INDEXES; ++i) {
        const int32_t index = indexes[i];
        const char* key = table_key(table, index);
        const bool blank = key == nullptr || std::strcmp(key, "#") == 0;
        if (!blank && index != previous) {
            const size_t len = std::strlen(key);
            // With 97 bytes used, a 3-byte key needs 100 and ends the reading; the memset above
            // supplies the terminator.
            if (used + len > PP_PLATE_LEN - 1) break;  // whole keys only, terminator kept
            std::memcpy(text + used, key, len);
            used += len;
            info[0] += 1;
            // At most 22 keys are added, so the indexes land in info[1..22].
            info[info[0]] = index;
        }
        previous = index;
    }
}

void pp_decode_plate_color(int32_t index, char* text, int32_t* info) {
    // Only 0 to 4 are colour indexes (83 - 78 = 5); the raw index is still stored below.
    const bool known = index >= 0 && index < PP_TABLE_LAYER_BASE - PP_TABLE_COLOR_BASE;
    set_name(text + PP_COLOR_OFFSET, known ? pp_plate_table[PP_TABLE_COLOR_BASE + index] : nullptr);
    info[PP_INFO_COLOR] = index;
}

void pp_decode_plate_type(int32_t index, char* text, int32_t* info) {
    const bool known = index >= 0 && index < PP_TABLE_SIZE - PP_TABLE_LAYER_BASE;
    set_name(text + PP_LAYER_OFFSET, known ? pp_plate_table[PP_TABLE_LAYER_BASE + index] : nullptr);
    info[PP_INFO_LAYER] = index;
}

std::size_t pp_utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    // n starts at the byte just past the cut: a continuation byte there means a character is
    // split, so n steps back to its lead byte.
    std::size_t n = max;
    while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) --n;
    // This is 0 when no boundary is found in the first max bytes.
    return n;
}

void pp_set_plate_string(char* field, const std::string& plate) {
    std::size_t n = pp_utf8_cut(plate, PP_PLATE_LEN - 1);
    std::memcpy(field, plate.data(), n);
    // Zeroing the rest of the field keeps it NUL-terminated whatever was there before.
    std::memset(field + n, 0, PP_PLATE_LEN - n);
}
