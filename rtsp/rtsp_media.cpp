#include "rtsp/rtsp_media.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

// ---- the media: RTCP sender reports on the pipeline clock ----

G_BEGIN_DECLS
#define OCULON_TYPE_VENC_MEDIA (oculon_venc_media_get_type())
G_DECLARE_FINAL_TYPE(OculonVencMedia, oculon_venc_media, OCULON, VENC_MEDIA, GstRTSPMedia)
G_END_DECLS

struct _OculonVencMedia {
    GstRTSPMedia parent;
};

G_DEFINE_TYPE(OculonVencMedia, oculon_venc_media, GST_TYPE_RTSP_MEDIA)

// Sender reports take their NTP time from the pipeline clock (the monotonic
// system clock) instead of the wall clock, which is set while streams run.
static gboolean oculon_venc_media_setup_rtpbin(GstRTSPMedia* media, GstElement* rtpbin) {
    auto* parent = GST_RTSP_MEDIA_CLASS(oculon_venc_media_parent_class);
    if (parent->setup_rtpbin != nullptr && !parent->setup_rtpbin(media, rtpbin)) return FALSE;
    gst_util_set_object_arg(G_OBJECT(rtpbin), "ntp-time-source", "clock-time");
    return TRUE;
}

static void oculon_venc_media_class_init(OculonVencMediaClass* klass) {
    GST_RTSP_MEDIA_CLASS(klass)->setup_rtpbin = oculon_venc_media_setup_rtpbin;
}

static void oculon_venc_media_init(OculonVencMedia*) {}

// ---- the factory: one shared media for every spelling of the address ----

G_BEGIN_DECLS
#define OCULON_TYPE_VENC_FACTORY (oculon_venc_factory_get_type())
G_DECLARE_FINAL_TYPE(OculonVencFactory, oculon_venc_factory, OCULON, VENC_FACTORY, GstRTSPMediaFactory)
G_END_DECLS

struct _OculonVencFactory {
    GstRTSPMediaFactory parent;
    gchar* key;  // the stream's mount path, the key of its shared media
};

