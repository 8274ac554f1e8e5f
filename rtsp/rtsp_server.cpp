/*
 * Runs an RTSP server on a GLib main context of its own, stepped by one event thread. The
 * constructor builds the library server with a client thread pool that records, on each client,
 * the context of the thread serving it. SetRTSPServerPort attaches the listening socket and the
 * session-pool watch to that context, addStream mounts factories, and Start and Join run and stop
 * the thread. Each connection passes through on_listener_ready, which refuses it beyond
 * kMaxClients. Each client gets handlers that fix its session timeout and hold the shared media
 * across a DESCRIBE. The destructor relies on the recorded contexts to close each client on its
 * own thread.
 */
#include "rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtsp/ithread.h"
#include "rtsp/rtsp_media.h"

namespace {

// A multicast group only used to ask the kernel which source address it
// would send from; connecting a datagram socket sends nothing.
constexpr const char* kProbeGroup = "228.67.43.91";
constexpr uint16_t kProbePort = 15947;
// The default RTSP port; the URL prefix leaves it out.
constexpr uint16_t kDefaultRtspPort = 554;

// Asks the kernel for eth0's IPv4 address; INADDR_ANY when the socket cannot be made or the
// interface has no address.
in_addr_t eth0_address() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INADDR_ANY;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "eth0");
    ifr.ifr_addr.sa_family = AF_INET;
    in_addr_t a = INADDR_ANY;
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
    close(fd);
    return a;
}

// Connecting a UDP socket makes the kernel choose a route and a local address, which getsockname
// reads; INADDR_ANY when there is no route or a call fails.
in_addr_t route_source_address() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INADDR_ANY;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kProbePort);
    inet_pton(AF_INET, kProbeGroup, &to.sin_addr);
    in_addr_t a = INADDR_ANY;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
        a = me.sin_addr.s_addr;
    }
    close(fd);
    return a;
}

std::string dotted(in_addr_t a) {
    // Preset so that a failed inet_ntop still yields a valid address text.
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr in{};
    in.s_addr = a;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

void on_new_session(GstRTSPClient*, GstRTSPSession* session, gpointer) {
    gst_rtsp_session_set_timeout(session, RtspServer::kSessionTimeoutS);
    // No grace time is added beyond kSessionTimeoutS.
    g_object_set(session, "extra-timeout", 0u, nullptr);
}

// The shared media held for a client between its DESCRIBE's lookup and the
// answer (rtsp_media::factory_hold_shared).
constexpr const char* kHeldMediaKey = "oculon-held-media";

// Always answers OK: with no URI, mount points or matching factory, the library handles the
// DESCRIBE as usual. The held media is stored under kHeldMediaKey with a destroy notify, so
// replacing the key (the next DESCRIBE or on_send_message) or finalising the client releases it.
GstRTSPStatusCode on_pre_describe(GstRTSPClient* client, GstRTSPContext* ctx, gpointer) {
    if (ctx == nullptr || ctx->uri == nullptr || ctx->uri->abspath == nullptr) return GST_RTSP_STS_OK;
    GstRTSPMountPoints* mounts = gst_rtsp_client_get_mount_points(client);
    if (mounts == nullptr) return GST_RTSP_STS_OK;
    GstRTSPMediaFactory* factory = gst_rtsp_mount_points_match(mounts, ctx->uri->abspath, nullptr);
    g_object_unref(mounts);
    if (factory == nullptr) return GST_RTSP_STS_OK;
    GstRTSPMedia* held = rtsp_media::factory_hold_shared(factory);
    g_object_unref(factory);
    g_object_set_data_full(G_OBJECT(client), kHeldMediaKey, held,
                           [](gpointer m) { rtsp_media::factory_release(static_cast<GstRTSPMedia*>(m)); });
    return GST_RTSP_STS_OK;
}

// The DESCRIBE is answered: the client has the media (or none), so the hold
// ends.
void on_send_message(GstRTSPClient* client, GstRTSPContext* ctx, GstRTSPMessage*, gpointer) {
    // Only the answer to a DESCRIBE ends the hold; ctx->request is the request being answered.
    if (ctx == nullptr || ctx->request == nullptr || ctx->request->type != GST_RTSP_MESSAGE_REQUEST ||
        ctx->request->type_data.request.method != GST_RTSP_DESCRIBE) {
        return;
    }
    // Clearing the key runs the destroy notify set in on_pre_describe, which gives the media to
    // factory_release.
    g_object_set_data(G_OBJECT(client), kHeldMediaKey, nullptr);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_describe), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), nullptr);
}

