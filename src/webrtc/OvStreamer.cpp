#include "webrtc/OvStreamer.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Log.h"
#include "webrtc/ChannelMessages.h"
#include "webrtc/OfferCodec.h"

namespace ov {

namespace {

using Clock = std::chrono::steady_clock;
// The viewer's side waits for the answer in the poll exchange; 10 s is what
// the session gives a start before it reports the viewer unanswered.
constexpr auto kAnswerWait = std::chrono::seconds(10);
// Encoder tuning, measured on this project's WebRTC stack (Debian 12's
// GStreamer, headless Chromium, 1080p screens): 2.5 Mbit/s keeps text sharp
// at 30 fps on a LAN; a key frame at least every 300 frames (10 s at 30 fps)
// lets a viewer that lost one recover without asking; 1200-byte RTP packets
// stay under every path's MTU with DTLS, SRTP and TURN headers.
constexpr int kBitrateKbps = 2500;
constexpr int kKeyFrameEvery = 300;
constexpr int kRtpMtu = 1200;
// How often the peer watch looks at the viewer's last packet.
constexpr auto kPeerWatchTick = std::chrono::milliseconds(250);
// The video track's id in the answer, as the viewer knows it.
constexpr const char* kTrackId = "ktscreen";

void initGstreamerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The DTLS elements make one certificate for the whole process when the
// first of them is created.
void makeCertificateOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
            gst_object_unref(gst_object_ref_sink(dtls));
    });
}

// GStreamer reports failures as GErrors inside promise replies and bus
// messages; these are the places they become our plain outcome and, with
// ORVELA_LOG=debug, a line that says which element failed and why.
bool promiseSucceeded(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error")) return true;
    if (log::enabled()) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        log::debug("webrtc", "signalling step failed: %s",
                   error ? error->message : "no reason given");
        if (error) g_error_free(error);
    }
    return false;
}

void logBusMessage(GstMessage* message) {
    if (!log::enabled()) return;
    GError* error = nullptr;
    gchar* details = nullptr;
    const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (isError)
        gst_message_parse_error(message, &error, &details);
    else
        gst_message_parse_warning(message, &error, &details);
    log::debug("webrtc", "%s from %s: %s", isError ? "error" : "warning",
               GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
               error ? error->message : "");
    if (error) g_error_free(error);
    g_free(details);
}

std::string encoderChain(const OfferCodec& codec) {
    const std::string pt = std::to_string(codec.payloadType);
    const std::string mtu = std::to_string(kRtpMtu);
    const std::string keyFrames = std::to_string(kKeyFrameEvery);
    if (codec.kind == OfferCodec::Kind::H264)
        return "x264enc name=encoder tune=zerolatency speed-preset=ultrafast bitrate=" +
               std::to_string(kBitrateKbps) + " key-int-max=" + keyFrames +
               " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream "
               "! rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=" +
               mtu + " pt=" + pt;
    return "vp8enc name=encoder deadline=1 cpu-used=8 threads=2 end-usage=cbr target-bitrate=" +
           std::to_string(kBitrateKbps * 1000) + " keyframe-max-dist=" + keyFrames +
           " error-resilient=partitions lag-in-frames=0 static-threshold=100 "
           "! rtpvp8pay picture-id-mode=15-bit mtu=" +
           mtu + " pt=" + pt;
}

// Only codec fields: SDP attributes in the preferences break the viewer's
// parse of the answer. H.264 names its profile but no level: the offered
// profile-level-id would become a level cap on the encoder (3.1 in browsers'
// offers, too small for 1080p), while browsers offer level asymmetry and
// decode the level the encoder picks.
GstCaps* codecPreferences(const OfferCodec& codec) {
    if (codec.kind == OfferCodec::Kind::H264)
        return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                   "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT,
                                   codec.payloadType, "clock-rate", G_TYPE_INT, 90000,
                                   "packetization-mode", G_TYPE_STRING, "1", "profile",
                                   G_TYPE_STRING, "constrained-baseline", nullptr);
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                               "encoding-name", G_TYPE_STRING, "VP8", "payload", G_TYPE_INT,
                               codec.payloadType, "clock-rate", G_TYPE_INT, 90000, nullptr);
}