G_DEFINE_TYPE(OculonVencFactory, oculon_venc_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

// The library keys its shared media by the whole request URL (port, path
// and query), so "video0", "video0/" and "video0?x=1", which the mount
// points all hand to this factory, would each get a media of their own and
// with it a reader of their own at the one encoder channel: the readers
// would take turns at the frames. Every URL that reaches this factory is
// one of its stream, so they all share one key: the mount path.
static gchar* oculon_venc_factory_gen_key(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
    return g_strdup(OCULON_VENC_FACTORY(factory)->key);
}

static void oculon_venc_factory_finalize(GObject* object) {
    g_free(OCULON_VENC_FACTORY(object)->key);
    G_OBJECT_CLASS(oculon_venc_factory_parent_class)->finalize(object);
}

static void oculon_venc_factory_class_init(OculonVencFactoryClass* klass) {
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = oculon_venc_factory_gen_key;
    G_OBJECT_CLASS(klass)->finalize = oculon_venc_factory_finalize;
}

static void oculon_venc_factory_init(OculonVencFactory* factory) { factory->key = nullptr; }

namespace rtsp_media {
namespace {

constexpr int kMaxFramesPerWake = 8;
constexpr guint64 kMaxQueuedBytes = 200000;
// A stream blocked this long has nobody to take it: what is read from then
// on is dropped (a client's usual DESCRIBE to PLAY takes far less).
constexpr gint64 kBlockedDropUs = 1000000;
// A frame held back to keep its spacing from the previous one leaves up to
// this share of that spacing earlier (see running_time_of).
constexpr GstClockTime kCatchUp = 32;

struct factory_config {
    GMainContext* context = nullptr;  // a reference
    std::string name;
    rtsp_codec codec = rtsp_codec::h264;
    double fps = 30.0;
    rtsp_stream_callbacks cb;
    size_t buffer_size = 0;

    factory_config() = default;
    factory_config(const factory_config&) = delete;
    factory_config& operator=(const factory_config&) = delete;
    ~factory_config() {
        if (context != nullptr) g_main_context_unref(context);
    }
};

// The appsrc-fed source of one media: reads one encoded frame at a time
// through the callbacks on the server's event loop (a read waits a little
// for the encoder; with nothing ready the next try is 1 ms later) and pushes
// each access unit as one buffer.
class VencStreamSource : public std::enable_shared_from_this<VencStreamSource> {
public:
    // stream: the media's stream that the appsrc feeds (may be null).
    VencStreamSource(std::shared_ptr<const factory_config> cfg, GstElement* appsrc, GstRTSPStream* stream)
        : cfg_(std::move(cfg)),
          appsrc_(GST_APP_SRC(gst_object_ref(appsrc))),
          stream_(stream != nullptr ? GST_RTSP_STREAM(g_object_ref(stream)) : nullptr),
          buf_(cfg_->buffer_size) {
        handle_ = cfg_->cb.open(cfg_->name.c_str(), cfg_->cb.user);
    }

    ~VencStreamSource() {
        if (handle_ != nullptr) cfg_->cb.close(handle_, cfg_->cb.user);
        if (stream_ != nullptr) g_object_unref(stream_);
        gst_object_unref(appsrc_);
    }

    VencStreamSource(const VencStreamSource&) = delete;
    VencStreamSource& operator=(const VencStreamSource&) = delete;

    // The reader and the first-frame timer on the event loop.
    void start() {
        std::lock_guard<std::mutex> lock(mu_);
        reader_ = attach(g_timeout_source_new(kRetryMs), on_read);
        timer_ = attach(g_timeout_source_new(kFirstFrameWaitMs), on_first_frame_timeout);
    }

    // No more reads (the media is unprepared or gone).
    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        for (GSource** s : {&reader_, &timer_}) {
            if (*s == nullptr) continue;
            g_source_destroy(*s);
            g_source_unref(*s);
            *s = nullptr;
        }
    }

    // Fails the media when it still waits for its first access unit.
    void abort_wait() {
        if (!got_params_.load()) fail("RTSP server stopped before the first encoded frame");
    }

private:
    using self_ptr = std::shared_ptr<VencStreamSource>;

    GSource* attach(GSource* s, GSourceFunc fn) {
        g_source_set_callback(s, fn, new self_ptr(shared_from_this()),
                              [](gpointer d) { delete static_cast<self_ptr*>(d); });
        g_source_attach(s, cfg_->context);
        return s;
    }

    static gboolean on_read(gpointer d) {
        (*static_cast<self_ptr*>(d))->read_frames();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_first_frame_timeout(gpointer d) {
        auto& self = *static_cast<self_ptr*>(d);
        if (!self->got_params_.load()) self->fail("no encoded video with parameter sets within 5 s");
        return G_SOURCE_REMOVE;
    }

    // Fails the media: a client waiting for it is answered 503, so the
    // reason goes to the log.
    void fail(const char* why) {
        if (failed_.exchange(true)) return;
        SYS_LOGE("RTSP media failed: %s", why);
        GST_ELEMENT_ERROR(appsrc_, RESOURCE, READ, ("%s", why), (nullptr));
    }

    void read_frames() {
        if (ended_) return;
        if (handle_ == nullptr) {
            fail("stream not found");
            ended_ = true;
            return;
        }
        // Frames wait in the encoder until the appsrc plays (only then does
        // it stamp them with the pipeline's running time) and while its
        // queue is full.
        if (!playing()) {
            // A media that has played leaves PLAYING only when all its
            // clients have paused it (while one plays, it plays on); it is
            // resumed when it plays again.
            if (played_) paused_ = true;
            return;
        }
        played_ = true;
        if (paused_) resume();
        for (int i = 0; i < kMaxFramesPerWake && playing(); ++i) {
            check_flow();
            if (!stalled_ && gst_app_src_get_current_level_bytes(appsrc_) >= kMaxQueuedBytes) break;
            if (!read_frame()) break;
        }
    }

    // A prepared media whose first client has not played yet keeps its
    // stream blocked while the pipeline runs. Once that has lasted a second,
    // what is read is dropped instead of queued, so that it never reaches a
    // viewer seconds late; when the stream flows and the queue has drained,
    // it goes on from the next frame with parameter sets (an IDR): the
    // viewer that starts then sees the live picture.
    void check_flow() {
        if (stream_ != nullptr && gst_rtsp_stream_is_blocking(stream_)) {
            const gint64 now = g_get_monotonic_time();
            if (blocked_since_us_ == 0) blocked_since_us_ = now;
            if (now - blocked_since_us_ > kBlockedDropUs) stalled_ = true;
            return;
        }
        blocked_since_us_ = 0;
        if (stalled_ && gst_app_src_get_current_level_buffers(appsrc_) == 0) {
            stalled_ = false;
            wait_for_idr_ = true;
        }
    }

    // The media plays again after a pause: what the encoder made meanwhile
    // is seconds old, so the reads begin again at the live picture, as for
    // a new media; a viewer who resumes sees the camera's present picture,
    // not the one from when it paused.
    void resume() {
        paused_ = false;
        if (cfg_->cb.resume != nullptr) cfg_->cb.resume(handle_, cfg_->cb.user);
    }

    bool playing() const {
        GstState state = GST_STATE_NULL;
        return gst_element_get_state(GST_ELEMENT(appsrc_), &state, nullptr, 0) != GST_STATE_CHANGE_FAILURE &&
               state == GST_STATE_PLAYING;
    }

    // One encoded frame, with every piece that did not fit the buffer.
    bool read_frame() {
        timeval pts{};
        int n = cfg_->cb.read(handle_, buf_.data(), static_cast<int>(buf_.size()), &pts, cfg_->cb.user);
        if (n < 0) {
            ended_ = true;
            gst_app_src_end_of_stream(appsrc_);
            return false;
        }
        if (n == 0) return false;
        size_t len = static_cast<size_t>(n);
        while (cfg_->cb.left != nullptr) {
            int more = cfg_->cb.left(handle_, cfg_->cb.user);
            if (more <= 0) break;
            if (buf_.size() < len + static_cast<size_t>(more)) buf_.resize(len + static_cast<size_t>(more));
            int m = cfg_->cb.read(handle_, buf_.data() + len, static_cast<int>(buf_.size() - len), &pts,
                                  cfg_->cb.user);
            if (m <= 0) break;
            len += static_cast<size_t>(m);
        }
        deliver(len, pts);
        return true;
    }

    // The running time of a frame stamped by the reader (its capture time on
    // the monotonic clock, which is the pipeline clock), or none: a frame
    // without a stamp, or one stamped after now (another clock), is stamped
    // on arrival by the appsrc. Frames that waited from before the pipeline
    // played shift the whole timeline by that wait, so that they too keep
    // their spacing (running times start at 0). Never before the previous
    // frame's time.
    //
    // A frame that is already here is never held back more than one frame
    // time after the previous one: frames that waited in the encoder at a
    // slower pace than the stream's (drawn pictures made on a loaded
    // machine) leave at the stream's frame rate, and the timeline moves
    // earlier by what that saves, so a viewer catches up with the live
    // picture instead of watching the backlog at the pace it was made.
    //
    // Nor is a frame that is here held back for the whole of its spacing
    // from the previous one (its capture spacing, at most a frame time): a
    // held frame leaves up to 1/kCatchUp of it earlier, and the timeline
    // moves earlier by that. Otherwise the wait of the first frames (a live
    // key frame up to 100 ms old when the media starts) would hold every
    // later frame of a camera that keeps the stream's rate for the whole
    // session; this way it is gone within a few seconds, while frames still
    // leave at least (1 - 1/kCatchUp) of their spacing apart.
    GstClockTime running_time_of(const timeval& pts) {
        GstClock* clock = gst_element_get_clock(GST_ELEMENT(appsrc_));
        if (clock == nullptr) return GST_CLOCK_TIME_NONE;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(appsrc_));
        const GstClockTime now_rt = now >= base ? now - base : 0;
        GstClockTime rt = GST_CLOCK_TIME_NONE;
        if (pts.tv_sec > 0 || pts.tv_usec > 0) {
            const GstClockTime t = GST_TIMEVAL_TO_TIME(pts);
            if (t <= now) {
                if (!anchored_) {
                    shift_ = t < base ? base - t : 0;
                    anchored_ = true;
                }
                rt = t + shift_ >= base ? std::max(t + shift_ - base, last_rt_) : last_rt_;
                const GstClockTime spacing = last_t_ != 0 && t > last_t_ ? std::min(t - last_t_, frame_time())
                                                                         : frame_time();
                const GstClockTime limit = std::max(last_rt_ + spacing - spacing / kCatchUp, now_rt);
                if (rt > limit) {
                    shift_ -= rt - limit;
                    rt = limit;
                }
                last_t_ = t;
            }
        }
        last_rt_ = GST_CLOCK_TIME_IS_VALID(rt) ? rt : std::max(last_rt_, now_rt);
        return rt;
    }

    GstClockTime frame_time() const { return static_cast<GstClockTime>(GST_SECOND / cfg_->fps); }

    void deliver(size_t len, const timeval& pts) {
        if (!got_params_.load()) {
            // A client can only start with the parameter sets: the SDP
            // carries them, and they come in-band at every IDR.
            if (!has_parameter_sets(buf_.data(), len, cfg_->codec)) return;
            got_params_.store(true);
        } else if (stalled_) {
            return;
        } else if (wait_for_idr_) {
            if (!has_parameter_sets(buf_.data(), len, cfg_->codec)) return;
            wait_for_idr_ = false;
        }
        GstBuffer* b = gst_buffer_new_memdup(buf_.data(), len);
        GST_BUFFER_DURATION(b) = frame_time();
        const GstClockTime rt = running_time_of(pts);
        if (GST_CLOCK_TIME_IS_VALID(rt)) {
            GST_BUFFER_PTS(b) = rt;
            GST_BUFFER_DTS(b) = rt;
        }
        gst_app_src_push_buffer(appsrc_, b);
    }

    std::shared_ptr<const factory_config> cfg_;
    GstAppSrc* appsrc_;
    GstRTSPStream* stream_;  // a reference, or null
    void* handle_ = nullptr;
    std::vector<unsigned char> buf_;
    std::atomic<bool> got_params_{false};
    std::atomic<bool> failed_{false};
    bool ended_ = false;  // event thread only
    GstClockTime last_rt_ = 0;     // event thread only: running time of the last frame pushed
    GstClockTime shift_ = 0;       // event thread only: wait of the first stamped frame before play
    GstClockTime last_t_ = 0;      // event thread only: capture time of the last stamped frame
    bool anchored_ = false;        // event thread only: shift_ is set
    gint64 blocked_since_us_ = 0;  // event thread only: first seen blocked (0: flowing)
    bool stalled_ = false;         // event thread only: nobody takes the stream
    bool wait_for_idr_ = false;    // event thread only: resume at the next IDR
    bool played_ = false;          // event thread only: the appsrc has played
    bool paused_ = false;          // event thread only: it stopped playing since
    std::mutex mu_;                // reader_ and timer_
    GSource* reader_ = nullptr;
    GSource* timer_ = nullptr;
};

// The shared media the library hands out for a factory, from its
// configuration until its "unprepared" has run (a media can outlive its
// factory, hence shared).
struct shared_slot {
    std::mutex mu;
    GstRTSPMedia* media = nullptr;  // a reference
    bool was_prepared = false;
    std::condition_variable changed;

    ~shared_slot() {
        if (media != nullptr) g_object_unref(media);
    }
    // Puts `next` (a reference, or null) in place of the media; the old
    // reference is returned, to be dropped outside the lock.
    GstRTSPMedia* swap_locked(GstRTSPMedia* next) {
        GstRTSPMedia* old = media;
        media = next;
        was_prepared = false;
        changed.notify_all();
        return old;
    }
};
using slot_ptr = std::shared_ptr<shared_slot>;

// What a factory keeps: its configuration, the sources of its media and its
// shared media.
struct factory_data {
    std::shared_ptr<const factory_config> cfg;
    std::mutex mu;
    std::vector<std::weak_ptr<VencStreamSource>> sources;
    slot_ptr shared = std::make_shared<shared_slot>();
};

constexpr const char* kFactoryKey = "oculon-venc-factory";
constexpr const char* kSourceKey = "oculon-venc-source";

void on_media_unprepared(GstRTSPMedia* media, gpointer) {
    auto* s = static_cast<std::shared_ptr<VencStreamSource>*>(g_object_get_data(G_OBJECT(media), kSourceKey));
    if (s != nullptr) (*s)->stop();
}

void on_media_prepared(GstRTSPMedia* media, gpointer user) {
    shared_slot& slot = **static_cast<slot_ptr*>(user);
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.media == media) slot.was_prepared = true;
}

// Runs after the library's own handlers, so the factory no longer hands the
// media out.
void on_media_gone(GstRTSPMedia* media, gpointer user) {
    shared_slot& slot = **static_cast<slot_ptr*>(user);
    GstRTSPMedia* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(slot.mu);
        if (slot.media == media) old = slot.swap_locked(nullptr);
    }
    if (old != nullptr) g_object_unref(old);
}

