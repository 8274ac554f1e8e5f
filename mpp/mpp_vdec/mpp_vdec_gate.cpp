#include "mpp/mpp_vdec/mpp_vdec_gate.h"

#include "ss_mpi_types.h"

namespace {

enum class nal_role { none, key, picture };

nal_role h264_role(uint8_t header) {
    const unsigned type = header & 0x1Fu;
    if (type == 5) return nal_role::key;                         // IDR slice
    if ((type >= 1 && type <= 4) || (type >= 19 && type <= 21)) {  // other slices, partitions, extensions
        return nal_role::picture;
    }
    return nal_role::none;
}

nal_role h265_role(uint8_t header) {
    const unsigned type = (header >> 1) & 0x3Fu;
    if (type >= 16 && type <= 23) return nal_role::key;  // IRAP: BLA, IDR, CRA, reserved IRAP
    if (type < 32) return nal_role::picture;             // other VCL NAL units
    return nal_role::none;
}

}  // namespace

mpp_vdec_frame_kind mpp_vdec_frame_kind_of(int32_t payload_type, const uint8_t* data, uint32_t length) {
    nal_role (*role)(uint8_t) = nullptr;
    if (payload_type == OT_PT_H264) {
        role = h264_role;
    } else if (payload_type == OT_PT_H265) {
        role = h265_role;
    } else {
        return mpp_vdec_frame_kind::key;
    }
    bool any_nal = false;
    // A NAL unit's header is the byte after a start code 00 00 01 (the
    // four-byte form ends with the same three bytes); a NAL unit's payload
    // never holds 00 00 01.
    for (uint32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        any_nal = true;
        switch (role(data[i + 3])) {
            case nal_role::key: return mpp_vdec_frame_kind::key;
            case nal_role::picture: return mpp_vdec_frame_kind::picture;
            case nal_role::none: break;
        }
        i += 2;
    }
    return any_nal ? mpp_vdec_frame_kind::no_picture : mpp_vdec_frame_kind::picture;
}

void mpp_vdec_key_gate::lost(uint64_t frames) {
    if (frames == 0) return;
    waiting_ = true;
    lost_ += frames;
}

bool mpp_vdec_key_gate::admit(int32_t payload_type, const uint8_t* data, uint32_t length, uint64_t* gap_lost) {
    *gap_lost = 0;
    if (!waiting_) return true;
    switch (mpp_vdec_frame_kind_of(payload_type, data, length)) {
        case mpp_vdec_frame_kind::key:
            *gap_lost = lost_;
            waiting_ = false;
            lost_ = 0;
            return true;
        case mpp_vdec_frame_kind::no_picture: return true;
        case mpp_vdec_frame_kind::picture: break;
    }
    ++lost_;
    return false;
}
