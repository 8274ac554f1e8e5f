/*
 * Runs the byte-framed protocol on the links of link_tab. Each tick reads one chunk into a link's
 * line buffer, looks for a valid header, waits for the whole frame, checks it and hands it to the
 * link's command table. protocol_send numbers, packs and writes outgoing messages. The version
 * objects in protocol_objs supply each link's length, data-check, pack and unpack steps, and the
 * exported helpers that take a data offset build, measure and check frames for a given layout.
 * Until protocol_init succeeds, send, ontick and the diagnostics tick return at once.
 */
#include "link/protocol_hal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "data_struct/check.h"
#include "link/protocol_v1.h"
#include "link/protocol_v2.h"
#include "log/log.h"

// Value-initialised; protocol_init must set its init flag before the ticks and protocol_send do
// anything.
protocol_link_tab_t link_tab{};

namespace {

// protocol_find_obj searches these by each object's version field, not by position.
const std::array<const protocol_obj_t*, PROTOCOL_VERSION_COUNT> protocol_objs = {
    &protocol_v0_obj, &protocol_v1_obj, &protocol_v2_obj};

// Returns the check width that the table function reports. A kind above PROTOCOL_CHECK_KIND_MAX is
// logged and gives width 0 with out untouched, which protocol_data_check treats as a failed check.
int run_check(const std::array<check_func_t, CHECK_KIND_COUNT>& tab, const uint8_t* bytes, uint16_t length,
              uint8_t kind, uint32_t* out) {
    if (kind > PROTOCOL_CHECK_KIND_MAX) {
        SYS_LOGE("check_type:%u", static_cast<unsigned>(kind));
        return 0;
    }
    return tab[kind](bytes, length, out);
}

// Advances the read index, clamped to the bytes held, so dropping more than is buffered only
// empties the buffer.
void drop(linebuf_t* lb, uint32_t n) { lb->read += std::min(n, get_line_buf_bave_len(lb)); }

// Handles one whole, checked frame at the front of the line buffer.
void run_unpack_item(protocol_link_entity* link, const protocol_obj_t* obj, const uint8_t* frame) {
    // Value-initialised, so any field the unpacker does not set stays 0.
    prot_msg msg{};
    obj->unpack(frame, &msg);
    // rx_seq and the receive diagnostics are updated even for frames that are then discarded for
    // their target.
    link->rx_seq = msg.seq;
    link_diag(&link->diag[1], msg.seq);
    msg.link = static_cast<uint8_t>(link->link);
    // On version 2, only frames for PROTOCOL_TARGET_SELF reach a handler; the two quiet targets
    // are dropped without a log line, and any other target is logged.
    if (link->protocol_version == 2 && msg.target != PROTOCOL_TARGET_SELF) {
        if (msg.target != PROTOCOL_TARGET_QUIET_1 && msg.target != PROTOCOL_TARGET_QUIET_2) {
            SYS_LOGE("unknown package 0x%x", static_cast<unsigned>(msg.target));
        }
        return;
    }
    // A link with no table, or a command with no row, drops the frame silently; delivered is set
    // only after a handler ran and is never cleared here.
    link_action_func handler = link->lookup ? link->lookup(msg.sub, msg.cmd) : nullptr;
    if (handler != nullptr) {
        handler(&msg);
        link->delivered = 1;
    }
}

// One read of at most PROTOCOL_READ_CHUNK bytes, then as many complete frames as the buffer holds.
// head_found survives between ticks, so a header found while its frame is incomplete is not
// scanned again.
void link_ontick(protocol_link_entity* link) {
    const protocol_obj_t* obj = protocol_find_obj(link->protocol_version);
    if (obj == nullptr) return;
    linebuf_t* lb = &link->lb;

    move_mem(lb);
    // room is capped by the free space so the chunk always fits; with a full buffer nothing is
    // read this tick.
    const uint32_t room = std::min(PROTOCOL_READ_CHUNK, get_line_buf_rest_len(lb));
    if (room > 0 && link->read != nullptr) {
        uint8_t chunk[PROTOCOL_READ_CHUNK];
        const uint16_t got = link->read(chunk, static_cast<uint16_t>(room));
        // The count is clamped to room again in case the read function reports more bytes than it
        // was allowed.
        write_linebuf(lb, chunk, static_cast<uint16_t>(std::min<uint32_t>(got, room)));
    }

    for (;;) {
        if (!link->head_found) {
            while (get_line_buf_bave_len(lb) >= PROTOCOL_HEAD_LEN) {
                const uint8_t* p = get_line_buf_ptr(lb);
                // A byte that is not the head byte, or a head byte whose header fails, is dropped
                // alone so that a real header starting one byte later is still found.
                if (p[0] == PROTOCOL_HEAD && protocol_head_valid(p)) {
                    link->head_found = 1;
                    break;
                }
                drop(lb, 1);
            }
            // Fewer than PROTOCOL_HEAD_LEN bytes remain; the scan resumes when more arrive.
            if (!link->head_found) return;
        }
        const uint8_t* frame = get_line_buf_ptr(lb);
        const uint32_t length = obj->get_length(frame);
        if (length > lb->size) {
            // The frame could never be completed in this buffer: waiting for
            // it would stall the link for good.
            SYS_LOGE("protocol_ontick:%s frame len:%u > buf size:%u", link->name, static_cast<unsigned>(length),
                     static_cast<unsigned>(lb->size));
            link->head_found = 0;
            drop(lb, PROTOCOL_HEAD_LEN);
            continue;
        }
        if (get_line_buf_bave_len(lb) < length) return;  // the rest comes with later ticks
        // Cleared before the data check so that both outcomes go back to a header scan.
        link->head_found = 0;
        if (!obj->check_data(frame)) {
            // Only the header is dropped: a frame may start inside the bad one.
            drop(lb, PROTOCOL_HEAD_LEN);
            continue;
        }
        // The frame is handled in place: the handler's data pointer points into the line buffer
        // and is invalid once the frame is dropped below.
        run_unpack_item(link, obj, frame);
        drop(lb, length);
        move_mem(lb);
    }
}

}  // namespace

