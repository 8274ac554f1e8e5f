// Media set-up layer: the BMP reader. The whole file is read into memory
// first; every offset and size the headers state is checked against what
// the file holds before a pixel is read, and every write against the
// caller's buffer.
#include "mpp_common/loadbmp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace {

constexpr td_u32 kFileHeaderLen = 14;
// Sizes of the BMP file header and of the smallest info header this reader accepts; together they
// are the 54 bytes parse_headers reads without further checks.
constexpr td_u32 kInfoHeaderLen = 40;
constexpr td_u16 kBmpMagic = 0x4D42;  // "BM"
// Largest file read: a 32-bit picture of the largest size with its headers.
constexpr td_u64 kMaxFileLen =
    static_cast<td_u64>(OSD_MAX_BMP_SIZE) * OSD_MAX_BMP_SIZE * 4 + kFileHeaderLen + kInfoHeaderLen + 4 * 256;

// Deleter for unique_ptr, so every return path of read_file closes the file; a null handle is
// skipped.
struct file_closer {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};

// Little-endian reads straight from the byte buffer, so header fields are taken byte by byte,
// independent of struct layout, padding and host byte order.
td_u16 le16(const td_u8* p) { return static_cast<td_u16>(p[0] | p[1] << 8); }
td_u32 le32(const td_u8* p) {
    return static_cast<td_u32>(p[0]) | static_cast<td_u32>(p[1]) << 8 | static_cast<td_u32>(p[2]) << 16 |
           static_cast<td_u32>(p[3]) << 24;
}

// Fills out with the whole file. It returns false for a null name, a failed open, a file that is
// not regular or is larger than kMaxFileLen, or a short read. The buffer is sized from fstat
// before the single fread.
bool read_file(const td_char* filename, std::vector<td_u8>* out) {
    if (filename == nullptr) return false;
    std::unique_ptr<FILE, file_closer> f(std::fopen(filename, "rb"));
    if (!f) {
        SYS_LOGD("open file %s failed!", filename);
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<td_u64>(st.st_size) > kMaxFileLen) {
        SYS_LOGD("bitmap file %s is not a regular file of a size taken!", filename);
        return false;
    }
    out->resize(static_cast<std::size_t>(st.st_size));
    return std::fread(out->data(), 1, out->size(), f.get()) == out->size();
}

// Bytes of one stored row: whole 32-bit words.
td_u64 row_bytes(td_u32 width, td_u32 bit_count) { return (static_cast<td_u64>(width) * bit_count + 31) / 32 * 4; }

// A parsed file: headers, colour table and where the rows are.
struct bmp_file {
    osd_bit_map_file_header file_header{};
    osd_bit_map_info info{};
    // Copies of the header's width and height, taken only after is_support_bmp_file has checked
    // them positive and no larger than OSD_MAX_BMP_SIZE.
    td_u32 width = 0;
    td_u32 height = 0;
    const td_u8* rows = nullptr;  // the bottom row first
    // Stored row length, padded to whole 32-bit words: a width of 3 at 24 bits holds 9 bytes of
    // pixels, stored as 12.
    td_u64 row_len = 0;
};

