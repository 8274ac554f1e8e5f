// Test material for the video engines, made at test time with ffmpeg and
// checked with libavcodec: test-pattern clips (Annex-B H.264 and H.265), raw
// NV21 pictures, ffmpeg's own scaling as a reference, an access-unit
// splitter, NAL unit types, PSNR and decoding. Independent of the stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ss_mpi_types.h"

namespace clips {

// A directory of its own under /tmp, removed with its files at the end.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

using bytes = std::vector<std::uint8_t>;

bytes read_file(const std::string& path);

// Runs ffmpeg (quiet, overwriting) with these arguments; true on exit 0.
bool ffmpeg(const std::vector<std::string>& args);

// `frames` pictures of ffmpeg's testsrc2 pattern at w x h, 30 fps: Annex-B
// H.264 (96) or H.265 (265), no B-frames, an IDR every `gop` pictures.
bool make_clip(ot_payload_type type, int w, int h, int frames, int gop, const std::string& path);
// The same pattern as raw NV21 pictures.
bool make_raw(int w, int h, int frames, const std::string& path);
// ffmpeg decoding `clip` and scaling it to w x h (bicubic), raw NV21.
bool reference_scaled(const std::string& clip, int w, int h, const std::string& path);

// An NV21 picture without padding: w x h luma, then w x h / 2 of V, U pairs.
struct nv21 {
    int w = 0;
    int h = 0;
    bytes data;
    std::size_t luma_size() const { return static_cast<std::size_t>(w) * h; }
    const std::uint8_t* luma() const { return data.data(); }
    const std::uint8_t* chroma() const { return data.data() + luma_size(); }
};
std::vector<nv21> split_raw(const bytes& raw, int w, int h);
// The picture of a semi-planar frame record (through its virtual addresses).
nv21 from_frame(const ot_video_frame& f);

// PSNR of two byte ranges in dB (99 when equal).
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
// The lower of the luma and chroma PSNRs of two pictures of one size.
double picture_psnr(const nv21& a, const nv21& b);

// NAL unit types in an Annex-B buffer.
std::vector<int> nal_types(const std::uint8_t* p, std::size_t n, ot_payload_type type);
// Access units of an Annex-B stream: a unit begins at an access-unit
// delimiter, a parameter set or SEI, or a picture's first slice, once the
// unit before has a slice.
std::vector<bytes> access_units(const bytes& es, ot_payload_type type);

// Decodes an Annex-B stream (whole, or frame by frame) with libavcodec.
std::vector<nv21> decode(const std::vector<bytes>& frames, ot_payload_type type);

// Whether a NAL unit type is a slice of an IDR picture.
bool is_idr(int nal_type, ot_payload_type type);

}  // namespace clips