// GStreamer hands our callback data to its threads under GLib's own locks,
// which ThreadSanitizer does not see. In a ThreadSanitizer build, passing each
// piece of data through this lock too, once where it is made and once where it
// is used, makes the hand-over visible to it; elsewhere it costs nothing.
#ifdef ORVELA_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
template <typename Data>
Data* handOver(Data* data) {
    if constexpr (kThreadSanitizer) {
        static std::mutex lock;
        std::lock_guard guard(lock);
    }
    return data;
}

// webrtcbin names a track only in the ssrc lines, and only once media has
// flowed, so an answer made before the first frame names none: the viewer
// would see a track id of its own making. The track goes into no stream ("-").
void nameVideoTrack(GstSDPMessage* sdp) {
    const std::string msid = std::string("- ") + kTrackId;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        const char* kind = gst_sdp_media_get_media(media);
        if (kind && std::string_view(kind) == "video" &&
            !gst_sdp_media_get_attribute_val(media, "msid"))
            gst_sdp_media_add_attribute(media, "msid", msid.c_str());
    }
}

template <typename Data>
void connectSignal(gpointer instance, const char* signal, GCallback handler, Data* data) {
    g_signal_connect_data(
        instance, signal, handler, handOver(data),
        [](gpointer owned, GClosure*) { delete handOver(static_cast<Data*>(owned)); },
        GConnectFlags(0));
}

}  // namespace

struct OvStreamer::Impl : std::enable_shared_from_this<Impl> {
    Impl(InputCallback input, std::shared_ptr<ScreenSource> source,
         std::shared_ptr<Clipboard> board, Options opts)
        : onInput(std::move(input)),
          screen(std::move(source)),
          clipboard(std::move(board)),
          options(opts) {}
    ~Impl() { teardown(); }

    // The answer chain's hand-over to the waiting session thread.
    struct AnswerWait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;   // guarded by lock
        bool succeeded = false;  // guarded by lock

