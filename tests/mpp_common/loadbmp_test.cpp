// The BMP reader against files that ffmpeg writes (8-, 16-, 24- and 32-bit,
// bottom-up, odd widths with row padding), compared with ffmpeg's own
// decoding of the same files; and files whose headers lie or that end early.
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log/log_started.h"
#include "mpp_common/loadbmp.h"
#include "platform/mpi/codec_clips.h"

namespace {

using bytes = clips::bytes;

// 13 pixels make an 8-bit row of 13 bytes, padded to 16, and a 24-bit row of 39 bytes, padded to
// 40.
constexpr int kW = 13;  // odd: rows are padded to whole words
constexpr int kH = 7;

void write_file(const std::string& path, const bytes& data) {
    // Truncating on open means a shorter spoiled file fully replaces a longer one written earlier
    // to the same path.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void put32(bytes& b, std::size_t at, td_u32 v) {
    // Little-endian: byte i takes bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<td_u8>(v >> (8 * i));
}
void put16(bytes& b, std::size_t at, td_u16 v) {
    // The low byte is written first, as in put32.
    b[at] = static_cast<td_u8>(v);
    b[at + 1] = static_cast<td_u8>(v >> 8);
}

// An 8-bit bottom-up BMP of our own: `rows` top row first, `colors` palette
// entries (b, g, r, 0).
bytes make_bmp8(int w, const std::vector<bytes>& rows, const std::vector<std::array<td_u8, 3>>& colors) {
    const int h = static_cast<int>(rows.size());
    // Rows are padded to four bytes: a width of 5 gives a stride of 8, and 2 gives 4.
    const std::size_t stride = (static_cast<std::size_t>(w) + 3) / 4 * 4;
    // The 14-byte file header and 40-byte info header come first, then four bytes per palette
    // entry, then the pixel rows.
    const std::size_t off = 14 + 40 + 4 * colors.size();
    bytes b(off + stride * static_cast<std::size_t>(h), 0);
    b[0] = 'B';
    b[1] = 'M';
    // These are standard BMP header offsets: 2 file size, 10 pixel offset, 14 info header size, 18
    // width, 22 height, 26 planes, 28 bits per pixel and 46 colours used. The compression field at
    // 30 stays zero.
    put32(b, 2, static_cast<td_u32>(b.size()));
    put32(b, 10, static_cast<td_u32>(off));
    put32(b, 14, 40);
    put32(b, 18, static_cast<td_u32>(w));
    // A positive height marks the file as bottom-up.
    put32(b, 22, static_cast<td_u32>(h));
    put16(b, 26, 1);
    put16(b, 28, 8);
    put32(b, 46, static_cast<td_u32>(colors.size()));
    for (std::size_t i = 0; i < colors.size(); ++i) {
        // Each entry is stored as b, g, r, and the fourth byte stays zero.
        b[54 + 4 * i] = colors[i][0];
        b[55 + 4 * i] = colors[i][1];
        b[56 + 4 * i] = colors[i][2];
    }
    for (int r = 0; r < h; ++r) {
        // File row r holds caller row h-1-r. With two rows, the file's first row is the bottom
        // one, rows[1]. Padding bytes stay zero.
        const bytes& row = rows[static_cast<std::size_t>(h - 1 - r)];  // stored bottom-up
        std::copy(row.begin(), row.end(), b.begin() + static_cast<long>(off + stride * static_cast<std::size_t>(r)));
    }
    return b;
}

class LoadBmpTest : public ::testing::Test {
protected:
    // Every file the tests write goes into this scratch directory.
    clips::scratch_dir dir_;

    // ffmpeg's test pattern at kW x kH as a BMP of `pix_fmt`, and ffmpeg's
    // decoding of that file as BGRA rows.
    bool make(const std::string& pix_fmt, std::string* path, bytes* reference) {
        *path = dir_.path(pix_fmt + ".bmp");
        // ffmpeg's test pattern is rendered at 32 x 16 and scaled to 13 x 7. One frame is written
        // in `pix_fmt`, then decoded back into raw BGRA.
        const std::string ref = dir_.path(pix_fmt + ".bgra");
        if (!clips::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x16,scale=" + std::to_string(kW) + ":" +
                                                      std::to_string(kH),
                            "-frames:v", "1", "-pix_fmt", pix_fmt, *path})) {
            return false;
        }
        if (!clips::ffmpeg({"-i", *path, "-f", "rawvideo", "-pix_fmt", "bgra", ref})) return false;
        *reference = clips::read_file(ref);
        // Failure of either ffmpeg run, or a reference that is not 13 * 7 * 4 = 364 bytes, makes
        // this return false.
        return reference->size() == static_cast<std::size_t>(kW * kH * 4);
    }
};

}  // namespace

