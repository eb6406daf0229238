#include "webrtc/OvStreamer.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Log.h"
#include "webrtc/ChannelMessages.h"
#include "webrtc/DataChannels.h"
#include "webrtc/GstOwners.h"
#include "webrtc/I420Buffers.h"
#include "webrtc/OfferAnswer.h"
#include "webrtc/OfferCodec.h"
#include "webrtc/RateControl.h"
#include "webrtc/StreamPipeline.h"
#include "webrtc/VideoProgress.h"

namespace ov {

namespace {

using Clock = std::chrono::steady_clock;
// The viewer's side waits for the answer in the poll exchange; 10 s is what
// the session gives a start before it reports the viewer unanswered.
constexpr auto kAnswerWait = std::chrono::seconds(10);
// How often the peer watch looks at the viewer's last packet and at the encoder.
constexpr auto kPeerWatchTick = std::chrono::milliseconds(250);
// A picture not encoded within this hands the screen back to the tiles; the
// video takes it again once its output has flowed for the recovery time.
constexpr auto kVideoLateAfter = std::chrono::milliseconds(1000);
constexpr auto kVideoRecovery = std::chrono::milliseconds(2000);
// How often the video's rate follows the viewer's receiver reports (which
// browsers send about once a second), and the least it drops to.
constexpr auto kRateCheckEvery = std::chrono::seconds(1);
constexpr int kLowestKbps = 300;
// How long after the answer the connection counts as coming up (see
// connecting()); a connection not up by then is left to its own timeouts.
constexpr auto kConnectingWindow = std::chrono::seconds(10);

void initGstreamerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void makeAndDrop(const char* factory) {
    if (GstElement* element = gst_element_factory_make(factory, nullptr))
        gst_object_unref(gst_object_ref_sink(element));
}

// The DTLS elements make one certificate for the whole process when the
// first of them is created. Making each element of a stream once also loads
// its plugin (webrtcbin brings ICE, DTLS and SRTP), which the first offer
// would otherwise wait for.
void warmUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* factory : {"dtlsdec", "webrtcbin", "appsrc", "queue", "videoconvert",
                                    "x264enc", "rtph264pay", "vp8enc", "rtpvp8pay"})
            makeAndDrop(factory);
    });
}

// With ORVELA_LOG=debug, a line that says which element failed and why.
void logBusMessage(GstMessage* message) {
    if (!log::enabled()) return;
    GError* found = nullptr;
    gchar* details = nullptr;
    const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (isError)
        gst_message_parse_error(message, &found, &details);
    else
        gst_message_parse_warning(message, &found, &details);
    const gst::Error error(found);
    const gst::String owned(details);
    log::debug("webrtc", "%s from %s: %s", isError ? "error" : "warning",
               GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
               error ? error->message : "");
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

    // What GStreamer's callbacks hold: the streamer, if it is still there.
    struct Weak {
        std::weak_ptr<Impl> owner;
    };

    bool start(const JsonObject& live);
    // The streamer's own handlers on the pipeline: candidates, connection
    // state, channels, the viewer's packets, the bus.
    void connectSignals();
    void startFeed();
    void pushFrame(const FramePtr& frame, bool settled);
    // Asks the encoder for a key frame; like the viewer's own requests it
    // sends the last picture again (watchKeyFrameRequests), so that the
    // viewer decodes at once rather than after the screen's next change.
    void requestKeyFrame();
    void watchKeyFrameRequests();
    // Counts the encoder's output for videoProgress.
    void watchEncoderOutput();
    // The video carries the screen while the encoder keeps up, the tiles
    // otherwise; on the watch thread, once connected.
    void followVideoProgress();
    // The encoder's rate follows the path to the viewer: the rate control's
    // word so far goes to the encoder, and the next report is asked for.
    // Watch thread.
    void followLinkRate();
    void repeatFrame();
    void addCandidate(const RemoteCandidate& candidate);
    void applyRemoteIce(const JsonObject& list) {
        remoteIce.take(list, [this](const RemoteCandidate& c) { addCandidate(c); });
    }
    void onChannelMessage(DataChannels::Label label, std::string_view message);
    void watchPeer(std::stop_token stop);
    // Marks the streamer closed and stops what feeds the connection; safe on
    // any thread, GStreamer's own included.
    void markClosed();
    // Tells the owner whether the video carries the screen, once per change.
    void setVideoCarries(bool carries);
    // Releases the channels and the pipeline; on the owner's thread only.
    void teardown();

    const InputCallback onInput;
    const std::shared_ptr<ScreenSource> screen;
    const std::shared_ptr<Clipboard> clipboard;
    const Options options;

    std::atomic<bool> closed{false};
    std::atomic<bool> halted{false};  // halt(): nothing more is sent or acted on
    std::atomic<bool> controlAllowed{false};
    std::atomic<bool> answered{false};  // no picture enters the pipeline before the answer
    std::atomic<Clock::rep> answeredAt{0};
    std::atomic<bool> videoCarries{false};
    std::atomic<bool> connected{false};  // the viewer's connection has been up
    VideoProgress videoProgress{kVideoLateAfter, kVideoRecovery};
    RateControl rateControl{StreamPipeline::fullKbps(), kLowestKbps};
    // Arrival of the viewer's latest packet, in steady-clock ticks; 0 until the first.
    std::atomic<Clock::rep> lastIncoming{0};
    RtcOutbox outbox;
    RemoteIceCursor remoteIce;
    std::shared_ptr<DataChannels> channels;  // made in start(), before any channel can come

    std::mutex excludedLock;
    OwnWindows excludedWindows;  // guarded by excludedLock

    // Made on the session thread before any callback can need it, and
    // released only by teardown() after the feed and the watch have stopped.
    // GStreamer's threads reach its webrtcbin and encoder under streamLock.
    std::mutex streamLock;
    std::unique_ptr<StreamPipeline> stream;  // guarded by streamLock off the session thread
    bool sendsVideo = false;                 // set before the feed and the watch start
    I420Buffers i420;                        // feed thread only
    int capsWidth = 0;                       // feed thread only
    int capsHeight = 0;

    std::mutex feedLock;
    std::unique_ptr<VideoFeed> feed;         // guarded by feedLock
    std::unique_ptr<WorkerThread> watchdog;  // session thread only
};