// nullptr for a version that no object carries; link_ontick then skips the link and protocol_send
// logs and gives up.
const protocol_obj_t* protocol_find_obj(uint32_t version) {
    for (const protocol_obj_t* obj : protocol_objs) {
        if (obj->version == version) return obj;
    }
    return nullptr;
}

protocol_link_entity* get_link_tab(uint32_t index) {
    return index < PROTOCOL_LINK_COUNT ? &link_tab.link[index] : nullptr;
}

// Both return the check width in bytes, or 0 for an unknown kind; header and data checks come from
// separate tables.
int calc_header_check(const uint8_t* bytes, uint16_t length, uint8_t kind, uint32_t* out) {
    return run_check(head_check_func_tab, bytes, length, kind, out);
}

int calc_data_check(const uint8_t* bytes, uint16_t length, uint8_t kind, uint32_t* out) {
    return run_check(data_check_func_tab, bytes, length, kind, out);
}

// Checks bytes 1 to 4 of a candidate header; byte 0 is matched against PROTOCOL_HEAD by the caller
// (protocol_check_header does both).
int protocol_head_valid(const uint8_t* bytes) {
    const uint8_t ctrl = bytes[1];
    const uint8_t kind = protocol_ctrl_check_kind(ctrl);
    // The ctrl_high bits must be 0, and byte 2, the version, must be below PROTOCOL_VERSION_COUNT.
    if (kind > PROTOCOL_CHECK_KIND_MAX || protocol_ctrl_high(ctrl) != 0) return 0;
    if (bytes[2] >= PROTOCOL_VERSION_COUNT) return 0;
    uint32_t check = 0;
    // The check covers bytes 0 to 3, and only its low byte is compared with byte 4, whatever the
    // width.
    calc_header_check(bytes, 4, kind, &check);
    return (check & 0xFF) == bytes[4] ? 1 : 0;
}

int protocol_check_header(const uint8_t* bytes) {
    return bytes[0] == PROTOCOL_HEAD && protocol_head_valid(bytes) ? 1 : 0;
}

// For example, data_offset 6, length byte 10 and a two-byte data check give 6 + 10 + 2 = 18 bytes.
uint16_t protocol_frame_length(const uint8_t* frame, uint32_t data_offset) {
    return static_cast<uint16_t>(data_offset + frame[3] + protocol_ctrl_data_check_len(frame[1]));
}

// The data check runs over the whole frame up to the end of the data, header included, and is
// stored low byte first; width and calc are also handed back to the caller.
int protocol_data_check(const uint8_t* frame, uint32_t data_offset, uint32_t* calc, int* width) {
    const uint32_t end = data_offset + frame[3];
    *width = calc_data_check(frame, static_cast<uint16_t>(end), protocol_ctrl_check_kind(frame[1]), calc);
    // Widths other than 1 and 2, including 0 from an unknown kind, fail the check.
    switch (*width) {
    case 1:
        return frame[end] == (*calc & 0xFF) ? 1 : 0;
    case 2:
        return frame[end] == (*calc & 0xFF) && frame[end + 1] == ((*calc >> 8) & 0xFF) ? 1 : 0;
    default:
        return 0;
    }
}

