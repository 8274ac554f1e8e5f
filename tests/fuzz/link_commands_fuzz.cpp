// Fuzz harness of the five links with the product's own command tables:
// received bytes go through the real parsers into the real handlers, with
// the modules the handlers touch set up in-process (rings, video stream
// queue, media graph of the SDK stand-in with its feeder, RTSP server,
// worker pool, parameter store, housekeeping record). Everything the module
// sends is taken from the transmit rings and must be whole, well-formed
// frames. Runs inside the device sandbox (files, port 554, reboot stub).
//
// Input: byte 0 picks the link (low 3 bits mod 5: 0 camera link byte by
// byte, 1 TCP 37256 through receive ring 0 and the link's read function,
// 2 serial byte by byte, 3 UDP 37260 and 4 TCP 37260 through their rings and
// the pump), bit 3 the form of the rest, bit 4 a parser reset halfway.
// Raw form: the rest is the received byte stream. Frame form: the rest is a
// list of {ctrl, cmd, u16 n, n data bytes} that the harness frames with
// valid CRCs, so that the handlers see every command and length, not only
// the seeds' frames.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <sys/time.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include "data_struct/check.h"
#include "data_struct/queue_stream.h"
#include "data_struct/queue_table.h"
#include "data_struct/thread_pool.h"
#include "link/long_protocol.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "link/small_protocol_hal.h"
#include "media/oculon/ai_media_video.h"
#include "ss_mpi_vb.h"
#include "misc/config_ini/config_ini.h"
#include "misc/custom_misc_func.h"
#include "rtsp/rtsp.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Link : uint8_t { kCamera, kServer, kSerial, kUdp, kTcp, kLinkCount };

// Transmit rings: 0 TCP 37256 client, 1 camera, 2 UDP 37260, 3 TCP 37260.
constexpr uint32_t kLongRings[] = {0, 1};
constexpr uint32_t kSmallRings[] = {2, 3};

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t crc32(const uint8_t* p, uint32_t n) {
    uint32_t c = 0;
    crc_check_32bites(p, n, &c);
    return c;
}

uint16_t crc16(const uint8_t* p, uint32_t n) {
    uint32_t c = 0;
    crc_check_16bites(p, n, &c);
    return static_cast<uint16_t>(c);
}