// Parses both headers into bmp and checks them before anything points into data. The rows pointer
// borrows data's storage, so data must outlive bmp.
bool parse_headers(const std::vector<td_u8>& data, bmp_file* bmp) {
    if (data.size() < kFileHeaderLen + kInfoHeaderLen) {
        SYS_LOGD("bitmap file is too short!");
        return false;
    }
    const td_u8* p = data.data();
    osd_bit_map_file_header& fh = bmp->file_header;
    fh.bf_type = le16(p);
    fh.bf_size = le32(p + 2);
    fh.bf_reserved1 = le16(p + 6);
    fh.bf_reserved2 = le16(p + 8);
    fh.bf_off_bits = le32(p + 10);
    if (fh.bf_type != kBmpMagic) {
        SYS_LOGD("not a bitmap file!");
        return false;
    }
    osd_bit_map_info_header& ih = bmp->info.bmi_header;
    const td_u8* q = p + kFileHeaderLen;
    ih.bi_size = le32(q);
    ih.bi_width = static_cast<td_s32>(le32(q + 4));
    ih.bi_height = static_cast<td_s32>(le32(q + 8));
    ih.bi_planes = le16(q + 12);
    ih.bi_bit_count = le16(q + 14);
    ih.bi_compression = le32(q + 16);
    ih.bi_size_image = le32(q + 20);
    ih.bi_x_pels_per_meter = static_cast<td_s32>(le32(q + 24));
    ih.bi_y_pels_per_meter = static_cast<td_s32>(le32(q + 28));
    ih.bi_clr_used = le32(q + 32);
    ih.bi_clr_important = le32(q + 36);
    // bi_size may be larger than 40; only its first 40 bytes are read. It must still fit in the
    // file, because the colour table and the rows are placed after it.
    if (ih.bi_size < kInfoHeaderLen || ih.bi_size > data.size() - kFileHeaderLen) {
        SYS_LOGD("bitmap info header size %u is invalid!", ih.bi_size);
        return false;
    }
    // Compression, bit depth, planes and size are checked here, before width and height enter any
    // size arithmetic.
    if (is_support_bmp_file(&bmp->info) != TD_SUCCESS) return false;

    // The colour table of an 8-bit picture follows the info header.
    bmp->info.colors = 0;
    if (ih.bi_bit_count == 8) {
        // A colour count of 0 stands for a full table of OSD_MAX_PALETTE entries. The table must
        // end both inside the file and at or before the pixel offset.
        const td_u32 colors = ih.bi_clr_used == 0 ? OSD_MAX_PALETTE : ih.bi_clr_used;
        const td_u64 table = static_cast<td_u64>(kFileHeaderLen) + ih.bi_size;
        if (colors > OSD_MAX_PALETTE || table + 4ULL * colors > data.size() || table + 4ULL * colors > fh.bf_off_bits) {
            SYS_LOGD("bitmap colour table of %u entries does not fit!", colors);
            return false;
        }
        for (td_u32 i = 0; i < colors; ++i) {
            const td_u8* c = p + table + 4ULL * i;
            bmp->info.bmi_colors[i] = {c[0], c[1], c[2], c[3]};
        }
        bmp->info.colors = colors;
    }

    // Width and height are positive at this point, so the casts keep their values; rows are stored
    // bottom-up, because negative heights were refused.
    bmp->width = static_cast<td_u32>(ih.bi_width);
    bmp->height = static_cast<td_u32>(ih.bi_height);
    bmp->row_len = row_bytes(bmp->width, ih.bi_bit_count);
    // The rows must lie inside the file, whatever the headers say of sizes.
    if (fh.bf_off_bits < kFileHeaderLen + ih.bi_size ||
        static_cast<td_u64>(fh.bf_off_bits) + bmp->row_len * bmp->height > data.size()) {
        SYS_LOGD("bitmap pixel data lies outside the file!");
        return false;
    }
    // rows points at the bottom row; the copy loops reach the top row first through rows + row_len
    // * (height - 1 - y).
    bmp->rows = p + fh.bf_off_bits;
    return true;
}

struct argb {
    td_u8 a, r, g, b;
};

// Pixel x of a stored row.
argb pixel(const bmp_file& bmp, const td_u8* row, td_u32 x) {
    // bit_count is 8, 16, 24 or 32 after is_support_bmp_file, so default covers 32. Reads stay
    // inside the row because x is below the width and each row holds row_len bytes.
    switch (bmp.info.bmi_header.bi_bit_count) {
        case 8: {
            const td_u8 i = row[x];
            // An index past the loaded colour table yields opaque black instead of a read beyond
            // colors entries.
            if (i >= bmp.info.colors) return {0xFF, 0, 0, 0};
            const osd_rgb_quad& c = bmp.info.bmi_colors[i];
            return {0xFF, c.red, c.green, c.blue};
        }
        case 16: {  // x1r5g5b5
            const td_u16 v = le16(row + 2ULL * x);
            // Widens a 5-bit channel to 8 bits by repeating its top bits: 31 becomes 255, 16
            // becomes 132, and 0 stays 0.
            auto expand = [](td_u32 c5) { return static_cast<td_u8>(c5 << 3 | c5 >> 2); };
            return {0xFF, expand(v >> 10 & 0x1F), expand(v >> 5 & 0x1F), expand(v & 0x1F)};
        }
        case 24: {
            // 8-, 16- and 24-bit pixels are opaque (alpha 0xFF); only 32-bit pixels carry their
            // stored alpha.
            const td_u8* c = row + 3ULL * x;
            return {0xFF, c[2], c[1], c[0]};
        }
        default: {  // 32: b, g, r, a
            const td_u8* c = row + 4ULL * x;
            return {c[3], c[2], c[1], c[0]};
        }
    }
}

