// Media set-up layer: uncompressed bottom-up BMP files for on-screen
// surfaces and canvases, converted into 16-bit ARGB, 32-bit ARGB or a 2- or
// 4-bit colour table. A BMP file is outside input: every size it states is
// checked against the file and against the caller's buffer.
#pragma once

#include "ss_mpi_types.h"

#define OSD_MAX_BMP_SIZE 8192  // widest and tallest picture taken
#define OSD_MAX_PALETTE 256

// The file header, field by field (the file stores it packed, little-endian).
typedef struct {
    td_u16 bf_type;  // "BM"
    td_u32 bf_size;
    td_u16 bf_reserved1;
    td_u16 bf_reserved2;
    td_u32 bf_off_bits;  // where the pixel rows begin
} osd_bit_map_file_header;

typedef struct {
    td_u32 bi_size;
    td_s32 bi_width;
    td_s32 bi_height;  // positive: rows stored bottom-up
    td_u16 bi_planes;
    td_u16 bi_bit_count;
    td_u32 bi_compression;  // 0: uncompressed
    td_u32 bi_size_image;
    td_s32 bi_x_pels_per_meter;
    td_s32 bi_y_pels_per_meter;
    td_u32 bi_clr_used;
    td_u32 bi_clr_important;
} osd_bit_map_info_header;

typedef struct {
    td_u8 blue;
    td_u8 green;
    td_u8 red;
    td_u8 reserved;
} osd_rgb_quad;

typedef struct {
    osd_bit_map_info_header bmi_header;
    osd_rgb_quad bmi_colors[OSD_MAX_PALETTE];
    td_u32 colors;  // entries of bmi_colors read from the file
} osd_bit_map_info;

typedef enum {
    OSD_COLOR_FMT_RGB444 = 0,
    OSD_COLOR_FMT_RGB4444 = 1,
    OSD_COLOR_FMT_RGB555 = 2,
    OSD_COLOR_FMT_RGB565 = 3,
    OSD_COLOR_FMT_RGB1555 = 4,  // 16-bit ARGB
    OSD_COLOR_FMT_RGB888 = 5,
    OSD_COLOR_FMT_RGB8888 = 6,  // 32-bit ARGB
    OSD_COLOR_FMT_CLUT2 = 7,    // 2-bit colour-table index
    OSD_COLOR_FMT_CLUT4 = 8,    // 4-bit colour-table index
    OSD_COLOR_FMT_BUTT
} osd_color_fmt;

typedef struct {
    osd_color_fmt color_fmt;
    td_u32 width;
    td_u32 height;
    td_u32 stride;
} osd_surface;

// A picture in the caller's buffer: rows of `stride` bytes, top row first.
// The loads fill width, height and stride; the canvas loads take them as
// the canvas's and clip the picture to it.
typedef struct {
    td_u32 width;
    td_u32 height;
    td_u32 stride;
    td_u8* rgb_buf;
    td_u32 buf_len;  // bytes at rgb_buf
} osd_logo;

// Reads and checks both headers and the colour table; -1 when the file is
// not a BMP file this reader takes.
td_s32 get_bmp_info(const td_char* filename, osd_bit_map_file_header* file_header, osd_bit_map_info* bmp_info);
// 0 for an uncompressed 8-, 16-, 24- or 32-bit bottom-up picture.
td_s32 is_support_bmp_file(const osd_bit_map_info* bmp_info);
// A colour in a 16-bit format (RGB444, RGB4444, RGB555, RGB565, RGB1555;
// the alpha bits set).
td_u16 osd_make_color_u16(td_u8 r, td_u8 g, td_u8 b, osd_color_fmt fmt);
// The picture as 16-bit ARGB (RGB1555).
td_s32 load_bmp(const td_char* filename, osd_logo* video_logo);
// The picture in one of RGB444 to RGB1555, RGB8888, CLUT2 or CLUT4 (the
// colour tables only from 8-bit pictures whose indices fit).
td_s32 load_bmp_ex(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt);
// The same into a canvas of the logo's width, height and stride.
td_s32 load_bmp_canvas(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt);
// The extension of a file name (after its last dot); null when it has none.
const td_char* get_ext_name(const td_char* filename);
// By extension: only "bmp" files are images here.
td_s32 load_image(const td_char* filename, osd_logo* video_logo);
td_s32 load_image_ex(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt);
td_s32 load_canvas_ex(const td_char* filename, osd_logo* video_logo, osd_color_fmt fmt);
// A surface of the picture's size in `virt` (len bytes); the surface gets
// the size and stride.
td_s32 create_surface_by_bit_map(const td_char* filename, osd_surface* surface, td_u8* virt, td_u32 len);
// A canvas of width x height, rows of stride bytes, in `virt`.
td_s32 create_surface_by_canvas(const td_char* filename, osd_surface* surface, td_u8* virt, td_u32 width,
                                td_u32 height, td_u32 stride, td_u32 len);
// The picture into an existing surface (its size and stride), clipped.
td_s32 load_bit_map_to_surface(const td_char* filename, const osd_surface* surface, td_u8* virt, td_u32 len);