        void finish(bool ok) {
            std::lock_guard guard(lock);
            finished = true;
            succeeded = ok;
            done.notify_all();
        }
    };
    struct ChainStep {
        std::weak_ptr<Impl> owner;
        std::shared_ptr<AnswerWait> wait;
        GstElement* webrtc;     // a reference of its own
        JsonObject candidates;  // the viewer's candidates that came with the offer
        std::string answerSdp;
        ~ChainStep() { gst_object_unref(webrtc); }
    };
    enum class Label { Input, Files };
    struct ChannelHandler {
        std::weak_ptr<Impl> owner;
        Label label;
    };
    struct Weak {
        std::weak_ptr<Impl> owner;
    };

    bool start(const JsonObject& live);
    bool buildPipeline(const std::string& sdp, const JsonObject& live);
    void startFeed();
    void pushFrame(const FramePtr& frame);
    // Asks the encoder for a key frame; like the viewer's own requests it
    // sends the last picture again (watchKeyFrameRequests), so that the
    // viewer decodes at once rather than after the screen's next change.
    void requestKeyFrame();
    void watchKeyFrameRequests();
    void repeatFrame();
    void addCandidate(const RemoteCandidate& candidate);
    void applyRemoteIce(const JsonObject& list) {
        remoteIce.take(list, [this](const RemoteCandidate& c) { addCandidate(c); });
    }
    void adoptChannel(GstWebRTCDataChannel* channel);
    void onChannelMessage(Label label, std::string_view message);
    void replyFiles(const JsonObject& reply);
    void watchPeer(std::stop_token stop);
    // Marks the streamer closed and stops what feeds the connection; safe on
    // any thread, GStreamer's own included.
    void markClosed();
    // Releases the channels and the pipeline; on the owner's thread only.
    void teardown();

    static void onRemoteDescriptionSet(GstPromise* promise, gpointer data);
    static void onAnswerCreated(GstPromise* promise, gpointer data);
    static void onLocalDescriptionSet(GstPromise* promise, gpointer data);

    const InputCallback onInput;
    const std::shared_ptr<ScreenSource> screen;
    const std::shared_ptr<Clipboard> clipboard;
    const Options options;

    std::atomic<bool> closed{false};
    std::atomic<bool> halted{false};  // halt(): nothing more is sent or acted on
    std::atomic<bool> controlAllowed{false};
    // Arrival of the viewer's latest packet, in steady-clock ticks; 0 until the first.
    std::atomic<Clock::rep> lastIncoming{0};
    RtcOutbox outbox;
    RemoteIceCursor remoteIce;

    std::mutex excludedLock;
    OwnWindows excludedWindows;  // guarded by excludedLock

    // Made on the session thread before any callback can need them, and
    // released only by teardown() after the feed and the watch have stopped.
    GstElement* pipeline = nullptr;
    GstAppSrc* appsrc = nullptr;
    // The candidates of the offer are added from a GStreamer thread.
    std::mutex elementsLock;
    GstElement* webrtc = nullptr;   // guarded by elementsLock where read off the session thread
    GstElement* encoder = nullptr;  // guarded by elementsLock where read off the session thread
    // The frame rate the raw caps name: set before the feed starts.
    struct Rate {
        int numerator = 0;
        int denominator = 1;
    } captureRate;
    int capsWidth = 0;  // feed thread only
    int capsHeight = 0;

    std::mutex channelLock;
    GstWebRTCDataChannel* inputChannel = nullptr;  // guarded by channelLock, owned reference
    GstWebRTCDataChannel* filesChannel = nullptr;  // guarded by channelLock, owned reference

    std::mutex feedLock;
    std::unique_ptr<VideoFeed> feed;  // guarded by feedLock
    std::jthread watchdog;            // session thread only
};

bool OvStreamer::Impl::start(const JsonObject& live) {
    const std::string sdp = offerSdp(live);
    if (sdp.empty()) return false;
    if (auto it = live.find("control"); it != live.end() && it->is_boolean())
        controlAllowed = it->get<bool>();
    if (closed || pipeline) return false;
    if (!isOfferWithMedia(sdp)) return false;  // as the remote description would be refused
    if (!buildPipeline(sdp, live)) return false;

    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        return false;
    }
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    auto wait = std::make_shared<AnswerWait>();
    auto* step = handOver(new ChainStep{weak_from_this(),
                                        wait,
                                        GST_ELEMENT(gst_object_ref(webrtc)),
                                        live.value("b_ice", JsonObject()),
                                        {}});
    GstPromise* promise = gst_promise_new_with_change_func(
        onRemoteDescriptionSet, step,
        [](gpointer s) { delete handOver(static_cast<ChainStep*>(s)); });
    g_signal_emit_by_name(webrtc, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);

    bool succeeded = false;
    {
        std::unique_lock guard(wait->lock);
        wait->done.wait_for(guard, kAnswerWait, [&] { return wait->finished; });
        succeeded = wait->succeeded;
    }
    if (!succeeded) return false;
    startFeed();
    watchdog = std::jthread([this](std::stop_token stop) { watchPeer(stop); });
    return true;
}