TEST_F(LoadBmpTest, TableOfDepthsAgainstFfmpeg) {
    struct Case {
        const char* pix_fmt;
        td_u16 bits;
        // For the 16-bit file only the 16-bit comparison below is made. The 32-bit comparison is
        // skipped because its 5-bit channels may be widened differently from ffmpeg's.
        bool exact_argb;  // 32-bit ARGB equals ffmpeg's decoding byte for byte
    };
    for (Case c : {Case{"pal8", 8, true}, Case{"rgb555le", 16, false}, Case{"bgr24", 24, true},
                   Case{"bgra", 32, true}}) {
        SCOPED_TRACE(c.pix_fmt);
        std::string path;
        bytes ref;
        ASSERT_TRUE(make(c.pix_fmt, &path, &ref));

        osd_bit_map_file_header fh{};
        osd_bit_map_info info{};
        ASSERT_EQ(get_bmp_info(path.c_str(), &fh, &info), TD_SUCCESS);
        EXPECT_EQ(info.bmi_header.bi_bit_count, c.bits);
        EXPECT_EQ(info.bmi_header.bi_width, kW);
        EXPECT_EQ(info.bmi_header.bi_height, kH);  // bottom-up

        // 32-bit ARGB.
        std::vector<td_u8> argb(kW * kH * 4 + 16, 0xEE);
        // Width, height and stride start at zero; the loader fills them in from the file.
        osd_logo logo{0, 0, 0, argb.data(), static_cast<td_u32>(argb.size())};
        ASSERT_EQ(load_bmp_ex(path.c_str(), &logo, OSD_COLOR_FMT_RGB8888), TD_SUCCESS);
        EXPECT_EQ(logo.width, static_cast<td_u32>(kW));
        EXPECT_EQ(logo.height, static_cast<td_u32>(kH));
        EXPECT_EQ(logo.stride, static_cast<td_u32>(kW * 4));
        if (c.exact_argb) {
            EXPECT_TRUE(std::equal(ref.begin(), ref.end(), argb.begin()));
        }
        EXPECT_EQ(argb[kW * kH * 4], 0xEE);  // nothing written past the picture

        // 16-bit ARGB: the top five bits of each channel, whatever the
        // expansion of the 16-bit file's channels.
        std::vector<td_u8> argb16(kW * kH * 2);
        osd_logo logo16{0, 0, 0, argb16.data(), static_cast<td_u32>(argb16.size())};
        ASSERT_EQ(load_bmp(path.c_str(), &logo16), TD_SUCCESS);
        EXPECT_EQ(logo16.stride, static_cast<td_u32>(kW * 2));
        int wrong = 0;
        for (int i = 0; i < kW * kH; ++i) {
            const td_u8* px = &ref[static_cast<std::size_t>(i) * 4];
            // The reference is stored as BGRA, so px[2] is red and px[0] is blue.
            const td_u16 expected = osd_make_color_u16(px[2], px[1], px[0], OSD_COLOR_FMT_RGB1555);
            // Each 16-bit pixel is read low byte first.
            const td_u16 got = static_cast<td_u16>(argb16[2 * i] | argb16[2 * i + 1] << 8);
            wrong += got != expected ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0);

        // Chosen by extension.
        EXPECT_EQ(load_image(path.c_str(), &logo16), TD_SUCCESS);
    }
}

