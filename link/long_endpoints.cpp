// The senders, frame entry and tick of the two long ends, side by side: the
// camera link (module as client, cmd 0x90 through the stream pack buffer)
// and TCP 37256 (module as server, cmd 0x90 refused). Each is one line over
// the code both share (long_protocol.h); what differs is the end's record
// and where a frame that no handler takes goes.
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"

namespace {

// A camera frame that no handler takes goes to the TCP 37256 client as an
// answer, whatever the camera's ctrl bits were.
void bridge_to_server(const prot_msg* msg) { long_tcp_server_ack_protocol(0, msg->cmd, msg->data, msg->len); }

// A client frame that no handler takes goes to the camera as a request with
// the client's need-ack bit.
void bridge_to_camera(const prot_msg* msg) { long_tcp_client_send(0, msg->cmd, msg->data, msg->len, msg->need_ack); }

const long_endpoint camera_end{"long_protocol_tcp_client_init", get_long_link_tcp_client_tab, PROT_TYPE_LONG_CLIENT,
                               true};
const long_endpoint server_end{"long_protocol_tcp_server_init", get_long_link_tcp_server_tab, PROT_TYPE_LONG_SERVER,
                               false};

}  // namespace

void long_protocol_tcp_client_init(void) { long_endpoint_init(camera_end); }
void long_protocol_tcp_server_init(void) { long_endpoint_init(server_end); }

void long_protocol_tcp_client_send(prot_msg* msg) { long_endpoint_send(camera_end, msg); }
void long_protocol_tcp_server_send(prot_msg* msg) { long_endpoint_send(server_end, msg); }

int long_tcp_client_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack) {
    return long_endpoint_send_parts(camera_end, link, cmd, data, len, need_ack, 0);
}
int long_tcp_server_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack) {
    return long_endpoint_send_parts(server_end, link, cmd, data, len, need_ack, 0);
}

int long_tcp_client_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len) {
    return long_endpoint_send_parts(camera_end, link, cmd, data, len, 0, 1);
}
int long_tcp_server_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len) {
    return long_endpoint_send_parts(server_end, link, cmd, data, len, 0, 1);
}

void long_prot_tcp_client_parse_char(long_link_entity* link, uint8_t byte) {
    long_prot_parse_char(link, byte, bridge_to_server);
}
void long_prot_tcp_server_parse_char(long_link_entity* link, uint8_t byte) {
    long_prot_parse_char(link, byte, bridge_to_camera);
}

void long_protocol_tcp_client_parse_tick(uint8_t index) { long_endpoint_parse_tick(camera_end, index); }
void long_protocol_tcp_server_parse_tick(uint8_t index) { long_endpoint_parse_tick(server_end, index); }
