// The RTSP server object with its event loop and the one thread that runs it.
//
// Built on GStreamer's RTSP server: the listening socket and the session
// pool's reclamation run on this object's own main context, stepped by the
// event thread; each client connection runs on a thread of the server's
// client thread pool, so that a client waiting for its media never holds up
// the others or the listener.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RtspServer {
public:
    // Seconds without RTSP or RTCP activity after which a client's session is
    // reclaimed.
    static constexpr guint kSessionTimeoutS = 65;
    // Client threads of the server.
    static constexpr gint kClientThreads = 4;
    // Largest request body taken (Content-Length); a larger request is
    // answered 413 and its body is never stored. RTSP requests carry at most
    // a few parameter lines.
    static constexpr guint kMaxRequestBody = 4096;
    // RTSP connections held at once. Each costs descriptors, and the links
    // and the camera connection must always find theirs (the usual limit is
    // 1,024), so a connection over this count is closed as soon as it is
    // accepted.
    static constexpr guint kMaxClients = 64;
    // On destruction, how long the clients' threads are given to close their
    // connections, and how often the count is looked at meanwhile. A client
    // whose thread is still busy with a request after that is left to end on
    // its own (it holds references of its own to what it uses).
    static constexpr gint64 kCloseWaitMs = 2000;
    static constexpr gulong kClosePollMs = 5;

    RtspServer();
    // Fails media still waiting for their first frame, stops the listener
    // and the event thread, has every client closed on the thread that
    // serves it, then frees everything.
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // The event loop's context: sources of the server's own work run there.
    GMainContext* GetUsageEnvironmentObj() const { return context_; }
    // The text of the last failure (a port that could not be bound).
    const char* getResultMsg() const { return result_msg_.c_str(); }

    // Listens on TCP port `port` of every IPv4 address. 0; -1 when a port is
    // bound already; -2 when this one cannot be bound (getResultMsg tells why).
    int SetRTSPServerPort(uint16_t port);
    // The bound port, 0 before SetRTSPServerPort succeeded.
    uint16_t port() const { return port_; }

    // "rtsp://<address>/" (":<port>" added unless the port is 554). With
    // socket -1 the address is the host's own (the source address towards
    // other hosts), or eth0's when that comes out as 0.0.0.0,
    // 255.255.255.255 or 127.0.0.1; otherwise the socket's local address.
    // Null while no port is bound.
    const char* rtspURLPrefix(int socket);

    // Offers `factory`'s media as stream `name` ("/name"). 0; -1 for a null
    // name, -2 for a null factory. Takes a reference of its own.
    int addStream(const char* name, GstRTSPMediaFactory* factory);

    // Starts the event thread. 0; -1 when the thread exists already.
    int Start();
    // Stops the event thread and waits for it. 0 or the join's result; -1
    // when no thread exists.
    int Join();

    // RTSP connections currently held.
    guint client_count() const;

private:
    static gboolean on_listener_ready(GSocket* socket, GIOCondition condition, gpointer self);
    static void* SingleStepThread(void* self);
    // Has each client closed by its own thread and waits until none is left
    // (at most kCloseWaitMs).
    void close_clients();
    void SingleStep();
    std::string url_prefix_text(int socket) const;

    GMainContext* context_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    GSource* listener_ = nullptr;
    GSource* session_watch_ = nullptr;
    std::vector<GstRTSPMediaFactory*> factories_;
    std::unique_ptr<unsigned char[]> thread_;  // the event thread's handle
    std::atomic<int> running_{0};
    uint16_t port_ = 0;
    std::string result_msg_;
    std::string url_prefix_;
};

// The event loop's poll: a failure other than an interruption is reported on
// standard error with the descriptors that were watched, and the loop goes
// on as after a time-out.
gint rtsp_event_poll(GPollFD* fds, guint nfds, gint timeout_ms);

// The host's own IPv4 address as the URL prefix shows it (see rtspURLPrefix).
std::string rtsp_own_address(void);