bool OvStreamer::Impl::buildPipeline(const std::string& sdp, const JsonObject& live) {
    const std::optional<OfferCodec> codec = chooseOfferCodec(sdp);
    std::string description = "webrtcbin name=peer bundle-policy=max-bundle";
    if (codec)
        description =
            "appsrc name=screen is-live=true format=time do-timestamp=true max-buffers=2 "
            "leaky-type=downstream ! queue max-size-buffers=2 leaky=downstream ! videoconvert "
            "! queue max-size-buffers=1 leaky=downstream ! " +
            encoderChain(*codec) + " ! queue ! " + description;
    GError* error = nullptr;
    GstElement* built = gst_parse_launch(description.c_str(), &error);
    if (error) {
        g_error_free(error);
        if (built) gst_object_unref(built);
        return false;
    }
    if (GST_IS_PIPELINE(built)) {
        pipeline = built;
    } else {  // a lone webrtcbin comes back bare
        pipeline = gst_pipeline_new(nullptr);
        gst_bin_add(GST_BIN(pipeline), built);
    }
    {
        std::lock_guard guard(elementsLock);
        webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "peer");
    }
    if (codec) {
        appsrc = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "screen"));
        // x264 without a frame rate holds each frame back until the next one
        // arrives, which on a still screen is the repeat a second later: it
        // gets the feed's ceiling as a nominal rate. vp8enc holds nothing
        // back without one and keeps the variable rate.
        if (codec->kind == OfferCodec::Kind::H264)
            captureRate = {1'000'000,
                           std::max(1, static_cast<int>(options.feedTiming.minInterval.count()))};
        {
            std::lock_guard guard(elementsLock);
            encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
        }
        watchKeyFrameRequests();
        GstPad* pad = gst_element_get_static_pad(webrtc, "sink_0");
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        if (pad) g_object_get(pad, "transceiver", &transceiver, nullptr);
        if (!transceiver) {
            if (pad) gst_object_unref(pad);
            return false;
        }
        GstCaps* preferences = codecPreferences(*codec);
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", preferences, nullptr);
        gst_caps_unref(preferences);
        gst_object_unref(transceiver);
        gst_object_unref(pad);
    }

    const IceAgentServers servers =
        iceAgentServers(parseIce(live.value("ice_servers", JsonObject())));
    if (!servers.stun.empty()) g_object_set(webrtc, "stun-server", servers.stun.c_str(), nullptr);
    for (const auto& turn : servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    }
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // Checks on the chosen pair notice a vanished viewer (after about
            // 46 s) even when no media flows; the silence watch is faster.
            // No UPnP port mapping: it would search the local network for a
            // gateway, and the viewer reaches us through STUN/TURN anyway.
            g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }

    connectSignal(webrtc, "on-ice-candidate",
                  G_CALLBACK(+[](GstElement*, guint mline, gchar* line, Weak* weak) {
                      handOver(weak);
                      if (auto self = weak->owner.lock())
                          self->outbox.addCandidate(line ? line : "", std::nullopt, mline);
                  }),
                  new Weak{weak_from_this()});
    connectSignal(webrtc, "notify::connection-state",
                  G_CALLBACK(+[](GstElement* element, GParamSpec*, Weak* weak) {
                      handOver(weak);
                      GstWebRTCPeerConnectionState state;
                      g_object_get(element, "connection-state", &state, nullptr);
                      auto self = weak->owner.lock();
                      if (!self) return;
                      // The pictures sent before the keys were agreed were
                      // dropped: start the viewer off with a key frame.
                      if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
                          self->requestKeyFrame();
                      if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                          state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
                          self->markClosed();
                  }),
                  new Weak{weak_from_this()});
    connectSignal(webrtc, "on-data-channel",
                  G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, Weak* weak) {
                      handOver(weak);
                      if (auto self = weak->owner.lock()) self->adoptChannel(channel);
                  }),
                  new Weak{weak_from_this()});
    // Every packet from the viewer passes a nicesrc inside webrtcbin.
    connectSignal(
        pipeline, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, Weak* weak) {
            handOver(weak);
            GstElementFactory* factory = gst_element_get_factory(element);
            if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
            GstPad* src = gst_element_get_static_pad(element, "src");
            if (!src) return;
            gst_pad_add_probe(
                src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer data) {
                    if (auto self = handOver(static_cast<Weak*>(data))->owner.lock())
                        self->lastIncoming = Clock::now().time_since_epoch().count();
                    return GST_PAD_PROBE_OK;
                },
                handOver(new Weak{weak->owner}),
                [](gpointer data) { delete handOver(static_cast<Weak*>(data)); });
            gst_object_unref(src);
        }),
        new Weak{weak_from_this()});

    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) logBusMessage(message);
            // A broken pipeline (encoder, transport) ends the session.
            if (type == GST_MESSAGE_ERROR)
                if (auto self = handOver(static_cast<Weak*>(data))->owner.lock())
                    self->markClosed();
            return GST_BUS_DROP;
        },
        handOver(new Weak{weak_from_this()}),
        [](gpointer data) { delete handOver(static_cast<Weak*>(data)); });
    gst_object_unref(bus);

    return gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void OvStreamer::Impl::onRemoteDescriptionSet(GstPromise* promise, gpointer data) {
    auto* step = handOver(static_cast<ChainStep*>(data));
    const bool ok = promiseSucceeded(promise);
    gst_promise_unref(promise);
    auto self = step->owner.lock();
    if (!self || !ok) return step->wait->finish(false);
    self->applyRemoteIce(step->candidates);
    auto* next = handOver(
        new ChainStep{step->owner, step->wait, GST_ELEMENT(gst_object_ref(step->webrtc)), {}, {}});
    GstPromise* answer = gst_promise_new_with_change_func(
        onAnswerCreated, next, [](gpointer s) { delete handOver(static_cast<ChainStep*>(s)); });
    g_signal_emit_by_name(step->webrtc, "create-answer", nullptr, answer);
}