Bytes drain(uint32_t ring) {
    Bytes all;
    uint8_t buf[65536];
    uint32_t n;
    while ((n = read_tx_queue(ring, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
    return all;
}

[[noreturn]] void bad_output(const char* what, uint32_t ring, size_t at) {
    std::fprintf(stderr, "transmit ring %u: %s at byte %zu\n", ring, what, at);
    std::abort();
}

// A ring holds whole frames only: a peer never sees a cut or corrupt one.
void check_long_ring(uint32_t ring) {
    const Bytes all = drain(ring);
    size_t i = 0;
    while (i < all.size()) {
        const uint8_t* h = &all[i];
        if (all.size() - i < LONG_PROT_HEAD_LEN + 4 || get_u32(h) != 0xBBAA6655u) bad_output("stray bytes", ring, i);
        const uint32_t n = get_u32(h + 5);
        if (all.size() - i < LONG_PROT_HEAD_LEN + 4 + static_cast<size_t>(n)) bad_output("cut frame", ring, i);
        if (crc32(h, 12) != get_u32(h + 12)) bad_output("head CRC", ring, i);
        if (crc32(h, LONG_PROT_HEAD_LEN + n) != get_u32(h + LONG_PROT_HEAD_LEN + n)) bad_output("CRC", ring, i);
        i += LONG_PROT_HEAD_LEN + 4 + n;
    }
}

void check_small_ring(uint32_t ring) {
    const Bytes all = drain(ring);
    size_t i = 0;
    while (i < all.size()) {
        const uint8_t* h = &all[i];
        if (all.size() - i < SMALL_PROT_FRAME_OVERHEAD || h[0] != 0x55 || h[1] != 0x66) bad_output("stray bytes", ring, i);
        const uint32_t n = static_cast<uint32_t>(h[3] | h[4] << 8);
        if (all.size() - i < SMALL_PROT_FRAME_OVERHEAD + static_cast<size_t>(n)) bad_output("cut frame", ring, i);
        const uint16_t crc = static_cast<uint16_t>(h[SMALL_PROT_HEAD_LEN + n] | h[SMALL_PROT_HEAD_LEN + n + 1] << 8);
        if (crc16(h, SMALL_PROT_HEAD_LEN + n) != crc) bad_output("CRC", ring, i);
        i += SMALL_PROT_FRAME_OVERHEAD + n;
    }
}

// As the process does before it ends: the threads stop and the media graph
// goes down, before any static object goes. Static objects made on first use
// go in the reverse order of their making, so this handler is registered
// again with each of the first inputs and every thousandth after (the last
// registered runs first), and set_up makes the platform's block registry,
// which the graph's shut-down uses, before the first registration (the
// first decoded frame may come many inputs later).
// Then the harness ends at once, running the leak check that the skipped
// rest of exit would run.
void end_process() {
    thread_pool_destroy();
    SS_RtspServerStop();
    ai_media_video_deinit();
    std::fflush(nullptr);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(1);
#endif
#endif
    std::_Exit(0);
}

// The clock is never set from a fuzzed time answer.
int keep_clock(const timeval*) { return 0; }

bool set_up() {
    // An accepted change of the module's address reboots: the sandbox's stub
    // only records it.
    const int fd = open("/run/devroot/reboot-record-only", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "run inside the device sandbox (tools/devroot)\n");
        std::abort();
    }
    close(fd);
    custom_misc_set_time_setter(keep_clock);
    iniparam_init();
    queue_table_init();
    queue_stream_init();
    long_protocol_tcp_client_init();
    long_protocol_tcp_server_init();
    link_sdk_register_tables();
    small_protocol_init();
    if (ai_media_video_init() != 0) std::abort();
    const ot_vb_blk warm_up = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 4096, nullptr);
    if (warm_up == OT_VB_INVALID_HANDLE || ss_mpi_vb_release_blk(warm_up) != TD_SUCCESS) std::abort();
    if (thread_pool_init(1) < 1) std::abort();
    return true;
}

// Frame form: {ctrl, cmd, u16 n, data} records, framed for the chosen link.
Bytes frames_of(Link link, const uint8_t* p, size_t size) {
    const bool is_long = link == kCamera || link == kServer;
    Bytes out;
    uint16_t seq = 1;
    size_t i = 0;
    while (size - i >= 4) {
        const uint8_t ctrl = p[i] & 3;
        const uint8_t cmd = p[i + 1];
        size_t n = static_cast<size_t>(p[i + 2] | p[i + 3] << 8);
        i += 4;
        if (n > size - i) n = size - i;
        if (!is_long && n > SMALL_PROT_MAX_FRAME - SMALL_PROT_FRAME_OVERHEAD) n = SMALL_PROT_MAX_FRAME - SMALL_PROT_FRAME_OVERHEAD;
        const size_t at = out.size();
        if (is_long) {
            out.resize(at + LONG_PROT_HEAD_LEN + 4 + n);
            long_prot_build(&out[at], ctrl, seq, cmd, p + i, static_cast<uint32_t>(n));
        } else {
            out.resize(at + SMALL_PROT_FRAME_OVERHEAD + n);
            uint8_t* f = &out[at];
            f[0] = 0x55;
            f[1] = 0x66;
            f[2] = ctrl;
            f[3] = static_cast<uint8_t>(n);
            f[4] = static_cast<uint8_t>(n >> 8);
            f[5] = static_cast<uint8_t>(seq);
            f[6] = static_cast<uint8_t>(seq >> 8);
            f[7] = cmd;
            for (size_t k = 0; k < n; ++k) f[SMALL_PROT_HEAD_LEN + k] = p[i + k];
            const uint16_t crc = crc16(f, static_cast<uint32_t>(SMALL_PROT_HEAD_LEN + n));
            f[SMALL_PROT_HEAD_LEN + n] = static_cast<uint8_t>(crc);
            f[SMALL_PROT_HEAD_LEN + n + 1] = static_cast<uint8_t>(crc >> 8);
        }
        i += n;
        ++seq;
    }
    return out;
}

// TCP 37256: the receive thread stores, the parse thread reads through the
// record's read function.
void feed_server(const uint8_t* data, size_t size) {
    long_link_entity* link = get_long_link_tcp_server_tab(0);
    size_t pos = 0;
    while (pos < size) {
        pos += write_rx_queue(0, data + pos, static_cast<uint32_t>(size - pos));
        uint8_t buf[4096];
        uint32_t n;
        while ((n = link->read(buf, sizeof buf)) > 0) {
            for (uint32_t i = 0; i < n; ++i) long_protocol_tcp_server_parse_char_ontick(0, buf[i]);
        }
    }
}

// UDP and TCP 37260: the receive thread stores, the pump reads and parses.
void feed_small_ring(uint32_t index, const uint8_t* data, size_t size) {
    const uint32_t ring = index + 1;  // UDP: ring 2, TCP 37260: ring 3
    size_t pos = 0;
    while (pos < size) {
        pos += write_rx_queue(ring, data + pos, static_cast<uint32_t>(size - pos));
        while (rx_queue_length(ring) > 0) small_prot_run_unpack_item(index);
    }
}

void feed(Link link, const uint8_t* data, size_t size) {
    switch (link) {
        case kCamera:
            for (size_t i = 0; i < size; ++i) long_protocol_tcp_client_parse_char_ontick(0, data[i]);
            break;
        case kServer:
            feed_server(data, size);
            break;
        case kSerial:
            for (size_t i = 0; i < size; ++i) small_prot_parse_char(get_small_link_info(0), data[i]);
            break;
        case kUdp:
            feed_small_ring(1, data, size);
            break;
        default:
            feed_small_ring(2, data, size);
            break;
    }
}

void reset(Link link) {
    switch (link) {
        case kCamera:
            long_protocol_tcp_client_parse_reset(0);
            break;
        case kServer:
            long_protocol_tcp_server_parse_reset(0);
            break;
        case kSerial:
            break;  // the serial line is never reconnected
        case kUdp:
            small_prot_parse_reset(1);
            break;
        default:
            small_prot_parse_reset(2);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    static unsigned long inputs = 0;
    if ((inputs < 1000 || inputs % 1000 == 0) && std::atexit(end_process) != 0) std::abort();
    ++inputs;
    if (size == 0) return 0;
    const Link link = static_cast<Link>((data[0] & 7) % kLinkCount);
    const bool framed = data[0] & 8;
    const bool halfway_reset = data[0] & 16;
    Bytes stream = framed ? frames_of(link, data + 1, size - 1) : Bytes(data + 1, data + size);

    // Each input starts on a clean parser, as after a new connection.
    for (Link l : {kCamera, kServer, kUdp, kTcp}) reset(l);
    long_prot_parse_clear(get_long_link_tcp_client_tab(0));
    long_prot_parse_clear(get_long_link_tcp_server_tab(0));
    small_link_entity* serial = get_small_link_info(0);
    serial->state = 0;
    serial->rx_count = 0;

    const size_t half = halfway_reset ? stream.size() / 2 : stream.size();
    feed(link, stream.data(), half);
    if (half < stream.size()) {
        reset(link);
        feed(link, stream.data() + half, stream.size() - half);
    }
    for (uint32_t r : kLongRings) check_long_ring(r);
    for (uint32_t r : kSmallRings) check_small_ring(r);
    return 0;
}