// Returns the frame length, or 0 when len exceeds PROTOCOL_MAX_DATA or the check kind has no table
// entry.
uint16_t protocol_pack_frame(uint8_t* out, const prot_msg* msg, uint8_t version, uint32_t data_offset) {
    if (msg->len > PROTOCOL_MAX_DATA || msg->check_type > PROTOCOL_CHECK_KIND_MAX) return 0;
    const uint8_t kind = msg->check_type;
    out[0] = PROTOCOL_HEAD;
    // For example, need_ack 1, is_ack 0, kind 2 and ctrl_high 0 give 0x01 | 0x08 = 0x09.
    out[1] = static_cast<uint8_t>((msg->need_ack ? 1 : 0) | (msg->is_ack ? 2 : 0) | kind << 2 | msg->ctrl_high << 5);
    out[2] = version;
    out[3] = static_cast<uint8_t>(msg->len);
    uint32_t check = 0;
    calc_header_check(out, 4, kind, &check);
    out[4] = static_cast<uint8_t>(check);
    // Skipped for an empty message, whose data pointer must not be read.
    if (msg->len > 0) std::memcpy(out + data_offset, msg->data, msg->len);
    const uint32_t end = data_offset + msg->len;
    // The data check is written low byte first; a one-byte check ends the frame one byte after the
    // data, and any other width two bytes after.
    const int width = calc_data_check(out, static_cast<uint16_t>(end), kind, &check);
    out[end] = static_cast<uint8_t>(check);
    if (width == 1) return static_cast<uint16_t>(end + 1);
    out[end + 1] = static_cast<uint8_t>(check >> 8);
    return static_cast<uint16_t>(end + 2);
}

// Fills only the control flags, check kind, ctrl_high, length and data pointer; data points into
// frame, so it lives only as long as those bytes.
void protocol_unpack_frame(const uint8_t* frame, prot_msg* msg, uint32_t data_offset) {
    const uint8_t ctrl = frame[1];
    msg->need_ack = ctrl & 1;
    msg->is_ack = (ctrl >> 1) & 1;
    msg->check_type = protocol_ctrl_check_kind(ctrl);
    msg->ctrl_high = protocol_ctrl_high(ctrl);
    msg->len = frame[3];
    msg->data = frame + data_offset;
}

// Runs once, since a later call sees the init flag and returns. One link with no receive buffer,
// or one shorter than a header, stops initialisation of every link, and the ticks and
// protocol_send then stay no-ops.
void protocol_init(void) {
    if (link_tab.init) return;
    for (protocol_link_entity& link : link_tab.link) {
        if (link.rx_buf == nullptr || link.rx_buf_size < PROTOCOL_HEAD_LEN) {
            // No header would ever fit: the receive tick could only stall.
            SYS_LOGE("protocol_init:%s rx buf size:%u too small", link.name,
                     static_cast<unsigned>(link.rx_buf ? link.rx_buf_size : 0));
            return;
        }
    }
    // Each line buffer is bound to its link's receive buffer; diag[1] is fed received sequence
    // numbers in run_unpack_item.
    for (protocol_link_entity& link : link_tab.link) {
        SYS_LOGD("protocol_init:%s !", link.name);
        link.head_found = 0;
        link.tx_seq = 0;
        link.rx_seq = 0;
        init_linebuf(&link.lb, link.rx_buf, link.rx_buf_size);
        link_diag_init(&link.diag[0], link.name, PROTOCOL_SEQ_RANGE);
        link_diag_init(&link.diag[1], link.name, PROTOCOL_SEQ_RANGE);
    }
    link_tab.init = 1;
}

// Sends on the first link whose link field equals msg->link; with no match nothing is sent or
// logged, and the write result is not checked.
void protocol_send(prot_msg* msg) {
    if (!link_tab.init) return;
    for (protocol_link_entity& link : link_tab.link) {
        if (msg->link != link.link) continue;
        const protocol_obj_t* obj = protocol_find_obj(link.protocol_version);
        if (obj == nullptr) {
            SYS_LOGE("protocol_send err,can not find protocol_num:%d", static_cast<int>(link.protocol_version));
            return;
        }
        // The one-byte length cannot describe more, and the check tables
        // have three kinds: refuse rather than send a frame that lies.
        if (msg->len > PROTOCOL_MAX_DATA) {
            SYS_LOGE("protocol_send err,len:%u > %u", static_cast<unsigned>(msg->len),
                     static_cast<unsigned>(PROTOCOL_MAX_DATA));
            return;
        }
        if (msg->check_type > PROTOCOL_CHECK_KIND_MAX) {
            SYS_LOGE("protocol_send err,check_type:%u", static_cast<unsigned>(msg->check_type));
            return;
        }
        // Pre-increment: the first frame after init carries 1, and the uint16_t cast wraps 65535
        // to 0; msg->seq is overwritten for the caller.
        link.tx_seq = static_cast<uint16_t>(link.tx_seq + 1);
        msg->seq = link.tx_seq;
        uint8_t buf[PROTOCOL_PACK_BUF_LEN] = {};
        const uint16_t length = obj->pack(buf, msg);
        if (length > 0 && link.write != nullptr) link.write(buf, length);
        return;
    }
}

// Links are ticked in table order on the calling thread, each with one read per call.
void protocol_ontick(void) {
    if (!link_tab.init) return;
    for (protocol_link_entity& link : link_tab.link) link_ontick(&link);
}

// Ticks both diagnostics records of every link.
void protocol_link_diag_on_tick(void) {
    if (!link_tab.init) return;
    for (protocol_link_entity& link : link_tab.link) {
        link_diag_on_tick(&link.diag[0]);
        link_diag_on_tick(&link.diag[1]);
    }
}