// The watch fires when sessions may have expired; cleanup drops them, and TRUE keeps the watch
// attached.
gboolean on_session_pool_due(GstRTSPSessionPool* pool, gpointer) {
    gst_rtsp_session_pool_cleanup(pool);
    return TRUE;
}

// The client thread pool: the library's own, which also notes on each client
// the context of the thread that serves it. A client's connection may only
// be closed there: closing it from another thread races with the thread that
// reads and writes it.
constexpr const char* kClientContextKey = "oculon-client-context";

struct ClientThreadPool {
    GstRTSPThreadPool parent;
};
struct ClientThreadPoolClass {
    GstRTSPThreadPoolClass parent_class;
};

G_DEFINE_TYPE(ClientThreadPool, client_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

GstRTSPThread* client_thread_pool_get_thread(GstRTSPThreadPool* pool, GstRTSPThreadType type, GstRTSPContext* ctx) {
    // The library's pool picks the thread. For a client thread, the client keeps a reference to
    // that thread's context until it is finalised or the key is set again.
    GstRTSPThread* thread = GST_RTSP_THREAD_POOL_CLASS(client_thread_pool_parent_class)->get_thread(pool, type, ctx);
    if (thread != nullptr && type == GST_RTSP_THREAD_TYPE_CLIENT && ctx != nullptr && ctx->client != nullptr) {
        g_object_set_data_full(G_OBJECT(ctx->client), kClientContextKey, g_main_context_ref(thread->context),
                               reinterpret_cast<GDestroyNotify>(g_main_context_unref));
    }
    return thread;
}

void client_thread_pool_class_init(ClientThreadPoolClass* klass) {
    GST_RTSP_THREAD_POOL_CLASS(klass)->get_thread = client_thread_pool_get_thread;
}

void client_thread_pool_init(ClientThreadPool*) {}

gboolean close_client(gpointer client) {
    gst_rtsp_client_close(GST_RTSP_CLIENT(client));
    return G_SOURCE_REMOVE;
}

// Asks the thread that serves the client to close it. A client without a
// thread of its own runs on the server's event loop (`loop`).
GstRTSPFilterResult close_on_own_thread(GstRTSPServer*, GstRTSPClient* client, gpointer loop) {
    auto* context = static_cast<GMainContext*>(g_object_get_data(G_OBJECT(client), kClientContextKey));
    // The client is referenced until close_client has run. KEEP leaves the server's client list
    // alone here; the close itself removes the client.
    g_main_context_invoke_full(context != nullptr ? context : static_cast<GMainContext*>(loop), G_PRIORITY_HIGH,
                               close_client, g_object_ref(client), g_object_unref);
    return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult count_client(GstRTSPServer*, GstRTSPClient*, gpointer n) {
    ++*static_cast<guint*>(n);
    return GST_RTSP_FILTER_KEEP;
}

// Takes the next pending connection off the listening socket and closes it.
void refuse_connection(GSocket* listener) {
    // With nothing pending the accept fails and nothing happens.
    GSocket* s = g_socket_accept(listener, nullptr, nullptr);
    if (s == nullptr) return;
    g_socket_close(s, nullptr);
    g_object_unref(s);
}

// Destroying detaches the source from its context, and the unref drops this object's reference;
// nulling makes a second call a no-op.
void drop_source(GSource*& s) {
    if (s == nullptr) return;
    g_source_destroy(s);
    g_source_unref(s);
    s = nullptr;
}

}  // namespace

gint rtsp_event_poll(GPollFD* fds, guint nfds, gint timeout_ms) {
    // The layouts match, so the GLib array goes to poll unchanged.
    static_assert(sizeof(GPollFD) == sizeof(pollfd));
    int r = poll(reinterpret_cast<pollfd*>(fds), nfds, timeout_ms);
    // An interruption returns -1 with errno intact; any other failure is reported and returns 0,
    // as if the wait timed out.
    if (r >= 0 || errno == EINTR || errno == EAGAIN) return r;
    int err = errno;
    std::fprintf(stderr, "BasicTaskScheduler::SingleStep(): select() fails: %s\n", std::strerror(err));
    std::fprintf(stderr, "socket numbers used in the select() call:");
    for (guint i = 0; i < nfds && fds != nullptr; ++i) std::fprintf(stderr, " %d", fds[i].fd);
    std::fprintf(stderr, "\n");
    return 0;
}

std::string rtsp_own_address(void) {
    in_addr_t a = route_source_address();
    // eth0 is used only when the route gives none, broadcast or loopback and eth0 itself has an
    // address.
    if (a == htonl(INADDR_ANY) || a == htonl(INADDR_BROADCAST) || a == htonl(INADDR_LOOPBACK)) {
        in_addr_t e = eth0_address();
        if (e != INADDR_ANY) a = e;
    }
    return dotted(a);
}

RtspServer::RtspServer() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    context_ = g_main_context_new();
    g_main_context_set_poll_func(context_, rtsp_event_poll);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, "0.0.0.0");
    gst_rtsp_server_set_content_length_limit(server_, kMaxRequestBody);
    // The server takes its own reference to the pool, so ours is dropped right after.
    auto* threads = static_cast<GstRTSPThreadPool*>(g_object_new(client_thread_pool_get_type(), nullptr));
    gst_rtsp_thread_pool_set_max_threads(threads, kClientThreads);
    gst_rtsp_server_set_thread_pool(server_, threads);
    g_object_unref(threads);
    g_signal_connect(server_, "client-connected", G_CALLBACK(on_client_connected), nullptr);
}