void OvStreamer::Impl::onAnswerCreated(GstPromise* promise, gpointer data) {
    auto* step = handOver(static_cast<ChainStep*>(data));
    GstWebRTCSessionDescription* answer = nullptr;
    if (promiseSucceeded(promise)) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                              nullptr);
    }
    gst_promise_unref(promise);
    if (!answer) return step->wait->finish(false);
    nameVideoTrack(answer->sdp);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    auto* next = handOver(new ChainStep{
        step->owner, step->wait, GST_ELEMENT(gst_object_ref(step->webrtc)), {}, text ? text : ""});
    g_free(text);
    GstPromise* local = gst_promise_new_with_change_func(
        onLocalDescriptionSet, next,
        [](gpointer s) { delete handOver(static_cast<ChainStep*>(s)); });
    g_signal_emit_by_name(step->webrtc, "set-local-description", answer, local);
    gst_webrtc_session_description_free(answer);
}

void OvStreamer::Impl::onLocalDescriptionSet(GstPromise* promise, gpointer data) {
    auto* step = handOver(static_cast<ChainStep*>(data));
    gst_promise_unref(promise);  // whatever the outcome, the answer stands
    if (auto self = step->owner.lock()) {
        self->outbox.setAnswer(step->answerSdp);
        step->wait->finish(true);
    } else {
        step->wait->finish(false);
    }
}

void OvStreamer::Impl::addCandidate(const RemoteCandidate& candidate) {
    GstElement* peer = nullptr;
    {
        std::lock_guard guard(elementsLock);
        if (webrtc) peer = GST_ELEMENT(gst_object_ref(webrtc));
    }
    if (!peer) return;
    // webrtcbin places a candidate by its line index alone.
    g_signal_emit_by_name(peer, "add-ice-candidate", candidate.mlineIndex,
                          candidate.candidate.c_str());
    gst_object_unref(peer);
}

void OvStreamer::Impl::startFeed() {
    if (!screen || !appsrc) return;
    OwnWindows excluded;
    {
        std::lock_guard guard(excludedLock);
        excluded = excludedWindows;
    }
    std::lock_guard guard(feedLock);
    if (closed) return;  // closed while answering: no capture at all
    feed = std::make_unique<VideoFeed>(
        *screen, std::move(excluded), [this](const FramePtr& frame) { pushFrame(frame); },
        options.feedTiming);
}