void connect_slot(GstRTSPMedia* media, const char* signal, GCallback fn, const slot_ptr& slot, GConnectFlags flags) {
    g_signal_connect_data(media, signal, fn, new slot_ptr(slot),
                          [](gpointer d, GClosure*) { delete static_cast<slot_ptr*>(d); }, flags);
}

void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer user) {
    auto* data = static_cast<factory_data*>(user);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
    gst_object_unref(bin);
    if (appsrc == nullptr) return;
    GstRTSPStream* stream = gst_rtsp_media_n_streams(media) > 0 ? gst_rtsp_media_get_stream(media, 0) : nullptr;
    auto src = std::make_shared<VencStreamSource>(data->cfg, appsrc, stream);
    gst_object_unref(appsrc);
    {
        std::lock_guard<std::mutex> lock(data->mu);
        std::erase_if(data->sources, [](const auto& w) { return w.expired(); });
        data->sources.push_back(src);
    }
    g_object_set_data_full(G_OBJECT(media), kSourceKey, new std::shared_ptr<VencStreamSource>(src), [](gpointer d) {
        auto* s = static_cast<std::shared_ptr<VencStreamSource>*>(d);
        (*s)->stop();
        delete s;
    });
    g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), nullptr);
    if (gst_rtsp_media_is_shared(media)) {
        connect_slot(media, "prepared", G_CALLBACK(on_media_prepared), data->shared, static_cast<GConnectFlags>(0));
        connect_slot(media, "unprepared", G_CALLBACK(on_media_gone), data->shared, G_CONNECT_AFTER);
        GstRTSPMedia* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(data->shared->mu);
            old = data->shared->swap_locked(GST_RTSP_MEDIA(g_object_ref(media)));
        }
        if (old != nullptr) g_object_unref(old);
    }
    src->start();
}

