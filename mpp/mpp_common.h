// Frame helpers on VB blocks: picture layouts, frame records over a block,
// user frames and the picture conversions they need. Of these, the AI
// engine's image operations use the VB-block frame layout (ai/img_process);
// the rest the running system does not use.
#pragma once

#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"
#include "ss_mpi_vpss.h"

// Where the planes of a picture lie in its buffer.
struct mpp_pic_layout_t {
    td_u32 stride[3];  // bytes per line of each plane
    td_u32 offset[3];  // start of each plane
    td_u64 size;       // the whole picture
};

// Layout with the stride rounded up to 128 bytes: semi-planar 4:2:0 (28,
// 31) and 4:2:2 (27, 30) have a luma and a chroma plane, every other format
// one plane. A size above 30000 x 30000 gives an empty layout and -1.
int mpp_comm_get_pic_layout(td_u32 width, td_u32 height, ot_pixel_format format, mpp_pic_layout_t* layout);

// A pixel-format-28 frame record over a held block, mapped into the process
// (undone with ss_mpi_sys_munmap(virt_addr[0], layout->size)); 0 or -1.
int mpp_comm_prepare_frame_info(ot_vb_blk block, td_u32 width, td_u32 height, const mpp_pic_layout_t* layout,
                                ot_video_frame_info* frame);

// A frame whose planes lie one after the other in one VB block of any
// common pool. Stride and block size by pixel format, with the stride the
// width rounded up to 32 and rows the height rounded up to even:
// 28, 31: stride x rows x 3 / 2 (chroma at stride x rows); 27, 30:
// 2 x stride x rows; 42, 53: stride x rows; 33 to 41: stride doubled,
// 2 x stride x rows; 19 to 23: (width x bits + 7) / 8 rounded up to 32 for
// 8, 10, 12, 14, 16 bits, stride x height; 11, 18: 4 x stride x rows; any
// other: 3 x stride x rows. The second plane starts at stride x rows.
struct mpp_vb_frame_layout_t {
    td_u32 stride;
    td_u64 chroma_offset;
    td_u64 size;  // 0: the block cannot be taken
};
// Size 0 for a width or height of 0 or above 30000.
mpp_vb_frame_layout_t mpp_comm_vb_frame_layout(td_u32 width, td_u32 height, ot_pixel_format format);
// Fills `frame` (cleared first) over a taken block laid out as `layout` and
// maps the block whole: width and height as asked, progressive, the pixel
// format, both strides, plane addresses, pool id. 0, or -1 when the block
// has no address or cannot be mapped (the block stays held).
int mpp_comm_vb_frame_fill(ot_vb_blk block, td_u32 width, td_u32 height, ot_pixel_format format,
                           const mpp_vb_frame_layout_t& layout, ot_video_frame_info* frame);
// Undoes the mapping of such a frame (by its width, height and format).
void mpp_comm_vb_frame_unmap(const ot_video_frame_info& frame);

// Copies a picture into a block of any common pool and sends it to the
// group: `type` 33 (YUYV) is converted, anything else is taken as semi-planar
// 4:2:0 with the given stride. 0 or -1.
int mpp_comm_send_frame_to_vpss(ot_vpss_grp grp, const td_u8* picture, td_u32 length, td_u32 stride, ot_size size,
                                ot_pixel_format type);

// A 4:2:0 frame of `like`'s size in a block of any common pool, with its
// time stamp and crop offsets; give it back with mpp_comm_release_user_frame.
int mpp_comm_get_user_frame(const ot_video_frame_info* like, ot_video_frame_info* frame, ot_vb_blk* block);
int mpp_comm_release_user_frame(ot_vb_blk block, const ot_video_frame_info* frame);

// YUYV lines to a luma plane and an interleaved chroma plane of 4:2:0 (the
// chroma of the even lines, V before U as pixel format 28 stores it).
void mpp_comm_yuyv_to_nv12(const td_u8* yuyv, td_u32 src_stride, td_u32 width, td_u32 height, td_u8* luma,
                           td_u8* chroma, td_u32 dst_stride);
// Reverses the order of the two-byte units of a buffer (an odd last byte
// stays where it is).
void mpp_comm_one_chn_reversal(td_u8* buffer, td_u32 length);