// The encoder hears of a lost picture (the viewer's PLI or FIR) through a
// force-key-unit event coming up from the payloader; it turns the next frame
// into a key frame, and the last picture is sent again so that this next
// frame comes now rather than when the screen changes.
void OvStreamer::Impl::watchKeyFrameRequests() {
    if (!encoder) return;
    GstPad* src = gst_element_get_static_pad(encoder, "src");
    if (!src) return;
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                if (auto self = handOver(static_cast<Weak*>(data))->owner.lock())
                    self->repeatFrame();
            return GST_PAD_PROBE_OK;
        },
        handOver(new Weak{weak_from_this()}),
        [](gpointer data) { delete handOver(static_cast<Weak*>(data)); });
    gst_object_unref(src);
}

void OvStreamer::Impl::requestKeyFrame() {
    GstPad* src = nullptr;
    {
        std::lock_guard guard(elementsLock);
        if (encoder) src = gst_element_get_static_pad(encoder, "src");
    }
    if (!src) return;
    gst_pad_send_event(src,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(src);
}

void OvStreamer::Impl::repeatFrame() {
    std::lock_guard guard(feedLock);
    if (feed) feed->repeatNow();
}

void OvStreamer::Impl::pushFrame(const FramePtr& frame) {
    if (halted || closed || !frame || !frame->pixels) return;
    if (frame->width != capsWidth || frame->height != capsHeight) {
        GstCaps* caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT, frame->width,
            "height", G_TYPE_INT, frame->height, "framerate", GST_TYPE_FRACTION,
            captureRate.numerator, captureRate.denominator, nullptr);
        gst_app_src_set_caps(appsrc, caps);
        gst_caps_unref(caps);
        capsWidth = frame->width;
        capsHeight = frame->height;
    }
    // The buffer borrows the frame's pixels and keeps the frame alive until
    // the encoder lets go of it: no copy.
    auto* keep = handOver(new FramePtr(frame));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame->pixels.get()), frame->byteSize(),
        0, frame->byteSize(), keep,
        [](gpointer held) { delete handOver(static_cast<FramePtr*>(held)); });
    if (frame->stride != frame->width * 4) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {frame->stride};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA,
                                       frame->width, frame->height, 1, offsets, strides);
    }
    gst_app_src_push_buffer(appsrc, buffer);
}

void OvStreamer::Impl::adoptChannel(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const std::string name = label ? label : "";
    g_free(label);
    if (name != "input" && name != "files") return;
    const Label kind = name == "input" ? Label::Input : Label::Files;

    connectSignal(channel, "on-message-string",
                  G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, ChannelHandler* handler) {
                      handOver(handler);
                      if (auto self = handler->owner.lock())
                          self->onChannelMessage(handler->label, text ? text : "");
                  }),
                  new ChannelHandler{weak_from_this(), kind});
    connectSignal(channel, "on-message-data",
                  G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, ChannelHandler* handler) {
                      handOver(handler);
                      auto self = handler->owner.lock();
                      if (!self || !bytes) return;
                      gsize size = 0;
                      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                      self->onChannelMessage(handler->label,
                                             std::string_view(data ? data : "", size));
                  }),
                  new ChannelHandler{weak_from_this(), kind});

    // The signal lends the channel: keep a reference of our own.
    std::lock_guard guard(channelLock);
    GstWebRTCDataChannel*& slot = kind == Label::Input ? inputChannel : filesChannel;
    if (slot) gst_object_unref(slot);
    slot = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
}

void OvStreamer::Impl::onChannelMessage(Label label, std::string_view message) {
    // Halted or closed: nothing more reaches this computer, not even a late message.
    if (halted || closed) return;
    if (label == Label::Input) {
        if (!controlAllowed) return;
        if (auto events = ChannelMessages::inputEvents(message); events && onInput)
            onInput(*events);
        return;
    }
    if (!clipboard) return;
    if (auto reply = ChannelMessages::filesReply(message, *clipboard, controlAllowed))
        replyFiles(*reply);
}

