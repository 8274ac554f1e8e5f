/*
 * Builds and reads frame versions 0 and 1 for the layer's version objects. Each pack writes its
 * own fields after the five-byte header and leaves header, data and data check to
 * protocol_pack_frame. Each unpack lets protocol_unpack_frame fill the common fields, then sets
 * its own. Length and check come from the shared helpers at the version's data offset.
 */
#include "link/protocol_v1.h"

#include "log/log.h"

namespace {
// Five header bytes plus cmd at 5.
constexpr uint32_t kV0DataOffset = 6;
// Five header bytes, two sequence bytes, then cmd at 7.
constexpr uint32_t kV1DataOffset = 8;
}  // namespace

const protocol_obj_t protocol_v0_obj = {"protocol_v0", 0, v0_get_length, v0_check_data, v0_pack, v0_unpack};
const protocol_obj_t protocol_v1_obj = {"protocol_v1", 1, v1_get_length, v1_check_data, v1_pack, v1_unpack};

uint16_t v0_get_length(const uint8_t* frame) { return protocol_frame_length(frame, kV0DataOffset); }

int v0_check_data(const uint8_t* frame) {
    uint32_t calc = 0;
    int width = 0;
    return protocol_data_check(frame, kV0DataOffset, &calc, &width);
}

uint16_t v0_pack(uint8_t* out, const prot_msg* msg) {
    out[5] = msg->cmd;
    return protocol_pack_frame(out, msg, 0, kV0DataOffset);
}

int v0_unpack(const uint8_t* frame, prot_msg* msg) {
    protocol_unpack_frame(frame, msg, kV0DataOffset);
    // Version 0 carries no sequence, tag, target or sub, so they are zeroed.
    msg->seq = 0;
    msg->tag = 0;
    msg->target = 0;
    msg->sub = 0;
    msg->cmd = frame[5];
    return 1;
}

uint16_t v1_get_length(const uint8_t* frame) { return protocol_frame_length(frame, kV1DataOffset); }

int v1_check_data(const uint8_t* frame) {
    uint32_t calc = 0;
    int width = 0;
    const int ok = protocol_data_check(frame, kV1DataOffset, &calc, &width);
    // Only a one-byte check is logged; the received byte follows the n data bytes, so n = 3 reads
    // frame[11].
    if (!ok && width == 1) {
        SYS_LOGE("v1_check_data:err calc:%x recv:%x", static_cast<unsigned>(calc & 0xFF),
                 static_cast<unsigned>(frame[kV1DataOffset + frame[3]]));
    }
    return ok;
}

uint16_t v1_pack(uint8_t* out, const prot_msg* msg) {
    // Little-endian: seq 0x1234 puts 0x34 at 5 and 0x12 at 6.
    out[5] = static_cast<uint8_t>(msg->seq);
    out[6] = static_cast<uint8_t>(msg->seq >> 8);
    out[7] = msg->cmd;
    return protocol_pack_frame(out, msg, 1, kV1DataOffset);
}

int v1_unpack(const uint8_t* frame, prot_msg* msg) {
    protocol_unpack_frame(frame, msg, kV1DataOffset);
    msg->seq = static_cast<uint16_t>(frame[5] | frame[6] << 8);
    msg->tag = 0;
    msg->target = 0;
    msg->sub = 0;
    msg->cmd = frame[7];
    return 1;
}
