/*
 * Tests the reading of an Annex-B frame's NAL units into key, picture or no_picture for the
 * decoder's codec, and the key gate built on that reading. mpp_vdec_frame_kind_of looks at the
 * units of one frame. mpp_vdec_key_gate is told of lost frames through lost() before each admit().
 * After a loss, admit() holds back pictures until a key frame arrives, while frames without a
 * picture still pass. When a key frame ends the wait, admit() writes to gap the number of frames
 * lost and held back since the loss; in every other case it writes 0.
 */
#include "mpp/mpp_vdec/mpp_vdec_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kind = mpp_vdec_frame_kind;
constexpr int32_t kH264 = 96;
constexpr int32_t kH265 = 265;

// An Annex-B frame of NAL units with the given first header bytes (H.265:
// the first of its two header bytes), each with a short payload; long: the
// four-byte start code.
Bytes units(std::initializer_list<uint8_t> headers, bool long_start = true) {
    Bytes out;
    for (uint8_t h : headers) {
        if (long_start) out.push_back(0);
        // Each unit is a start code, the header byte and four payload bytes that hold no 00 00
        // pair, so no start code can appear inside a payload. Long start codes add a leading zero,
        // giving 00 00 00 01.
        out.insert(out.end(), {0, 0, 1, h, 0x88, 0x84, 0x21, 0xA0});
    }
    return out;
}
// H.264 header bytes (nal_ref_idc 3 or 0).
constexpr uint8_t kAud = 0x09, kSei = 0x06, kSps = 0x67, kPps = 0x68, kIdr = 0x65, kP = 0x41, kB = 0x01;
// In the low five bits these are H.264 types 12 (filler), 2 (partition A) and 20 (slice
// extension).
constexpr uint8_t kFiller = 0x0C, kPartA = 0x22, kSliceExt = 0x74;
// H.265 first header bytes: type << 1.
constexpr uint8_t h5(unsigned type) { return static_cast<uint8_t>(type << 1); }

TEST(VdecFrameKind, KeyFramesOfEachCodec) {
    struct Case {
        const char* name;
        int32_t type;
        Bytes frame;
        kind want;
    };
    Bytes escaped = units({kSps});
    // After 00 00 03 no start code follows, so the bytes from 01 onward are payload of the SPS,
    // and the frame holds no picture unit.
    escaped.insert(escaped.end(), {0, 0, 3, 1, kIdr});  // 00 00 03 01 is an escaped payload, no start code
    // A frame is key only when its first picture unit is an IDR, or for H.265 any type from 16 to
    // 23. Any other picture unit makes it a picture, as does a frame with no readable units: no
    // start code, a start code with nothing after it, or no bytes at all. Frames with only
    // parameter sets, SEI or delimiters are no_picture.
    const Case cases[] = {
        {"H.264 IDR with its parameter sets", kH264, units({kAud, kSps, kPps, kSei, kIdr, kIdr}), kind::key},
        {"H.264 IDR alone, short start codes", kH264, units({kIdr}, false), kind::key},
        {"H.264 IDR then filler", kH264, units({kIdr, kFiller}), kind::key},
        {"H.264 P", kH264, units({kAud, kP}), kind::picture},
        {"H.264 non-reference picture", kH264, units({kB}), kind::picture},
        {"H.264 data partition", kH264, units({kPartA}), kind::picture},
        {"H.264 slice extension", kH264, units({kSliceExt}), kind::picture},
        {"H.264 P before an IDR", kH264, units({kP, kIdr}), kind::picture},  // the P would decode broken
        {"H.264 parameter sets alone", kH264, units({kSps, kPps}), kind::no_picture},
        {"H.264 SPS alone", kH264, units({kSps}), kind::no_picture},
        {"H.264 SEI and delimiter", kH264, units({kAud, kSei}), kind::no_picture},
        {"H.264 escaped payload", kH264, escaped, kind::no_picture},
        {"bytes without a start code", kH264, Bytes(64, 0x5A), kind::picture},
        {"a start code at the very end", kH264, Bytes{0x41, 0, 0, 1}, kind::picture},
        {"empty", kH264, Bytes{}, kind::picture},
        {"H.265 IDR_W_RADL with VPS, SPS, PPS", kH265, units({h5(35), h5(32), h5(33), h5(34), h5(19)}), kind::key},
        {"H.265 IDR_N_LP", kH265, units({h5(20)}), kind::key},
        {"H.265 CRA", kH265, units({h5(21)}), kind::key},
        {"H.265 BLA_W_LP", kH265, units({h5(16)}), kind::key},
        {"H.265 reserved IRAP 23", kH265, units({h5(23)}), kind::key},
        {"H.265 TRAIL_R", kH265, units({h5(35), h5(1)}), kind::picture},
        {"H.265 RASL_N", kH265, units({h5(8)}), kind::picture},
        {"H.265 reserved VCL 24", kH265, units({h5(24)}), kind::picture},
        {"H.265 parameter sets and SEI", kH265, units({h5(32), h5(33), h5(34), h5(39)}), kind::no_picture},
        // The codec is the decoder's: the same bytes read as the other codec.
        {"H.264 IDR frame read as H.265", kH265, units({kAud, kSps, kPps, kIdr}), kind::picture},  // 0x09: type 4
        {"H.265 IDR frame read as H.264", kH264, units({h5(32), h5(33), h5(34), h5(19)}), kind::picture},  // 0x42: 2
        {"JPEG: every frame stands alone", 26, Bytes(16, 0x5A), kind::key},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mpp_vdec_frame_kind_of(c.type, c.frame.data(), static_cast<uint32_t>(c.frame.size())), c.want)
            << c.name;
    }
}