RtspServer::~RtspServer() {
    // Media waiting for a first frame are failed first, so no client thread sits out that wait.
    for (GstRTSPMediaFactory* f : factories_) rtsp_media::factory_abort_waiting(f);
    // The listener goes before the join, so no connection is accepted while clients are closed.
    drop_source(listener_);
    Join();  // no connection is accepted from here on
    close_clients();
    drop_source(session_watch_);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    // Drops the references addStream took for factories_; the mount points keep theirs until the
    // server goes.
    for (GstRTSPMediaFactory* f : factories_) g_object_unref(f);
    factories_.clear();
    g_object_unref(mounts);
    g_object_unref(server_);
    g_main_context_unref(context_);
}

int RtspServer::SetRTSPServerPort(uint16_t port) {
    // Only one port may be bound per server.
    if (listener_ != nullptr) return -1;
    gst_rtsp_server_set_service(server_, std::to_string(port).c_str());
    GError* err = nullptr;
    GSocket* socket = gst_rtsp_server_create_socket(server_, nullptr, &err);
    if (socket == nullptr) {
        result_msg_ = err != nullptr ? err->message : "cannot listen";
        g_clear_error(&err);
        return -2;
    }
    // The listener's own handler counts the connections before the server
    // makes a client of one (the source keeps the socket).
    GSource* s = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_PRI), nullptr);
    // The source keeps the socket alive.
    g_object_unref(socket);
    g_source_set_callback(s, G_SOURCE_FUNC(on_listener_ready), this, nullptr);
    g_source_attach(s, context_);
    listener_ = s;
    port_ = port;
    result_msg_.clear();

    // Session reclamation starts only once a port is bound.
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
    session_watch_ = gst_rtsp_session_pool_create_watch(pool);
    g_source_set_callback(session_watch_, G_SOURCE_FUNC(on_session_pool_due), nullptr, nullptr);
    g_source_attach(session_watch_, context_);
    g_object_unref(pool);
    return 0;
}

