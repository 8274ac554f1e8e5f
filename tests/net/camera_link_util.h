// Shared by the camera link tests: every link started as at start-up, and
// the three things that can hold the camera link up.
#pragma once

#include "data_struct/queue_table.h"
#include "net/tcp_client.h"
#include "net/tcp_sdk_server.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "net_test_util.h"

namespace net_test {

// Steps 5 and 14 to 17 of start-up.
inline void start_links() {
    queue_table_init();
    ASSERT_EQ(tcp_server_init(), 0);
    ASSERT_EQ(tcp_sdk_server_init(), 0);
    ASSERT_EQ(tcp_client_init(), 0);
    udp_server_init();
}

inline bool link_up() { return get_tcp_client_info()->link_up == 1; }

// Something that wants the camera link while it lives: a TCP 37256 client,
// a TCP 37260 client (with heartbeats), or rtsp_enable.
class Holder {
public:
    enum Kind { SDK_CLIENT, EX_CLIENT, RTSP_ENABLE };
    static const char* name(Kind k) {
        return k == SDK_CLIENT ? "TCP 37256 client" : k == EX_CLIENT ? "TCP 37260 client" : "rtsp_enable";
    }

    explicit Holder(Kind k) : kind_(k) {
        if (k == RTSP_ENABLE) {
            get_tcp_client_info()->rtsp_enable = 1;
            return;
        }
        peer_ = tcp_connect(kModuleIp, k == SDK_CLIENT ? kSdkPort : kExPort);
        running_ = true;
        keep_ = std::thread([this] {
            uint16_t seq = 1;
            while (running_) {
                peer_.send(kind_ == SDK_CLIENT ? long_frame(0x80, {1}, seq++, 1) : small_frame(0x00, {}, seq++, 0));
                for (int i = 0; i < 20 && running_; ++i) sleep_s(0.05);
            }
        });
    }
    ~Holder() { release(); }

    void release() {
        if (kind_ == RTSP_ENABLE) {
            get_tcp_client_info()->rtsp_enable = 0;
            return;
        }
        running_ = false;
        if (keep_.joinable()) keep_.join();
        peer_.close();
    }
    const Peer& peer() const { return peer_; }

private:
    Kind kind_;
    Peer peer_;
    std::atomic<bool> running_{false};
    std::thread keep_;
};

}  // namespace net_test