void OvStreamer::Impl::replyFiles(const JsonObject& reply) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard guard(channelLock);
        if (filesChannel) channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(filesChannel));
    }
    if (!channel) return;
    GstWebRTCDataChannelState state;
    g_object_get(channel, "ready-state", &state, nullptr);
    const std::optional<std::string> text = ChannelMessages::serialise(reply);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && text) {
        GError* error = nullptr;
        if (!gst_webrtc_data_channel_send_string_full(channel, text->c_str(), &error) && error)
            g_error_free(error);  // the channel went away meanwhile: the reply is dropped
    }
    gst_object_unref(channel);
}

void OvStreamer::Impl::watchPeer(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kt.ov.rtcwatch");
    std::mutex sleepLock;
    std::condition_variable_any sleeper;
    std::unique_lock guard(sleepLock);
    while (!closed) {
        sleeper.wait_for(guard, stop, kPeerWatchTick, [] { return false; });
        if (stop.stop_requested()) return;
        const Clock::rep last = lastIncoming;
        // Armed once the viewer has been heard, and only while video flows:
        // its receiver reports are the heartbeat.
        if (last == 0 || !appsrc) continue;
        if (Clock::now() - Clock::time_point(Clock::duration(last)) > options.peerSilence)
            markClosed();
    }
}

void OvStreamer::Impl::markClosed() {
    if (closed.exchange(true)) return;
    std::unique_ptr<VideoFeed> stopping;
    {
        std::lock_guard guard(feedLock);
        stopping = std::move(feed);
    }
    stopping.reset();  // joins the feed thread: no frame is pushed after this
}

void OvStreamer::Impl::teardown() {
    markClosed();
    if (watchdog.joinable()) {
        watchdog.request_stop();
        watchdog.join();
    }
    {
        std::lock_guard guard(channelLock);
        for (GstWebRTCDataChannel** slot : {&inputChannel, &filesChannel}) {
            if (!*slot) continue;
            gst_webrtc_data_channel_close(*slot);
            gst_object_unref(*slot);
            *slot = nullptr;
        }
    }
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (appsrc) gst_object_unref(appsrc);
    appsrc = nullptr;
    {
        std::lock_guard guard(elementsLock);
        gst_object_unref(webrtc);
        webrtc = nullptr;
        if (encoder) gst_object_unref(encoder);
        encoder = nullptr;
    }
    gst_object_unref(pipeline);
    pipeline = nullptr;
}

OvStreamer::OvStreamer(InputCallback onInput, std::shared_ptr<ScreenSource> screen,
                       std::shared_ptr<Clipboard> clipboard, Options options) {
    initGstreamerOnce();
    impl_ = std::make_shared<Impl>(std::move(onInput), std::move(screen), std::move(clipboard),
                                   options);
}

OvStreamer::OvStreamer(InputCallback onInput, std::shared_ptr<ScreenSource> screen,
                       std::shared_ptr<Clipboard> clipboard)
    : OvStreamer(std::move(onInput), std::move(screen), std::move(clipboard), Options{}) {}

OvStreamer::~OvStreamer() { impl_->teardown(); }

void OvStreamer::prepare() {
    initGstreamerOnce();
    makeCertificateOnce();
}

bool OvStreamer::start(const JsonObject& live) { return impl_->start(live); }

void OvStreamer::applyRemoteIce(const JsonObject& candidates) { impl_->applyRemoteIce(candidates); }

JsonObject OvStreamer::pollRtc() { return impl_->outbox.drain(); }

void OvStreamer::halt() { impl_->halted = true; }

void OvStreamer::close() { impl_->teardown(); }

bool OvStreamer::closed() const { return impl_->closed; }

bool OvStreamer::controlAllowed() const { return impl_->controlAllowed; }

void OvStreamer::setControlAllowed(bool allowed) { impl_->controlAllowed = allowed; }

void OvStreamer::setOwnWindows(OwnWindows windows) {
    std::lock_guard guard(impl_->excludedLock);
    impl_->excludedWindows = std::move(windows);
}

std::size_t OvStreamer::appliedRemoteIce() const { return impl_->remoteIce.applied(); }

}  // namespace ov