bool OvStreamer::Impl::start(const JsonObject& live) {
    const std::string sdp = offerSdp(live);
    if (sdp.empty()) return false;
    if (auto it = live.find("control"); it != live.end() && it->is_boolean())
        controlAllowed = it->get<bool>();
    if (closed || stream) return false;
    if (!isOfferWithMedia(sdp)) return false;  // as the remote description would be refused
    auto built = StreamPipeline::build(sdp, live, options.feedTiming.minInterval);
    if (!built) return false;
    sendsVideo = built->appsrc() != nullptr;
    {
        std::lock_guard guard(streamLock);
        stream = std::move(built);
    }
    channels = std::make_shared<DataChannels>(
        [weak = weak_from_this()](DataChannels::Label label, std::string_view message) {
            if (auto self = weak.lock()) self->onChannelMessage(label, message);
        });
    watchKeyFrameRequests();
    watchEncoderOutput();
    connectSignals();
    if (!stream->play()) return false;
    // The capture starts while the offer is answered, so that its set-up and
    // first grab are done by the answer; no picture enters the pipeline
    // before it (pushFrame).
    startFeed();

    const JsonObject candidates = live.value("b_ice", JsonObject());
    const std::optional<std::string> answer = answerOffer(
        stream->webrtc(), sdp,
        [weak = weak_from_this(), candidates] {
            if (auto self = weak.lock()) self->applyRemoteIce(candidates);
        },
        kAnswerWait);
    if (!answer) return false;
    outbox.setAnswer(*answer);
    answeredAt = Clock::now().time_since_epoch().count();
    answered = true;
    repeatFrame();  // the newest picture goes now, not at the screen's next change
    watchdog = std::make_unique<WorkerThread>("KT OV rtc watch", WorkerThread::kDefaultStackBytes,
                                              [this](std::stop_token stop) { watchPeer(stop); });
    return true;
}