std::string launch_line(rtsp_codec codec, double fps) {
    gint num = 0;
    gint den = 1;
    gst_util_double_to_fraction(fps, &num, &den);
    const char* name = codec == rtsp_codec::h264 ? "h264" : "h265";
    // Access-unit caps without a size: the parser reads the size from the
    // stream, so a size change reaches the payloader and later clients.
    return "( appsrc name=src is-live=true do-timestamp=true format=time "
           "caps=\"video/x-" +
           std::string(name) + ",stream-format=(string)byte-stream,alignment=(string)au,framerate=(fraction)" +
           std::to_string(num) + "/" + std::to_string(den) + "\" ! " + name + "parse ! rtp" + name +
           "pay name=pay0 pt=96 mtu=" + std::to_string(kRtpPacketSize) + " )";
}

}  // namespace

GstRTSPMediaFactory* factory_new(GMainContext* context, const char* name, rtsp_codec codec, double fps,
                                 const rtsp_stream_callbacks& callbacks, size_t buffer_size) {
    if (callbacks.open == nullptr || callbacks.read == nullptr || callbacks.close == nullptr) return nullptr;
    auto cfg = std::make_shared<factory_config>();
    cfg->context = g_main_context_ref(context);
    cfg->name = name;
    cfg->codec = codec;
    cfg->fps = fps > 0 ? fps : 30.0;
    cfg->cb = callbacks;
    cfg->buffer_size = std::max<size_t>(buffer_size, 1);
    auto* venc_factory = static_cast<OculonVencFactory*>(g_object_new(OCULON_TYPE_VENC_FACTORY, nullptr));
    venc_factory->key = g_strdup(("/" + cfg->name).c_str());
    GstRTSPMediaFactory* factory = GST_RTSP_MEDIA_FACTORY(venc_factory);
    gst_rtsp_media_factory_set_launch(factory, launch_line(cfg->codec, cfg->fps).c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_media_gtype(factory, OCULON_TYPE_VENC_MEDIA);
    GstClock* clock = gst_system_clock_obtain();  // monotonic
    gst_rtsp_media_factory_set_clock(factory, clock);
    gst_object_unref(clock);
    GstRTSPAddressPool* pool = gst_rtsp_address_pool_new();
    gst_rtsp_address_pool_add_range(pool, GST_RTSP_ADDRESS_POOL_ANY_IPV4, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                    kFirstRtpPort, 65535, 0);
    gst_rtsp_media_factory_set_address_pool(factory, pool);
    g_object_unref(pool);

    auto* data = new factory_data{std::move(cfg), {}, {}};
    g_object_set_data_full(G_OBJECT(factory), kFactoryKey, data,
                           [](gpointer d) { delete static_cast<factory_data*>(d); });
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), data);
    return factory;
}

