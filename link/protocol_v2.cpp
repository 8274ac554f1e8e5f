/*
 * Builds and reads frame version 2, whose seq, tag, target, sub and cmd fill bytes 5 to 10 before
 * the data at 11. Pack and unpack handle only those bytes and leave header, data and check to the
 * shared protocol_hal helpers.
 */
#include "link/protocol_v2.h"

#include "log/log.h"

namespace {
constexpr uint32_t kV2DataOffset = 11;
}  // namespace

const protocol_obj_t protocol_v2_obj = {"protocol_v2", 2, v2_get_length, v2_check_data, v2_pack, v2_unpack};

uint16_t v2_get_length(const uint8_t* frame) { return protocol_frame_length(frame, kV2DataOffset); }

int v2_check_data(const uint8_t* frame) {
    uint32_t calc = 0;
    int width = 0;
    const int ok = protocol_data_check(frame, kV2DataOffset, &calc, &width);
    // Only a two-byte mismatch is logged, with the computed value, its low and high bytes, and the
    // two received bytes at 11 + n, low first.
    if (!ok && width == 2) {
        const uint8_t* recv = frame + kV2DataOffset + frame[3];
        SYS_LOGE("v2_check_data :err calc:%x [%x %x] recv:%x %x", static_cast<unsigned>(calc),
                 static_cast<unsigned>(calc & 0xFF), static_cast<unsigned>((calc >> 8) & 0xFF),
                 static_cast<unsigned>(recv[0]), static_cast<unsigned>(recv[1]));
    }
    return ok;
}

uint16_t v2_pack(uint8_t* out, const prot_msg* msg) {
    out[5] = static_cast<uint8_t>(msg->seq);
    out[6] = static_cast<uint8_t>(msg->seq >> 8);
    out[7] = msg->tag;
    out[8] = msg->target;
    out[9] = msg->sub;
    out[10] = msg->cmd;
    return protocol_pack_frame(out, msg, 2, kV2DataOffset);
}

int v2_unpack(const uint8_t* frame, prot_msg* msg) {
    protocol_unpack_frame(frame, msg, kV2DataOffset);
    msg->seq = static_cast<uint16_t>(frame[5] | frame[6] << 8);
    msg->tag = frame[7];
    msg->target = frame[8];
    msg->sub = frame[9];
    msg->cmd = frame[10];
    return 1;
}