// Bits per output pixel; 0 marks a format that load refuses before it opens the file.
td_u32 bits_of(osd_color_fmt fmt) {
    switch (fmt) {
        case OSD_COLOR_FMT_RGB444:
        case OSD_COLOR_FMT_RGB4444:
        case OSD_COLOR_FMT_RGB555:
        case OSD_COLOR_FMT_RGB565:
        case OSD_COLOR_FMT_RGB1555: return 16;
        case OSD_COLOR_FMT_RGB8888: return 32;
        case OSD_COLOR_FMT_CLUT2: return 2;
        case OSD_COLOR_FMT_CLUT4: return 4;
        default: return 0;
    }
}

// Output row bytes, rounded up to whole bytes: 5 pixels at 4 bits give 3 bytes, and at 2 bits give
// 2.
td_u32 out_stride(td_u32 width, osd_color_fmt fmt) {
    return static_cast<td_u32>((static_cast<td_u64>(width) * bits_of(fmt) + 7) / 8);
}

// Rows of the picture (top row first) converted into a 16-bit format.
void copy_original_bmp_data(const bmp_file& bmp, osd_color_fmt fmt, td_u32 w, td_u32 h, td_u8* out, td_u32 stride) {
    for (td_u32 y = 0; y < h; ++y) {
        const td_u8* row = bmp.rows + bmp.row_len * (bmp.height - 1 - y);
        td_u8* dst = out + static_cast<td_u64>(stride) * y;
        for (td_u32 x = 0; x < w; ++x) {
            const argb c = pixel(bmp, row, x);
            td_u16 v = osd_make_color_u16(c.r, c.g, c.b, fmt);
            // For RGB1555, osd_make_color_u16 sets the top bit; only a fully transparent source
            // pixel clears it, and any other alpha keeps it.
            if (fmt == OSD_COLOR_FMT_RGB1555 && c.a == 0) v &= 0x7FFF;
            // The low byte is written first, so the buffer holds little-endian 16-bit words
            // whatever the host order.
            dst[2 * x] = static_cast<td_u8>(v);
            dst[2 * x + 1] = static_cast<td_u8>(v >> 8);
        }
    }
}

// Rows as 32-bit ARGB (little-endian words: b, g, r, a).
void copy_4byte_bmp(const bmp_file& bmp, td_u32 w, td_u32 h, td_u8* out, td_u32 stride) {
    for (td_u32 y = 0; y < h; ++y) {
        const td_u8* row = bmp.rows + bmp.row_len * (bmp.height - 1 - y);
        td_u8* dst = out + static_cast<td_u64>(stride) * y;
        for (td_u32 x = 0; x < w; ++x) {
            const argb c = pixel(bmp, row, x);
            dst[4 * x] = c.b;
            dst[4 * x + 1] = c.g;
            dst[4 * x + 2] = c.r;
            dst[4 * x + 3] = c.a;
        }
    }
}

// Rows of an 8-bit picture as 2- or 4-bit indices, the first pixel in the
// high bits of each byte. False when an index does not fit the table.
bool copy_clut_bmp_data(const bmp_file& bmp, osd_color_fmt fmt, td_u32 w, td_u32 h, td_u8* out, td_u32 stride) {
    const td_u32 bits = bits_of(fmt);
    const td_u32 per_byte = 8 / bits;
    const td_u32 limit = 1U << bits;
    for (td_u32 y = 0; y < h; ++y) {
        const td_u8* row = bmp.rows + bmp.row_len * (bmp.height - 1 - y);
        td_u8* dst = out + static_cast<td_u64>(stride) * y;
        // Each output row is cleared before its bits are ORed in. Only the bytes this row uses are
        // cleared; stride padding keeps what it held.
        std::memset(dst, 0, (w + per_byte - 1) / per_byte);
        for (td_u32 x = 0; x < w; ++x) {
            const td_u8 i = row[x];
            // An index at or past 1 << bits (4 for CLUT2, 16 for CLUT4) fails the whole load, and
            // the rows before it are already written.
            if (i >= limit) return false;
            // The first pixel of a byte goes to the high bits. At 4 bits, x 0 shifts 4 and x 1
            // shifts 0; at 2 bits, the shifts run 6, 4, 2, 0.
            const td_u32 shift = 8 - bits * (x % per_byte + 1);
            dst[x / per_byte] = static_cast<td_u8>(dst[x / per_byte] | i << shift);
        }
    }
    return true;
}