void factory_abort_waiting(GstRTSPMediaFactory* factory) {
    auto* data = static_cast<factory_data*>(g_object_get_data(G_OBJECT(factory), kFactoryKey));
    if (data == nullptr) return;
    std::vector<std::shared_ptr<VencStreamSource>> live;
    {
        std::lock_guard<std::mutex> lock(data->mu);
        for (auto& w : data->sources) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
    }
    for (auto& s : live) s->abort_wait();
}

GstRTSPMedia* factory_hold_shared(GstRTSPMediaFactory* factory) {
    auto* data = static_cast<factory_data*>(g_object_get_data(G_OBJECT(factory), kFactoryKey));
    if (data == nullptr) return nullptr;
    shared_slot& slot = *data->shared;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnprepareWaitMs);
    for (;;) {
        GstRTSPMedia* media = nullptr;
        bool was_prepared = false;
        {
            std::lock_guard<std::mutex> lock(slot.mu);
            if (slot.media == nullptr) return nullptr;
            media = GST_RTSP_MEDIA(g_object_ref(slot.media));
            was_prepared = slot.was_prepared;
        }
        // Waits while another client prepares it.
        const GstRTSPMediaStatus status = gst_rtsp_media_get_status(media);
        bool ending = false;
        if (status == GST_RTSP_MEDIA_STATUS_PREPARED || status == GST_RTSP_MEDIA_STATUS_SUSPENDED) {
            // Fails only when it has begun unpreparing meanwhile.
            if (gst_rtsp_media_prepare(media, nullptr)) return media;
            ending = true;
        } else {
            ending = status == GST_RTSP_MEDIA_STATUS_UNPREPARING || status == GST_RTSP_MEDIA_STATUS_ERROR ||
                     (status == GST_RTSP_MEDIA_STATUS_UNPREPARED && was_prepared);
        }
        bool gone = false;
        if (ending) {
            std::unique_lock<std::mutex> lock(slot.mu);
            gone = slot.changed.wait_until(lock, deadline, [&] { return slot.media != media; });
        }
        g_object_unref(media);
        // Not ending (constructed, not yet prepared: the client prepares
        // it), or still there at the deadline: the client goes on as it is.
        if (!gone) return nullptr;
    }
}

void factory_release(GstRTSPMedia* media) {
    if (media == nullptr) return;
    gst_rtsp_media_unprepare(media);
    g_object_unref(media);
}

bool has_parameter_sets(const unsigned char* data, size_t len, rtsp_codec codec) {
    unsigned seen = 0;
    const unsigned want = codec == rtsp_codec::h264 ? 0b11u : 0b111u;
    for (size_t i = 0; i + 3 < len; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const unsigned char h = data[i + 3];
        if (codec == rtsp_codec::h264) {
            const unsigned type = h & 0x1Fu;
            if (type == 7) seen |= 1u;  // SPS
            if (type == 8) seen |= 2u;  // PPS
        } else {
            const unsigned type = (h >> 1) & 0x3Fu;
            if (type >= 32 && type <= 34) seen |= 1u << (type - 32);  // VPS, SPS, PPS
        }
        if (seen == want) return true;
        i += 2;
    }
    return false;
}

}  // namespace rtsp_media
