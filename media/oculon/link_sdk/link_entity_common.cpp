/*
 * Sends the module's own requests and answers onto the right link. The sdk_* wrappers pass
 * straight through to the long TCP server and client senders. Small answers are built as prot_msg
 * frames with is_ack set and handed to small_protocol_send. Direct answers follow the prot_type
 * and link of the request being answered. Indirect answers instead read the protocol and small
 * link stored in the shared 8-byte routing record, so they reach whoever last asked through a
 * small table.
 */
#include "media/oculon/link_sdk/link_entity_common.h"

#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "link/small_protocol_hal.h"
#include "log/log.h"
#include "net/tcp_sdk_server.h"
#include "net/udp_server.h"

// Fails the build if the routing record stops being eight one-byte fields, for example if a field
// is added or an atomic grows.
static_assert(sizeof(Oculon_server_protocol_mian_info_t) == 8);

// Value-initialised, so every switch and both routing bytes start at 0 before any small request is
// recorded.
static Oculon_server_protocol_mian_info_t Oculon_server_protocol_mian_info{};

namespace {

// Small-link numbers as they appear in the record's small_link byte and in the link argument of
// small_ack.
enum : uint8_t { kSmallSerial = 0, kSmallUdp = 1, kSmallTcp = 2 };

// A small answer (need-ack 0, is-ack 1) on small link 0, 1 or 2.
void small_ack(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n) {
    // Fields left unset stay zero from value-initialisation, which gives the need-ack 0 that the
    // small answer requires.
    prot_msg m{};
    m.link = link;
    m.cmd = cmd;
    m.len = n;
    m.is_ack = 1;
    m.data = data;
    m.prot_type = PROT_TYPE_SMALL;
    small_protocol_send(&m);
}

}  // namespace

Oculon_server_protocol_mian_info_t* get_Oculon_server_protocol_mian_info(void) {
    return &Oculon_server_protocol_mian_info;
}

void sdk_server_common_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n, uint8_t need_ack) {
    long_tcp_server_send(link, cmd, data, n, need_ack);
}

void sdk_server_common_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n) {
    long_tcp_server_ack_protocol(link, cmd, data, n);
}

void sdk_client_common_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n, uint8_t need_ack) {
    long_tcp_client_send(link, cmd, data, n, need_ack);
}

void sdk_client_common_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n) {
    long_tcp_client_ack_protocol(link, cmd, data, n);
}

int sdk_small_common_ack_to_peer(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n) {
    bool peer;
    // For example, link 1 before any datagram has set peer_valid to 1 returns 0 without sending;
    // any link above 2 is refused the same way.
    switch (link) {
    case kSmallSerial: peer = true; break;
    case kSmallUdp: peer = get_udp_server_info()->peer_valid.load() == 1; break;
    case kSmallTcp: peer = get_tcp_sdk_server_info()->client_connected.load() == 1; break;
    default: peer = false; break;
    }
    if (!peer) return 0;
    small_ack(link, cmd, data, n);
    return 1;
}

void Oculon_sdk_direct_common_ack_protocol(const prot_msg* msg, const uint8_t* data, uint32_t n) {
    // The answer reuses the request's link and cmd; only the data and length are new.
    switch (msg->prot_type) {
    case PROT_TYPE_LONG_SERVER: {
        prot_msg m{};
        m.link = msg->link;
        m.cmd = msg->cmd;
        m.len = n;
        m.is_ack = 1;
        m.data = data;
        m.prot_type = PROT_TYPE_LONG_SERVER;
        long_protocol_tcp_server_send(&m);
        break;
    }
    case PROT_TYPE_SMALL:
        // A link number at or above SMALL_LINK_COUNT is dropped silently instead of reaching the
        // small sender.
        if (msg->link < SMALL_LINK_COUNT) small_ack(msg->link, msg->cmd, data, n);
        break;
    default:  // the camera link: the module answers the camera nothing
        break;
    }
}

void Oculon_sdk_indirect_common_ack_protocol(const prot_msg* msg, const uint8_t* data, uint32_t n) {
    // The route comes from the last request a small table accepted, not from msg. A long-server
    // protocol answers on TCP 37256 link 0, a small one on the recorded small link, and any other
    // value sends nothing.
    const uint8_t prot = Oculon_server_protocol_mian_info.prot.load();
    if (prot == PROT_TYPE_LONG_SERVER) {
        long_tcp_server_ack_protocol(0, msg->cmd, data, n);
        return;
    }
    if (prot != PROT_TYPE_SMALL) return;
    uint8_t cmd;
    // Small links use their own command numbers: 0xA3 answers as 0x04, 0xAA as 0x06 and 0xA2 as
    // 0x03. Any other cmd is logged and not sent.
    switch (msg->cmd) {
    case 0xA3: cmd = 0x04; break;
    case 0xAA: cmd = 0x06; break;
    case 0xA2: cmd = 0x03; break;
    default:
        SYS_LOGE("unknow cmdid");
        return;
    }
    const uint8_t link = Oculon_server_protocol_mian_info.small_link.load();
    // An out-of-range recorded link drops the answer without logging.
    if (link < SMALL_LINK_COUNT) small_ack(link, cmd, data, n);
}
