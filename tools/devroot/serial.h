// Relays the master side of /dev/ttyAMA4 to the Unix stream socket
// /run/devroot/serial.sock, like a serial line with at most one peer
// attached: bytes from the connected client go to the port, bytes from the
// port go to the client, or are lost while none is connected.
#pragma once

#include "root.h"

#include <poll.h>
#include <string>
#include <vector>

namespace devroot {

inline constexpr const char* kSerialSocket = "/run/devroot/serial.sock";

class SerialRelay {
public:
    // Listens on kSerialSocket; call after the pivot.
    explicit SerialRelay(SerialPty pty);

    // Appends the descriptors to watch this round.
    void add_poll_fds(std::vector<pollfd>& fds);
    // Handles the events of the descriptors added by the last add_poll_fds.
    void handle(const std::vector<pollfd>& fds);

private:
    void drop_client();

    SerialPty pty_;
    Fd listener_;
    Fd client_;
    bool client_eof_ = false;  // the client shut its sending side
    std::string to_port_;      // from the client, not yet taken by the pty
    std::string to_client_;    // from the port, not yet taken by the client
    int listener_slot_ = -1, client_slot_ = -1, master_slot_ = -1;
};

} // namespace devroot