TEST_F(LoadBmpTest, ColourTablesFromAnEightBitPicture) {
    // The picture is 5 x 2 with four palette entries. The top row is 0 1 2 3 0 and the bottom row
    // is 3 2 1 0 1.
    const bytes bmp = make_bmp8(5, {{0, 1, 2, 3, 0}, {3, 2, 1, 0, 1}}, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
    const std::string path = dir_.path("clut.bmp");
    write_file(path, bmp);
    std::vector<td_u8> out(8, 0);
    osd_logo logo{0, 0, 0, out.data(), static_cast<td_u32>(out.size())};
    ASSERT_EQ(load_bmp_ex(path.c_str(), &logo, OSD_COLOR_FMT_CLUT4), TD_SUCCESS);
    // CLUT4 packs two pixels per byte, high nibble first, so a 5-pixel row needs 3 bytes. The top
    // row gives 01 23 00, the last nibble being padding, and the bottom row gives 32 10 10.
    EXPECT_EQ(logo.stride, 3U);
    EXPECT_EQ(std::vector<td_u8>(out.begin(), out.begin() + 6), (std::vector<td_u8>{0x01, 0x23, 0x00, 0x32, 0x10, 0x10}));
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(load_bmp_ex(path.c_str(), &logo, OSD_COLOR_FMT_CLUT2), TD_SUCCESS);
    // CLUT2 packs four pixels per byte, high bits first, so a row needs 2 bytes. 0 1 2 3 gives
    // 0x1B, then 0 gives 0x00; 3 2 1 0 gives 0xE4, then 1 gives 0x40.
    EXPECT_EQ(logo.stride, 2U);
    EXPECT_EQ(std::vector<td_u8>(out.begin(), out.begin() + 4), (std::vector<td_u8>{0x1B, 0x00, 0xE4, 0x40}));
    // ARGB through the palette: index 3 is (b 0, g 0, r 255).
    std::vector<td_u8> argb(5 * 2 * 4);
    osd_logo logo32{0, 0, 0, argb.data(), static_cast<td_u32>(argb.size())};
    ASSERT_EQ(load_bmp_ex(path.c_str(), &logo32, OSD_COLOR_FMT_RGB8888), TD_SUCCESS);
    // Pixel 3 of the top row sits at bytes 12 to 15. It comes out as b, g, r, a = 0, 0, 255, 255,
    // with full alpha.
    EXPECT_EQ(std::vector<td_u8>(argb.begin() + 12, argb.begin() + 16), (std::vector<td_u8>{0, 0, 255, 255}));

    // An index beyond a 2-bit table.
    write_file(path, make_bmp8(2, {{4, 0}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}));
    // Index 4 does not fit in two bits, so CLUT2 refuses the file while CLUT4, with four bits,
    // accepts it.
    EXPECT_EQ(load_bmp_ex(path.c_str(), &logo, OSD_COLOR_FMT_CLUT2), TD_FAILURE);
    EXPECT_EQ(load_bmp_ex(path.c_str(), &logo, OSD_COLOR_FMT_CLUT4), TD_SUCCESS);
}

TEST_F(LoadBmpTest, CanvasIsClippedToItsSize) {
    std::string path;
    bytes ref;
    ASSERT_TRUE(make("bgr24", &path, &ref));
    constexpr td_u32 kCanvasW = 8;
    constexpr td_u32 kCanvasH = 4;
    constexpr td_u32 kStride = 40;
    std::vector<td_u8> canvas(kStride * kCanvasH, 0xEE);
    // The canvas is 8 x 4 with 40-byte rows, and 8 * 4 = 32 bytes of each row are used. Only the
    // top-left 8 x 4 of the 13 x 7 picture is copied.
    osd_logo logo{kCanvasW, kCanvasH, kStride, canvas.data(), static_cast<td_u32>(canvas.size())};
    ASSERT_EQ(load_bmp_canvas(path.c_str(), &logo, OSD_COLOR_FMT_RGB8888), TD_SUCCESS);
    EXPECT_EQ(logo.width, kCanvasW);  // the canvas keeps its size
    for (td_u32 y = 0; y < kCanvasH; ++y) {
        EXPECT_TRUE(std::equal(ref.begin() + static_cast<long>(y * kW * 4), ref.begin() + static_cast<long>(y * kW * 4 + kCanvasW * 4),
                               canvas.begin() + static_cast<long>(y * kStride)))
            << y;
        // Byte 32 of each row, just past the canvas width, must still hold 0xEE.
        EXPECT_EQ(canvas[y * kStride + kCanvasW * 4], 0xEE);  // right of the canvas untouched
    }
    osd_surface surface{OSD_COLOR_FMT_RGB1555, 0, 0, 0};
    std::vector<td_u8> mem(kW * kH * 2);
    ASSERT_EQ(create_surface_by_bit_map(path.c_str(), &surface, mem.data(), static_cast<td_u32>(mem.size())), TD_SUCCESS);
    // A surface built from the file takes the picture's width of 13 and a stride of 13 * 2 = 26
    // for 16-bit pixels.
    EXPECT_EQ(surface.width, static_cast<td_u32>(kW));
    EXPECT_EQ(surface.stride, static_cast<td_u32>(kW * 2));
    // The canvas-based surface and the load into the surface are checked only for their status.
    ASSERT_EQ(create_surface_by_canvas(path.c_str(), &surface, canvas.data(), kCanvasW, kCanvasH, kStride,
                                       static_cast<td_u32>(canvas.size())),
              TD_SUCCESS);
    EXPECT_EQ(load_bit_map_to_surface(path.c_str(), &surface, canvas.data(), static_cast<td_u32>(canvas.size())),
              TD_SUCCESS);
    // A canvas whose stride cannot hold its width, and a buffer too small.
    osd_logo narrow{kCanvasW, kCanvasH, 4, canvas.data(), static_cast<td_u32>(canvas.size())};
    EXPECT_EQ(load_bmp_canvas(path.c_str(), &narrow, OSD_COLOR_FMT_RGB8888), TD_FAILURE);
    // 10 bytes are far below the 182 needed for the 16-bit picture.
    osd_logo small{0, 0, 0, mem.data(), 10};
    EXPECT_EQ(load_bmp(path.c_str(), &small), TD_FAILURE);
}

// Files that end early or whose headers lie are refused before a byte is
// read outside them.
TEST_F(LoadBmpTest, LyingHeadersAndTruncatedFiles) {
    std::string path;
    bytes ref;
    ASSERT_TRUE(make("bgr24", &path, &ref));
    const bytes good = clips::read_file(path);
    struct Case {
        const char* what;
        std::function<void(bytes&)> spoil;
        const char* logged;  // a line the refusal logs, or null
    };
    // Each spoiler changes a fresh copy of a valid 24-bit file. For example, width 26 asks for
    // 80-byte rows against the 40 stored, and offset 20 points inside the 54 bytes of headers. A
    // negative height, meaning top-down, is refused like any unsupported format.
    const std::vector<Case> table = {
        {"truncated pixel rows", [](bytes& b) { b.resize(b.size() - 10); }, nullptr},
        {"only the headers", [](bytes& b) { b.resize(54); }, nullptr},
        {"shorter than the headers", [](bytes& b) { b.resize(30); }, nullptr},
        {"wider than the data", [](bytes& b) { put32(b, 18, kW * 2); }, nullptr},
        {"taller than the data", [](bytes& b) { put32(b, 22, 4000); }, nullptr},
        {"pixel offset past the end", [](bytes& b) { put32(b, 10, 0xFFFFFF00U); }, nullptr},
        {"pixel offset inside the headers", [](bytes& b) { put32(b, 10, 20); }, nullptr},
        {"info header larger than the file", [](bytes& b) { put32(b, 14, 0x7FFFFFFF); }, nullptr},
        {"info header too small", [](bytes& b) { put32(b, 14, 12); }, nullptr},
        {"not BM", [](bytes& b) { b[0] = 'X'; }, nullptr},
        {"compressed", [](bytes& b) { put32(b, 30, 1); }, "not support compressed bitmap file!"},
        {"4-bit", [](bytes& b) { put16(b, 28, 4); }, "bitmap format not supported!"},
        {"top-down", [](bytes& b) { put32(b, 22, static_cast<td_u32>(-kH)); }, "bitmap format not supported!"},
        {"zero width", [](bytes& b) { put32(b, 18, 0); }, "bitmap format not supported!"},
        {"huge width", [](bytes& b) { put32(b, 18, 0x40000000); }, "bitmap format not supported!"},
        {"two planes", [](bytes& b) { put16(b, 26, 2); }, "bitmap format not supported!"},
    };
    // The buffer is far larger than the 364-byte picture, so a failure comes from the file rather
    // than from lack of room.
    std::vector<td_u8> out(1 << 16);
    for (const Case& c : table) {
        bytes b = good;
        c.spoil(b);
        const std::string spoiled = dir_.path("spoiled.bmp");
        write_file(spoiled, b);
        osd_logo logo{0, 0, 0, out.data(), static_cast<td_u32>(out.size())};
        ::testing::internal::CaptureStdout();
        const td_s32 ret = load_bmp_ex(spoiled.c_str(), &logo, OSD_COLOR_FMT_RGB8888);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, TD_FAILURE) << c.what;
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
        }
        osd_bit_map_file_header fh{};
        osd_bit_map_info info{};
        // The header reader on its own must refuse every spoiled file as well.
        EXPECT_EQ(get_bmp_info(spoiled.c_str(), &fh, &info), TD_FAILURE) << c.what;
    }
    // A file size field that lies alone does no harm: the file's real size counts.
    bytes b = good;
    // Only the file-size field at offset 2 is wrong; the loader does not rely on it.
    put32(b, 2, 12345678);
    write_file(dir_.path("size.bmp"), b);
    osd_logo logo{0, 0, 0, out.data(), static_cast<td_u32>(out.size())};
    EXPECT_EQ(load_bmp_ex(dir_.path("size.bmp").c_str(), &logo, OSD_COLOR_FMT_RGB8888), TD_SUCCESS);

    // A colour table that claims more entries than there is room for.
    bytes pal = make_bmp8(2, {{0, 1}}, {{0, 0, 0}, {9, 9, 9}});
    put32(pal, 46, 1000);
    write_file(dir_.path("pal.bmp"), pal);
    EXPECT_EQ(load_bmp_ex(dir_.path("pal.bmp").c_str(), &logo, OSD_COLOR_FMT_RGB8888), TD_FAILURE);
    // Three entries would end at 54 + 12 = 66, past the pixel rows' start at 62.
    put32(pal, 46, 3);  // three entries would run into the pixel rows
    write_file(dir_.path("pal.bmp"), pal);
    EXPECT_EQ(load_bmp_ex(dir_.path("pal.bmp").c_str(), &logo, OSD_COLOR_FMT_RGB8888), TD_FAILURE);
}

