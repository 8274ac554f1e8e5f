// Clients, UDP peers and the camera come and go, with resets and orderly
// closes, while the module sends on every link. Run it under the tsan and
// asan presets as well: no data race, no use of a closed or reused
// descriptor, no leaked descriptor, and every link still serves afterwards.
#include "camera_link_util.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "media/oculon/link_sdk/link_action_ex_sdk.h"

using namespace net_test;

namespace {

// Runs fn repeatedly on its own thread until stop is set; counts the rounds.
class Loop {
public:
    Loop(std::atomic<bool>& stop, std::function<void(int)> fn)
        : t_([this, &stop, fn] {
              for (int i = 0; !stop; ++i) {
                  fn(i);
                  rounds_ = i + 1;
              }
          }) {}
    ~Loop() { t_.join(); }
    int rounds() const { return rounds_; }

private:
    std::atomic<int> rounds_{0};
    std::thread t_;
};

}  // namespace

TEST(Churn, LinksSurviveComingAndGoingPeers) {
    start_links();
    FakeCamera camera;
    ASSERT_TRUE(camera.listen());
    ASSERT_TRUE(wait_until([] { return get_udp_server_info()->ready == 1 && get_tcp_server_info()->listening == 1; }, 5.0));
    const int fds_before = open_fds();

    std::atomic<bool> stop{false};
    {
        const Bytes payload(700, 0x5A);
        // The module's senders on all four rings.
        Loop to_client(stop, [&](int) {
            long_tcp_server_ack_protocol(0, 0x61, payload.data(), static_cast<uint32_t>(payload.size()));
            sleep_s(0.0005);
        });
        Loop to_camera(stop, [&](int) {
            long_tcp_client_send(0, 0x62, payload.data(), 200, 0);
            sleep_s(0.001);
        });
        Loop to_small(stop, [&](int i) {
            const uint8_t b = static_cast<uint8_t>(i);
            small_protocol_udp_ex_sdk_ack(0x63, &b, 1);
            small_protocol_tcp_ex_sdk_ack(0x64, &b, 1);
            sleep_s(0.002);
        });
        // TCP 37256 clients: each sends, reads a little and leaves, half of them with a reset.
        Loop sdk(stop, [&](int i) {
            Peer p = tcp_connect(kModuleIp, kSdkPort);
            p.send(long_frame(0x80, {1}, 1, 1));
            p.send(long_frame(0x65, Bytes(300, 1), 2, 1));
            Bytes got;
            p.recv_some(got, 0.02 * (i % 5));
            if (i % 2) p.abort();
        });
        // TCP 37260 clients, likewise.
        Loop ex(stop, [&](int i) {
            Peer p = tcp_connect(kModuleIp, kExPort);
            p.send(small_frame(0x00, {}, 1, 0));
            p.send(small_frame(0xFF, {1, 2}, 2, 1));
            Bytes got;
            p.recv_some(got, 0.03 * (i % 4));
            if (i % 2) p.abort();
        });
        // UDP peers from changing ports, empty datagrams among them.
        Loop udp(stop, [&](int i) {
            Peer p = udp_socket();
            udp_send(p, i % 3 ? small_frame(0xFF, {}, 1, 0) : Bytes{});
            sleep_s(0.01);
        });
        // The camera drops the link now and then; rtsp_enable flips.
        Loop cam(stop, [&](int i) {
            sleep_s(0.4);
            if (i % 3 == 0) camera.drop();
            get_tcp_client_info()->rtsp_enable = static_cast<uint8_t>(i % 2);
        });
        // At least 6 s, and enough rounds of every peer whatever the machine's
        // speed: the camera drops the link several times.
        const double start = now_s();
        wait_until(
            [&] {
                return now_s() - start >= 6.0 && sdk.rounds() >= 40 && ex.rounds() >= 40 && udp.rounds() >= 40 &&
                       cam.rounds() >= 10 && to_client.rounds() >= 100 && to_camera.rounds() >= 100 &&
                       to_small.rounds() >= 100;
            },
            90.0);
        EXPECT_GE(cam.rounds(), 10);
        EXPECT_GE(sdk.rounds(), 40);
        EXPECT_GE(ex.rounds(), 40);
        stop = true;
    }
    get_tcp_client_info()->rtsp_enable = 0;

    // Every link still serves.
    Peer sdk = tcp_connect(kModuleIp, kSdkPort);
    ASSERT_TRUE(wait_until(link_up, 4.0));
    const int conn = camera.accepted() - 1;
    ASSERT_TRUE(sdk.send(long_frame(0x66, {4, 2}, 1, 1)));
    ASSERT_TRUE(wait_until(
        [&] {
            Bytes b = camera.bytes(conn);
            bool bad = false;
            for (const auto& f : take_long_frames(b, &bad)) {
                if (f.cmd == 0x66) return true;
            }
            return bad;
        },
        3.0));
    Peer ex = tcp_connect(kModuleIp, kExPort);
    ASSERT_TRUE(wait_until([] { return get_tcp_sdk_server_info()->client_connected == 1; }, 3.0));
    ASSERT_TRUE(ex.send(small_frame(0x01, {}, 1, 1)));
    // Frames queued for earlier clients come first.
    Bytes pending;
    bool answered = false;
    wait_until(
        [&] {
            for (const auto& f : collect_frames(Proto::SMALL, pending, [&ex](Bytes& b) { ex.recv_some(b, 0.02); }, 1, 0.05)) {
                answered = answered || f.cmd == 0x01;
            }
            return answered;
        },
        3.0);
    EXPECT_TRUE(answered);

    // Once everyone has left, no descriptor is left over.
    sdk.close();
    ex.close();
    ASSERT_TRUE(wait_until(
        [] {
            return get_tcp_server_info()->client_connected == 0 && get_tcp_sdk_server_info()->client_connected == 0 &&
                   !link_up();
        },
        4.0));
    // The connector closes the camera socket after joining its threads.
    EXPECT_TRUE(wait_until([&] { return open_fds() <= fds_before; }, 5.0)) << open_fds() << " > " << fds_before;
}