// Loads into the logo: the picture's own size (canvas false) or the
// canvas's, clipped (canvas true).
td_s32 load(const td_char* filename, osd_logo* logo, osd_color_fmt fmt, bool canvas) {
    // rgb_buf must be set by the caller; a null pointer fails before the file is opened.
    if (filename == nullptr || logo == nullptr || logo->rgb_buf == nullptr) {
        SYS_LOGD("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    const td_u32 bits = bits_of(fmt);
    if (bits == 0) {
        SYS_LOGD("bitmap format not supported!");
        return TD_FAILURE;
    }
    std::vector<td_u8> data;
    if (!read_file(filename, &data)) return TD_FAILURE;
    bmp_file bmp;
    if (!parse_headers(data, &bmp)) return TD_FAILURE;
    // Indexed outputs are made only from 8-bit pictures, whose pixel bytes are copied as indices.
    const bool clut = fmt == OSD_COLOR_FMT_CLUT2 || fmt == OSD_COLOR_FMT_CLUT4;
    if (clut && bmp.info.bmi_header.bi_bit_count != 8) {
        SYS_LOGD("bitmap format not supported!");
        return TD_FAILURE;
    }

    td_u32 w = bmp.width;
    td_u32 h = bmp.height;
    td_u32 stride = out_stride(w, fmt);
    // Canvas mode: the caller's width, height and stride describe the target, and the picture is
    // clipped to it from the top-left corner. The stride must hold a full canvas row, not just the
    // clipped picture.
    if (canvas) {
        if (logo->stride < out_stride(logo->width, fmt)) {
            SYS_LOGD("canvas stride %u is too small!", logo->stride);
            return TD_FAILURE;
        }
        w = std::min(w, logo->width);
        h = std::min(h, logo->height);
        stride = logo->stride;
    }
    // Bytes the copy touches: whole strides for every row but the last, plus only the pixels of
    // the last. Stride 64, 10 rows and 16 pixels at 16 bits give 64 * 9 + 32 = 608. A canvas of
    // height 0 needs 0, and nothing is written.
    const td_u64 need = h == 0 ? 0 : static_cast<td_u64>(stride) * (h - 1) + out_stride(w, fmt);
    if (need > logo->buf_len) {
        SYS_LOGD("buffer of %u bytes is too small for the bitmap (%llu)!", logo->buf_len,
                 static_cast<unsigned long long>(need));
        return TD_FAILURE;
    }
    if (fmt == OSD_COLOR_FMT_RGB8888) {
        copy_4byte_bmp(bmp, w, h, logo->rgb_buf, stride);
    } else if (clut) {
        if (!copy_clut_bmp_data(bmp, fmt, w, h, logo->rgb_buf, stride)) {
            SYS_LOGD("bitmap colour index does not fit the colour table!");
            return TD_FAILURE;
        }
    } else {
        copy_original_bmp_data(bmp, fmt, w, h, logo->rgb_buf, stride);
    }
    // Only non-canvas loads report the picture's size and stride back; canvas loads leave the logo
    // as the caller set it.
    if (!canvas) {
        logo->width = w;
        logo->height = h;
        logo->stride = stride;
    }
    return TD_SUCCESS;
}

// Compares the text after the last dot with "bmp", case-sensitively; a name without a dot fails.
bool is_bmp_name(const td_char* filename) {
    const td_char* ext = get_ext_name(filename);
    if (ext == nullptr || std::string_view(ext) != "bmp") {
        SYS_LOGD("not supported image file!");
        return false;
    }
    return true;
}

}  // namespace

// Accepts only uncompressed, single-plane pictures of 8, 16, 24 or 32 bits with width and height
// from 1 to OSD_MAX_BMP_SIZE. Negative heights, which mark top-down rows, are refused.
td_s32 is_support_bmp_file(const osd_bit_map_info* bmp_info) {
    if (bmp_info == nullptr) return TD_FAILURE;
    const osd_bit_map_info_header& ih = bmp_info->bmi_header;
    if (ih.bi_compression != 0) {
        SYS_LOGD("not support compressed bitmap file!");
        return TD_FAILURE;
    }
    const td_u16 bpp = ih.bi_bit_count;
    if ((bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) || ih.bi_planes != 1 || ih.bi_width <= 0 ||
        ih.bi_height <= 0 || ih.bi_width > OSD_MAX_BMP_SIZE || ih.bi_height > OSD_MAX_BMP_SIZE) {
        SYS_LOGD("bitmap format not supported!");
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

// Runs the same read, parse and checks as a load, but returns only the headers and the colour
// table, reading no pixels.
td_s32 get_bmp_info(const td_char* filename, osd_bit_map_file_header* file_header, osd_bit_map_info* bmp_info) {
    if (file_header == nullptr || bmp_info == nullptr) return TD_FAILURE;
    std::vector<td_u8> data;
    if (!read_file(filename, &data)) return TD_FAILURE;
    bmp_file bmp;
    if (!parse_headers(data, &bmp)) return TD_FAILURE;
    *file_header = bmp.file_header;
    *bmp_info = bmp.info;
    return TD_SUCCESS;
}

// Packs 8-bit channels by dropping low bits: 4 per channel for 444 and 4444, 5 for 555 and 1555,
// 5-6-5 for 565. 4444 and 1555 set their alpha bits full. In 565, r 255, g 128, b 0 give 0xFC00;
// other formats give 0.
td_u16 osd_make_color_u16(td_u8 r, td_u8 g, td_u8 b, osd_color_fmt fmt) {
    switch (fmt) {
        case OSD_COLOR_FMT_RGB444: return static_cast<td_u16>((r >> 4) << 8 | (g >> 4) << 4 | b >> 4);
        case OSD_COLOR_FMT_RGB4444: return static_cast<td_u16>(0xF000 | (r >> 4) << 8 | (g >> 4) << 4 | b >> 4);
        case OSD_COLOR_FMT_RGB555: return static_cast<td_u16>((r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
        case OSD_COLOR_FMT_RGB565: return static_cast<td_u16>((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
        case OSD_COLOR_FMT_RGB1555: return static_cast<td_u16>(0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
        default: return 0;
    }
}

// RGB1555 at the picture's own size.
td_s32 load_bmp(const td_char* filename, osd_logo* video_logo) {
    return load(filename, video_logo, OSD_COLOR_FMT_RGB1555, false);
}

td_s32 load_bmp_ex(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt) {
    return load(filename, video_logo, fmt, false);
}

td_s32 load_bmp_canvas(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt) {
    return load(filename, video_logo, fmt, true);
}

// Returns a pointer into filename just past its last dot, so a name ending in a dot gives an empty
// string; nothing is copied.
const td_char* get_ext_name(const td_char* filename) {
    if (filename == nullptr) return nullptr;
    const td_char* dot = std::strrchr(filename, '.');
    return dot == nullptr ? nullptr : dot + 1;
}

td_s32 load_image(const td_char* filename, osd_logo* video_logo) {
    return is_bmp_name(filename) ? load_bmp(filename, video_logo) : TD_FAILURE;
}

td_s32 load_image_ex(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt) {
    return is_bmp_name(filename) ? load_bmp_ex(filename, video_logo, fmt) : TD_FAILURE;
}

td_s32 load_canvas_ex(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt) {
    return is_bmp_name(filename) ? load_bmp_canvas(filename, video_logo, fmt) : TD_FAILURE;
}

// Loads at the picture's own size into virt (len bytes) in the surface's colour format, then gives
// the surface the resulting size and stride. The logo starts with zero width, height and stride,
// which a non-canvas load overwrites.
td_s32 create_surface_by_bit_map(const td_char* filename, osd_surface* surface, td_u8* virt, td_u32 len) {
    if (surface == nullptr) return TD_FAILURE;
    osd_logo logo{0, 0, 0, virt, len};
    if (load_image_ex(filename, &logo, surface->color_fmt) != TD_SUCCESS) {
        SYS_LOGD("load bmp error!");
        return TD_FAILURE;
    }
    surface->width = logo.width;
    surface->height = logo.height;
    surface->stride = logo.stride;
    return TD_SUCCESS;
}

// The picture is clipped into a width x height canvas with the given stride, and the surface gets
// the canvas's size, not the picture's.
td_s32 create_surface_by_canvas(const td_char* filename, osd_surface* surface, td_u8* virt, td_u32 width,
                                td_u32 height, td_u32 stride, td_u32 len) {
    if (surface == nullptr) return TD_FAILURE;
    osd_logo logo{width, height, stride, virt, len};
    if (load_canvas_ex(filename, &logo, surface->color_fmt) != TD_SUCCESS) {
        SYS_LOGD("load bmp error!");
        return TD_FAILURE;
    }
    surface->width = width;
    surface->height = height;
    surface->stride = stride;
    return TD_SUCCESS;
}

// Like create_surface_by_canvas, but the canvas is the surface's own size and stride, and the
// surface itself is not written.
td_s32 load_bit_map_to_surface(const td_char* filename, const osd_surface* surface, td_u8* virt, td_u32 len) {
    if (surface == nullptr) return TD_FAILURE;
    osd_logo logo{surface->width, surface->height, surface->stride, virt, len};
    return load_canvas_ex(filename, &logo, surface->color_fmt);
}
