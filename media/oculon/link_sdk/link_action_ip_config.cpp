/*
 * Reads and writes the module's network settings for TCP 37256 commands 0x74 and 0x75. The read
 * packs the stored dotted strings into the 20-byte record and answers at once. The write copies
 * the request, takes the one-at-a-time flag and queues a pool task. The task checks the record and
 * saves it through extern_set_ip_config; when the module's own settings changed, it answers,
 * syncs, waits two seconds and reboots. The flag is released when the task ends or when it could
 * not be queued.
 */
#include "media/oculon/link_sdk/link_action_ip_config.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "data_struct/thread_pool.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log.h"
#include "misc/process/process_run.h"
#include "misc/config_ini/ip_config.h"
#include "net/tcp_client.h"

namespace {

constexpr uint32_t kRecordLen = 20;
// Leaves time for the answer frame to go out before the reboot.
constexpr auto kRebootDelay = std::chrono::seconds(2);

// 0 when idle, 1 while a 0x75 task is queued or running. The handler takes it by compare-exchange;
// the task clears it, or the handler does when queueing fails.
std::atomic<int> set_ip_pending{0};

// The handler's copy of a 0x75 request, owned by the task.
struct set_ip_request {
    prot_msg msg;
    // Owns the payload. msg.data is pointed at it after the copy, so the task never reads the
    // handler's frame buffer.
    std::vector<uint8_t> data;
};

void put_u32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void dotted_to_octets(const char* text, uint8_t* out) {
    // A field sscanf cannot parse leaves its octet as it was, so the caller's zeroed buffer
    // answers 0 there.
    std::sscanf(text, "%hhu.%hhu.%hhu.%hhu", &out[0], &out[1], &out[2], &out[3]);
}

void octets_to_dotted(const uint8_t* in, char* out, size_t size) {
    std::snprintf(out, size, "%u.%u.%u.%u", in[0], in[1], in[2], in[3]);
}

void answer(const prot_msg* msg, uint8_t value) { long_tcp_server_ack_protocol(msg->link, msg->cmd, &value, 1); }

bool is_192_168_144(const uint8_t* a) { return a[0] == 192 && a[1] == 168 && a[2] == 144; }

// A host's last octet on the /24 network: neither the network (0) nor the
// broadcast address (255).
bool is_host_octet(uint8_t v) { return v >= 1 && v <= 254; }

// Checks and stages the 20-byte record. 1 when it is saved (or nothing
// needed saving), 0 when refused or not saved; *own_changed tells whether
// the module's own settings were staged.
uint8_t apply_ip_config(const set_ip_request& req, bool* own_changed) {
    *own_changed = false;
    if (req.msg.len != kRecordLen) {
        SYS_LOGW("data len error %d", static_cast<int>(req.msg.len));
        return 0;
    }
    const uint8_t* ip = req.data.data();
    const uint8_t* mask = ip + 4;
    const uint8_t* gw = ip + 8;
    const uint8_t* cam = ip + 12;
    const uint32_t port = get_u32le(ip + 16);

    // The mask must be exactly 255.255.255.0. The camera must share the gateway's first three
    // octets, so it too lies on 192.168.144.
    const bool mask_ok = mask[0] == 255 && mask[1] == 255 && mask[2] == 255 && mask[3] == 0;
    const bool cam_net_ok = cam[0] == gw[0] && cam[1] == gw[1] && cam[2] == gw[2];
    if (!is_192_168_144(ip) || !is_192_168_144(gw) || !mask_ok || !cam_net_ok || !is_host_octet(ip[3]) ||
        !is_host_octet(gw[3]) || !is_host_octet(cam[3])) {
        SYS_LOGW("ip config range error, must is 192.168.144.xxx !");
        return 0;
    }
    if (port < 1 || port > 65535) {
        SYS_LOGW("ip config port error %u", port);
        return 0;
    }
    // Example: module .25, gateway .1 and camera .25 is refused, because the module and the camera
    // collide.
    if (ip[3] == gw[3] || ip[3] == cam[3] || gw[3] == cam[3]) {
        SYS_LOGW("ip config conflict!");
        return 0;
    }

    char ip_text[16], gw_text[16], cam_text[16];
    octets_to_dotted(ip, ip_text, sizeof ip_text);
    octets_to_dotted(gw, gw_text, sizeof gw_text);
    octets_to_dotted(cam, cam_text, sizeof cam_text);
    // The netmask is always stored as the text 255.255.255.0. A negative result refuses the
    // record, 1 marks the module's own settings as changed, and any other non-negative value
    // counts as saved without a restart.
    const int saved = extern_set_ip_config(ip_text, "255.255.255.0", gw_text, cam_text, static_cast<int>(port));
    if (saved < 0) return 0;
    *own_changed = saved == 1;
    return 1;
}

}  // namespace

void server_0_camera_sdk_get_ip_config_action(prot_msg* msg) {
    uint8_t out[kRecordLen] = {};
    const net_config_t* cfg = get_net_config();
    dotted_to_octets(cfg->ip, out);
    dotted_to_octets(cfg->netmask, out + 4);
    dotted_to_octets(cfg->gateway, out + 8);
    {
        // The camera fields change at run time under this lock.
        std::lock_guard<std::mutex> lock(get_tcp_client_info()->lock);
        dotted_to_octets(cfg->VideoAddress, out + 12);
        put_u32le(out + 16, cfg->VideoPort);
    }
    // Without need-ack nothing is sent.
    if (msg->need_ack) long_tcp_server_ack_protocol(msg->link, msg->cmd, out, kRecordLen);
}

void server_0_camera_sdk_set_ip_config_action(prot_msg* msg) {
    int idle = 0;
    if (!set_ip_pending.compare_exchange_strong(idle, 1)) return;  // one at a time; no answer

    auto* req = new (std::nothrow) set_ip_request{};
    if (req != nullptr) {
        try {
            req->msg = *msg;
            // Copies exactly len bytes, so the task never touches the caller's buffer after this
            // handler returns.
            if (msg->len > 0) req->data.assign(msg->data, msg->data + msg->len);
            req->msg.data = req->data.data();
        } catch (const std::bad_alloc&) {
            delete req;
            req = nullptr;
        }
    }
    // A task the pool does not take would leave the flag set for ever.
    if (req == nullptr || thread_pool_add_task(set_ip_config_thread, req) != 0) {
        SYS_LOGW("set ip task not queued");
        delete req;
        set_ip_pending.store(0);
        if (msg->need_ack) answer(msg, 0);
    }
}

void* set_ip_config_thread(void* copy) {
    std::unique_ptr<set_ip_request> req(static_cast<set_ip_request*>(copy));
    uint8_t result = 0;
    // When the pool is stopping, nothing is checked or saved, and the answer (if one was asked
    // for) is 0.
    if (get_thread_pool_running_flag() == 1) {
        bool own_changed = false;
        result = apply_ip_config(*req, &own_changed);
        if (own_changed) {
            // The new address holds after the restart; the client hears now.
            answer(&req->msg, 1);
            sync();
            std::this_thread::sleep_for(kRebootDelay);
            SYS_LOGW("reboot ...");
            // A failed reboot command is only logged, and the task goes on to its end.
            if (!process_run({"reboot"}).ok()) SYS_LOGE("reboot fail");
        }
    }
    if (req->msg.need_ack) answer(&req->msg, result);
    // Frees the copy before clearing the flag, so the next accepted request never meets the old
    // copy.
    req.reset();
    set_ip_pending.store(0);
    return nullptr;
}

int get_set_ip_pending(void) { return set_ip_pending.load(); }