TEST_F(LoadBmpTest, ImagesAreChosenByExtension) {
    // The dot in the directory name is not taken as the extension, and a name without a dot gives
    // null.
    EXPECT_STREQ(get_ext_name("/a.b/logo.bmp"), "bmp");
    EXPECT_EQ(get_ext_name("noext"), nullptr);
    std::vector<td_u8> out(64);
    osd_logo logo{0, 0, 0, out.data(), static_cast<td_u32>(out.size())};
    // None of these files exist, yet each call logs "not supported image file!". The extension is
    // therefore judged before any file is opened. The uppercase BMP and the trailing .gz are both
    // rejected.
    for (const char* name : {"logo.png", "logo.BMP", "logo", "logo.bmp.gz"}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(load_image(name, &logo), TD_FAILURE) << name;
        EXPECT_EQ(load_image_ex(name, &logo, OSD_COLOR_FMT_RGB1555), TD_FAILURE) << name;
        EXPECT_EQ(load_canvas_ex(name, &logo, OSD_COLOR_FMT_RGB1555), TD_FAILURE) << name;
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("not supported image file!"), std::string::npos) << name;
    }
    EXPECT_EQ(load_image(dir_.path("missing.bmp").c_str(), &logo), TD_FAILURE);
    // An empty name gives the scratch directory itself, which cannot be loaded as a picture.
    EXPECT_EQ(load_image(dir_.path("").c_str(), &logo), TD_FAILURE);  // a directory
    // These pack 8-bit channels into 16 bits. Full red in RGB565 fills the top five bits (0xF800).
    // Full green in RGB1555 gives 0x03E0 plus the alpha bit 0x8000. Full blue in RGB444 gives the
    // low nibble.
    EXPECT_EQ(osd_make_color_u16(255, 0, 0, OSD_COLOR_FMT_RGB565), 0xF800);
    EXPECT_EQ(osd_make_color_u16(0, 255, 0, OSD_COLOR_FMT_RGB1555), 0x83E0);
    EXPECT_EQ(osd_make_color_u16(0, 0, 255, OSD_COLOR_FMT_RGB444), 0x000F);
}