void OvStreamer::Impl::connectSignals() {
    GstElement* webrtc = stream->webrtc();
    gst::connectSignal(webrtc, "on-ice-candidate",
                       G_CALLBACK(+[](GstElement*, guint mline, gchar* line, Weak* weak) {
                           gst::handOver(weak);
                           auto self = weak->owner.lock();
                           if (!self) return;
                           const std::string candidate = line ? line : "";
                           self->outbox.addCandidate(candidate, std::nullopt, mline);
                           // The end-of-candidates marker is not sent: nothing to poll for.
                           if (!candidate.empty() && self->options.onSignalsWaiting)
                               self->options.onSignalsWaiting();
                       }),
                       new Weak{weak_from_this()});
    gst::connectSignal(webrtc, "notify::connection-state",
                       G_CALLBACK(+[](GstElement* element, GParamSpec*, Weak* weak) {
                           gst::handOver(weak);
                           GstWebRTCPeerConnectionState state;
                           g_object_get(element, "connection-state", &state, nullptr);
                           auto self = weak->owner.lock();
                           if (!self) return;
                           // The pictures sent before the keys were agreed were
                           // dropped: start the viewer off with a key frame.
                           if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
                               self->connected = true;
                               self->requestKeyFrame();
                               if (self->sendsVideo) self->setVideoCarries(true);
                               // Closed or halted meanwhile: that says false last.
                               if (self->closed || self->halted) self->setVideoCarries(false);
                           }
                           if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                               state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
                               self->markClosed();
                       }),
                       new Weak{weak_from_this()});
    gst::connectSignal(webrtc, "on-data-channel",
                       G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, Weak* weak) {
                           gst::handOver(weak);
                           if (auto self = weak->owner.lock()) self->channels->adopt(channel);
                       }),
                       new Weak{weak_from_this()});
    // Every packet from the viewer passes a nicesrc inside webrtcbin.
    gst::connectSignal(
        stream->pipeline(), "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, Weak* weak) {
            gst::handOver(weak);
            GstElementFactory* factory = gst_element_get_factory(element);
            if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
            gst::addProbe(
                element, "src",
                GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer data) {
                    if (auto self = gst::handOver(static_cast<Weak*>(data))->owner.lock())
                        self->lastIncoming = Clock::now().time_since_epoch().count();
                    return GST_PAD_PROBE_OK;
                },
                new Weak{weak->owner});
        }),
        new Weak{weak_from_this()});

    const gst::Object<GstBus> bus(gst_element_get_bus(stream->pipeline()));
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer data) {
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) logBusMessage(message);
            // A broken pipeline (encoder, transport) ends the session.
            if (type == GST_MESSAGE_ERROR)
                if (auto self = gst::handOver(static_cast<Weak*>(data))->owner.lock())
                    self->markClosed();
            return GST_BUS_DROP;
        },
        gst::handOver(new Weak{weak_from_this()}), gst::deleteHandedOver<Weak>);
}

void OvStreamer::Impl::addCandidate(const RemoteCandidate& candidate) {
    gst::Object<GstElement> peer;
    {
        std::lock_guard guard(streamLock);
        if (stream) peer = gst::borrowed(stream->webrtc());
    }
    if (!peer) return;
    // webrtcbin places a candidate by its line index alone.
    g_signal_emit_by_name(peer.get(), "add-ice-candidate", candidate.mlineIndex,
                          candidate.candidate.c_str());
}

void OvStreamer::Impl::startFeed() {
    if (!screen || !sendsVideo) return;
    OwnWindows excluded;
    {
        std::lock_guard guard(excludedLock);
        excluded = excludedWindows;
    }
    std::lock_guard guard(feedLock);
    if (closed) return;  // closed while answering: no capture at all
    feed = std::make_unique<VideoFeed>(
        *screen, std::move(excluded),
        [this](const FramePtr& frame, bool settled) { pushFrame(frame, settled); },
        options.feedTiming);
}

// The encoder hears of a lost picture (the viewer's PLI or FIR) through a
// force-key-unit event coming up from the payloader; it turns the next frame
// into a key frame, and the last picture is sent again so that this next
// frame comes now rather than when the screen changes.
void OvStreamer::Impl::watchKeyFrameRequests() {
    if (!stream->encoder()) return;
    gst::addProbe(
        stream->encoder(), "src", GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                if (auto self = gst::handOver(static_cast<Weak*>(data))->owner.lock())
                    self->repeatFrame();
            return GST_PAD_PROBE_OK;
        },
        new Weak{weak_from_this()});
}

void OvStreamer::Impl::watchEncoderOutput() {
    if (!stream->encoder()) return;
    gst::addProbe(
        stream->encoder(), "src", GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            if (auto self = gst::handOver(static_cast<Weak*>(data))->owner.lock())
                self->videoProgress.pictureOut(Clock::now());
            return GST_PAD_PROBE_OK;
        },
        new Weak{weak_from_this()});
}

