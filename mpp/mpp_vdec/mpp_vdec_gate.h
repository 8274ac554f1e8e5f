// The decoder's key-frame gate: once frames of the camera's stream are lost
// on their way to the decoder (dropped by the stream queue, refused for
// their size, refused by the decoder), the frames that follow may predict
// from pictures the decoder never got, and decoding them gives broken
// pictures. The gate then holds back every picture up to the next key frame,
// so the decoder's last sound picture stays in place meanwhile.
//
// Key frames: H.264 IDR pictures (NAL unit type 5) and H.265 IRAP pictures
// (types 16 to 23). Frames that carry no picture (parameter sets, SEI,
// delimiters) pass the gate, so the parameter sets that a camera sends in
// frames of their own just before a key frame reach the decoder with it. A
// frame's picture is the first picture NAL unit in it; frames are Annex-B
// (start codes 00 00 01 or 00 00 00 01). Payload types other than H.264 and
// H.265 have no prediction between frames: every frame is a key frame.
#pragma once

#include <cstdint>

enum class mpp_vdec_frame_kind {
    key,         // starts with a key picture
    no_picture,  // NAL units without a picture only
    picture,     // another picture, or bytes without a NAL unit
};

// The kind of an encoded frame for a decoder of payload_type (96 H.264, 265 H.265).
mpp_vdec_frame_kind mpp_vdec_frame_kind_of(int32_t payload_type, const uint8_t* data, uint32_t length);

// One stream's gate; used by the feeder thread alone.
class mpp_vdec_key_gate {
public:
    // frames were lost right before the next frame offered: from now on
    // only a key frame (or a frame without a picture) passes.
    void lost(uint64_t frames);
    // True while the gate waits for a key frame.
    bool waiting() const { return waiting_; }
    // Whether a frame goes to the decoder. A frame held back counts as
    // lost. When the frame is the key frame that ends a wait, *gap_lost is
    // the number of frames lost in that gap; otherwise 0.
    bool admit(int32_t payload_type, const uint8_t* data, uint32_t length, uint64_t* gap_lost);

private:
    bool waiting_ = false;
    uint64_t lost_ = 0;  // frames lost in the current gap
};