void RtspServer::close_clients() {
    gst_rtsp_server_client_filter(server_, close_on_own_thread, context_);
    // Deadline in microseconds: 2000 ms gives now + 2,000,000; polling every 5 ms allows about 400
    // looks.
    const gint64 deadline = g_get_monotonic_time() + kCloseWaitMs * G_TIME_SPAN_MILLISECOND;
    while (client_count() > 0 && g_get_monotonic_time() < deadline) g_usleep(kClosePollMs * 1000);
}

// Visits every client without removing any, so the count leaves the list unchanged.
guint RtspServer::client_count() const {
    guint n = 0;
    gst_rtsp_server_client_filter(server_, count_client, &n);
    return n;
}

gboolean RtspServer::on_listener_ready(GSocket* socket, GIOCondition condition, gpointer self) {
    auto* server = static_cast<RtspServer*>(self);
    // With 64 clients held, the 65th connection is accepted and closed at once; CONTINUE keeps the
    // listener attached.
    if (server->client_count() >= kMaxClients) {
        refuse_connection(socket);
        return G_SOURCE_CONTINUE;
    }
    // Otherwise the library accepts the connection and makes a client of it.
    return gst_rtsp_server_io_func(socket, condition, server->server_);
}

std::string RtspServer::url_prefix_text(int socket) const {
    std::string addr;
    if (socket >= 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        // A socket that is not IPv4, or whose address cannot be read, gives empty text, so
        // rtspURLPrefix returns null.
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&me), &len) != 0 || me.sin_family != AF_INET) return {};
        addr = dotted(me.sin_addr.s_addr);
    } else {
        addr = rtsp_own_address();
    }
    if (port_ == kDefaultRtspPort) return "rtsp://" + addr + "/";
    return "rtsp://" + addr + ":" + std::to_string(port_) + "/";
}

const char* RtspServer::rtspURLPrefix(int socket) {
    if (listener_ == nullptr) return nullptr;
    std::string text = url_prefix_text(socket);
    if (text.empty()) return nullptr;
    // Kept in a member, so the returned pointer stays valid until the next call.
    url_prefix_ = text.substr(0, 1023);
    return url_prefix_.c_str();
}

int RtspServer::addStream(const char* name, GstRTSPMediaFactory* factory) {
    if (name == nullptr) return -1;
    if (factory == nullptr) return -2;
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    // Two references: one for factories_, the other passed to the mount points, which take
    // ownership of it.
    factories_.push_back(GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
    gst_rtsp_mount_points_add_factory(mounts, ("/" + std::string(name)).c_str(),
                                      GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
    g_object_unref(mounts);
    return 0;
}

int RtspServer::Start() {
    if (thread_ != nullptr) return -1;
    // The handle buffer is sized by ithread_get_handle_size.
    thread_ = std::make_unique<unsigned char[]>(static_cast<size_t>(ithread_get_handle_size()));
    // Set before the thread is created, so its first check of the flag finds 1.
    running_.store(1);
    if (ithread_create(thread_.get(), SingleStepThread, this) != 0) {
        running_.store(0);
        // A failed start leaves no handle, so Start can be tried again.
        thread_.reset();
        return -1;
    }
    return 0;
}

int RtspServer::Join() {
    if (thread_ == nullptr) return -1;
    running_.store(0);
    // Wakes the blocking iteration, so the loop sees the cleared flag and the join returns.
    g_main_context_wakeup(context_);
    int r = ithread_join(thread_.get(), nullptr);
    thread_.reset();
    return r;
}

// Blocks until a source is ready or the context is woken.
void RtspServer::SingleStep() { g_main_context_iteration(context_, TRUE); }

void* RtspServer::SingleStepThread(void* arg) {
    auto* self = static_cast<RtspServer*>(arg);
    // The kernel refuses names over 15 characters: keep the first 15.
    std::string name = self->url_prefix_text(-1).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    // Makes context_ this thread's default while the loop runs, and pops it before the thread
    // ends.
    g_main_context_push_thread_default(self->context_);
    while (self->running_.load() != 0) self->SingleStep();
    g_main_context_pop_thread_default(self->context_);
    return nullptr;
}