void OvStreamer::Impl::requestKeyFrame() {
    gst::Object<GstPad> src;
    {
        std::lock_guard guard(streamLock);
        if (stream && stream->encoder())
            src.reset(gst_element_get_static_pad(stream->encoder(), "src"));
    }
    if (!src) return;
    gst_pad_send_event(src.get(),
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

void OvStreamer::Impl::repeatFrame() {
    std::lock_guard guard(feedLock);
    if (feed) feed->repeatNow();
}

void OvStreamer::Impl::pushFrame(const FramePtr& frame, bool settled) {
    if (halted || closed || !answered || !frame || !frame->pixels) return;
    stream->setSettled(settled);
    // The feed runs only while the stream is kept: no lock needed here.
    GstBuffer* buffer = i420.convert(*frame);
    if (!buffer) return;
    GstAppSrc* appsrc = stream->appsrc();
    if (frame->width != capsWidth || frame->height != capsHeight) {
        const StreamPipeline::Rate rate = stream->captureRate();
        gst_app_src_set_caps(appsrc, i420.caps(rate.numerator, rate.denominator).get());
        capsWidth = frame->width;
        capsHeight = frame->height;
    }
    gst_app_src_push_buffer(appsrc, buffer);
    videoProgress.pictureIn(Clock::now());
}

void OvStreamer::Impl::onChannelMessage(DataChannels::Label label, std::string_view message) {
    // Halted or closed: nothing more reaches this computer, not even a late message.
    if (halted || closed) return;
    if (label == DataChannels::Label::Input) {
        if (!controlAllowed) return;
        if (auto events = ChannelMessages::inputEvents(message); events && onInput)
            onInput(*events);
        return;
    }
    if (!clipboard) return;
    if (auto reply = ChannelMessages::filesReply(message, *clipboard, controlAllowed))
        if (const std::optional<std::string> text = ChannelMessages::serialise(*reply))
            channels->sendFiles(*text);
}

void OvStreamer::Impl::watchPeer(std::stop_token stop) {
    std::mutex sleepLock;
    std::condition_variable_any sleeper;
    std::unique_lock guard(sleepLock);
    Clock::time_point nextRateCheck = Clock::now();
    while (!closed) {
        sleeper.wait_for(guard, stop, kPeerWatchTick, [] { return false; });
        if (stop.stop_requested()) return;
        if (connected && sendsVideo) followVideoProgress();
        if (connected && sendsVideo && Clock::now() >= nextRateCheck) {
            followLinkRate();
            nextRateCheck = Clock::now() + kRateCheckEvery;
        }
        const Clock::rep last = lastIncoming;
        // Armed once the viewer has been heard, and only while video flows:
        // its receiver reports are the heartbeat.
        if (last == 0 || !sendsVideo) continue;
        if (Clock::now() - Clock::time_point(Clock::duration(last)) > options.peerSilence)
            markClosed();
    }
}

void OvStreamer::Impl::followVideoProgress() {
    if (closed || halted) return;
    const bool keepsUp = videoProgress.keepsUp(Clock::now());
    if (keepsUp != videoCarries)
        log::debug("webrtc", keepsUp ? "the video has caught up: it carries the screen again"
                                     : "the video fell behind the screen: the tiles carry it");
    setVideoCarries(keepsUp);
    // Closed or halted meanwhile: that says false last.
    if (closed || halted) setVideoCarries(false);
}

void OvStreamer::Impl::followLinkRate() {
    // The stream is kept until the watch has stopped: no lock needed here.
    stream->setTargetKbps(rateControl.kbps());
    stream->requestReceiverReport([weak = weak_from_this()](const ReceiverReport& report) {
        if (auto self = weak.lock()) self->rateControl.onReport(report);
    });
}

void OvStreamer::Impl::setVideoCarries(bool carries) {
    if (videoCarries.exchange(carries) != carries && options.onVideoCarries)
        options.onVideoCarries(carries);
}

void OvStreamer::Impl::markClosed() {
    if (closed.exchange(true)) return;
    setVideoCarries(false);
    std::unique_ptr<VideoFeed> stopping;
    {
        std::lock_guard guard(feedLock);
        stopping = std::move(feed);
    }
    stopping.reset();  // joins the feed thread: no frame is pushed after this
}

void OvStreamer::Impl::teardown() {
    markClosed();
    if (watchdog) {
        watchdog->requestStop();
        watchdog->join();
    }
    if (channels) channels->closeAll();
    if (!stream) return;
    // To NULL outside the lock: GStreamer's threads may wait for it meanwhile.
    stream->stop();
    std::unique_ptr<StreamPipeline> released;
    {
        std::lock_guard guard(streamLock);
        released = std::move(stream);
    }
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
    warmUpOnce();
}

bool OvStreamer::start(const JsonObject& live) { return impl_->start(live); }

void OvStreamer::applyRemoteIce(const JsonObject& candidates) { impl_->applyRemoteIce(candidates); }

JsonObject OvStreamer::pollRtc() { return impl_->outbox.drain(); }

bool OvStreamer::signalsWaiting() { return impl_->outbox.waiting(); }

bool OvStreamer::connecting() const {
    if (!impl_->answered || impl_->connected || impl_->closed || impl_->halted) return false;
    const Clock::time_point answeredAt{Clock::duration(impl_->answeredAt.load())};
    return Clock::now() - answeredAt < kConnectingWindow;
}

void OvStreamer::halt() {
    impl_->halted = true;
    impl_->setVideoCarries(false);
}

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