// A sequence of frames through the gate: losses, then what each frame does.
TEST(VdecKeyGate, HoldsPicturesBackFromALossToTheNextKeyFrame) {
    struct Step {
        uint64_t lost;    // frames lost right before this one
        Bytes frame;
        bool admitted;
        uint64_t gap;     // frames a gap lost, when this frame ends it
    };
    struct Case {
        const char* name;
        int32_t type;
        std::vector<Step> steps;
    };
    const Bytes idr = units({kAud, kSps, kPps, kIdr}), p = units({kAud, kP});
    const Bytes sps = units({kSps}), pps = units({kPps});
    const Bytes irap = units({h5(32), h5(33), h5(34), h5(19)}), trail = units({h5(1)}), vps = units({h5(32)});
    // The gap counts frames lost plus pictures held back. In "a loss waits for the IDR" it is 2
    // lost + 2 held = 4. In "losses add up across a wait" it is 1 + 1 held + 3 + 1 held + 2 = 8.
    // The SPS passed during the wait and is not counted.
    const Case cases[] = {
        {"no loss: everything passes", kH264, {{0, p, true, 0}, {0, p, true, 0}, {0, idr, true, 0}, {0, p, true, 0}}},
        {"a loss waits for the IDR",
         kH264,
         {{0, idr, true, 0}, {0, p, true, 0}, {2, p, false, 0}, {0, p, false, 0}, {0, idr, true, 4}, {0, p, true, 0}}},
        {"a loss right before an IDR costs nothing more", kH264, {{5, idr, true, 5}, {0, p, true, 0}}},
        {"parameter sets in frames of their own reach the decoder",
         kH264,
         {{1, p, false, 0}, {0, sps, true, 0}, {0, pps, true, 0}, {0, units({kIdr}), true, 2}, {0, p, true, 0}}},
        {"losses add up across a wait",
         kH264,
         {{1, p, false, 0}, {3, p, false, 0}, {0, sps, true, 0}, {2, idr, true, 8}}},
        {"junk is held back too", kH264, {{1, Bytes(40, 0x5A), false, 0}, {0, idr, true, 2}}},
        {"H.265 waits for an IRAP",
         kH265,
         {{1, trail, false, 0}, {0, vps, true, 0}, {0, trail, false, 0}, {0, irap, true, 3}, {0, trail, true, 0}}},
        {"an H.264 IDR does not end an H.265 wait", kH265, {{1, idr, false, 0}, {0, irap, true, 2}}},
    };
    for (const Case& c : cases) {
        // Each case starts with a fresh gate, so no wait carries over from one case to the next.
        mpp_vdec_key_gate gate;
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(i++));
            gate.lost(s.lost);
            // Setting gap to 99 first shows that admit writes it on every call, with 0 when the
            // frame ends no wait.
            uint64_t gap = 99;
            EXPECT_EQ(gate.admit(c.type, s.frame.data(), static_cast<uint32_t>(s.frame.size()), &gap), s.admitted);
            EXPECT_EQ(gap, s.gap);
        }
    }
}

}  // namespace
