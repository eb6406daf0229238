#include "webrtc/StreamPipeline.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "webrtc/OfferCodec.h"
#include "webrtc/PlayoutDelayExtension.h"
#include "webrtc/RtcSignals.h"

namespace ov {

namespace {

// Encoder tuning, measured on this project's WebRTC stack (Debian 12's
// GStreamer, headless Chromium, 1080p screens): 2.5 Mbit/s keeps text sharp
// at 30 fps on a LAN; a key frame at least every 300 frames (10 s at 30 fps)
// lets a viewer that lost one recover without asking; 1200-byte RTP packets
// stay under every path's MTU with DTLS, SRTP and TURN headers.
constexpr int kBitrateKbps = 2500;
constexpr int kSettledKbps = 20;
constexpr int kKeyFrameEvery = 300;
constexpr int kRtpMtu = 1200;

std::string encoderChain(const OfferCodec& codec) {
    const std::string pt = std::to_string(codec.payloadType);
    const std::string mtu = std::to_string(kRtpMtu);
    const std::string keyFrames = std::to_string(kKeyFrameEvery);
    // One x264 thread: its slice threads cost a sixth more processor time a
    // 1080p picture (3.8 against 4.6 ms here), and the two cores are shared
    // with the capture, the feed and often the viewer's browser.
    if (codec.kind == OfferCodec::Kind::H264)
        return "x264enc name=encoder tune=zerolatency speed-preset=ultrafast threads=1 bitrate=" +
               std::to_string(kBitrateKbps) + " key-int-max=" + keyFrames +
               " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream "
               "! rtph264pay name=payloader config-interval=-1 aggregate-mode=zero-latency mtu=" +
               mtu + " pt=" + pt;
    return "vp8enc name=encoder deadline=1 cpu-used=8 threads=2 end-usage=cbr target-bitrate=" +
           std::to_string(kBitrateKbps * 1000) + " keyframe-max-dist=" + keyFrames +
           " error-resilient=partitions lag-in-frames=0 static-threshold=100 "
           "! rtpvp8pay name=payloader picture-id-mode=15-bit mtu=" +
           mtu + " pt=" + pt;
}

// Codec fields, the video's SSRC, and the playout-delay extension's mapping
// when the offer has one (webrtcbin writes it into the answer as an extmap
// line); other SDP attributes in the preferences break the viewer's parse of
// the answer.
// H.264 names its profile but no level: the offered profile-level-id would
// become a level cap on the encoder (3.1 in browsers' offers, too small for
// 1080p), while browsers offer level asymmetry and decode the level the
// encoder picks.
gst::Caps codecPreferences(const OfferCodec& codec, guint ssrc) {
    gst::Caps caps(
        codec.kind == OfferCodec::Kind::H264
            ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                  "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT,
                                  codec.payloadType, "clock-rate", G_TYPE_INT, 90000,
                                  "packetization-mode", G_TYPE_STRING, "1", "profile",
                                  G_TYPE_STRING, "constrained-baseline", nullptr)
            : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                  "encoding-name", G_TYPE_STRING, "VP8", "payload", G_TYPE_INT,
                                  codec.payloadType, "clock-rate", G_TYPE_INT, 90000, nullptr));
    gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
    if (codec.playoutDelayId > 0)
        gst_caps_set_simple(caps.get(), ("extmap-" + std::to_string(codec.playoutDelayId)).c_str(),
                            G_TYPE_STRING, kPlayoutDelayUri, nullptr);
    return caps;
}

// The viewer's report on the video stream `ssrc` among webrtcbin's statistics.
std::optional<ReceiverReport> receiverReportOf(const GstStructure* stats, guint ssrc) {
    std::optional<ReceiverReport> found;
    const auto look = [&](const GValue* value) {
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return;
        const GstStructure* entry = gst_value_get_structure(value);
        GstWebRTCStatsType type{};
        guint reported = 0;
        const GValue* source = gst_structure_get_value(entry, "gst-rtpsource-stats");
        ReceiverReport report;
        if (!gst_structure_get_enum(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                    reinterpret_cast<gint*>(&type)) ||
            type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP ||
            !gst_structure_get_uint(entry, "ssrc", &reported) || reported != ssrc ||
            !gst_structure_get_double(entry, "fraction-lost", &report.fractionLost) || !source ||
            !GST_VALUE_HOLDS_STRUCTURE(source) ||
            !gst_structure_get_uint(gst_value_get_structure(source), "rb-exthighestseq",
                                    &report.highestSequence))
            return;
        gst_structure_get_double(entry, "round-trip-time", &report.roundTripSeconds);
        found = report;
    };
    for (int i = 0; i < gst_structure_n_fields(stats); ++i)
        look(gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i)));
    return found;
}

std::string pipelineDescription(const std::optional<OfferCodec>& codec) {
    const std::string peer = "webrtcbin name=peer bundle-policy=max-bundle";
    if (!codec) return peer;
    // The feed pushes I420 already (I420Buffers): no videoconvert.
    return "appsrc name=screen is-live=true format=time do-timestamp=true max-buffers=2 "
           "leaky-type=downstream ! queue max-size-buffers=2 leaky=downstream ! " +
           encoderChain(*codec) + " ! queue ! " + peer;
}

}  // namespace

std::unique_ptr<StreamPipeline> StreamPipeline::build(const std::string& offerSdp,
                                                      const JsonObject& live,
                                                      std::chrono::microseconds frameInterval) {
    const std::optional<OfferCodec> codec = chooseOfferCodec(offerSdp);
    GError* failure = nullptr;
    gst::Object<GstElement> built(gst_parse_launch(pipelineDescription(codec).c_str(), &failure));
    if (gst::Error error{failure}) return nullptr;
    std::unique_ptr<StreamPipeline> stream(new StreamPipeline);
    if (GST_IS_PIPELINE(built.get())) {
        stream->pipeline_ = std::move(built);
    } else {  // a lone webrtcbin comes back bare
        stream->pipeline_.reset(gst_pipeline_new(nullptr));
        gst_bin_add(GST_BIN(stream->pipeline_.get()), built.release());
    }
    stream->targetKbps_ = stream->appliedKbps_ = kBitrateKbps;
    GstBin* bin = GST_BIN(stream->pipeline_.get());
    stream->webrtc_.reset(gst_bin_get_by_name(bin, "peer"));
    if (codec) {
        stream->appsrc_.reset(GST_APP_SRC(gst_bin_get_by_name(bin, "screen")));
        stream->encoder_.reset(gst_bin_get_by_name(bin, "encoder"));
        // x264 without a frame rate holds each frame back until the next one
        // arrives, which on a still screen is the repeat a second later: it
        // gets the feed's ceiling as a nominal rate. vp8enc holds nothing
        // back without one and keeps the variable rate.
        stream->h264_ = codec->kind == OfferCodec::Kind::H264;
        if (stream->h264_)
            stream->captureRate_ = {1'000'000,
                                    std::max(1, static_cast<int>(frameInterval.count()))};
        // A viewer that lost packets asks for them again (NACK) and gets
        // them on the retransmission stream; without it each loss costs a
        // key frame, which on a slow link overflows its queue and loses more.
        // webrtcbin pairs the two streams in the answer only when it knows
        // the video's SSRC by then: the payloader's is chosen here and named
        // in the preferences.
        stream->ssrc_ = g_random_int_range(1, G_MAXINT32);
        gst::Object<GstElement> payloader(gst_bin_get_by_name(bin, "payloader"));
        g_object_set(payloader.get(), "ssrc", stream->ssrc_, nullptr);
        if (!stream->pinTransceiver(codecPreferences(*codec, stream->ssrc_).get())) return nullptr;
        stream->limitRetransmissions();
        if (codec->playoutDelayId > 0)
            g_signal_emit_by_name(payloader.get(), "add-extension",
                                  newZeroPlayoutDelay(codec->playoutDelayId).get());
    }
    stream->configureIce(live);
    return stream;
}

StreamPipeline::~StreamPipeline() { stop(); }

bool StreamPipeline::play() {
    return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void StreamPipeline::setSettled(bool settled) {
    std::lock_guard guard(rateLock_);
    settled_ = settled;
    applyRate();
}

void StreamPipeline::setTargetKbps(int kbps) {
    std::lock_guard guard(rateLock_);
    targetKbps_ = std::clamp(kbps, 1, kBitrateKbps);
    applyRate();
}

int StreamPipeline::fullKbps() { return kBitrateKbps; }

void StreamPipeline::applyRate() {
    if (retransmissions_) retransmissions_->setVideoKbps(targetKbps_);
    const int kbps = settled_ ? std::min(kSettledKbps, targetKbps_) : targetKbps_;
    if (!encoder_ || kbps == appliedKbps_) return;
    appliedKbps_ = kbps;
    if (h264_)
        g_object_set(encoder_.get(), "bitrate", static_cast<guint>(kbps), nullptr);
    else
        g_object_set(encoder_.get(), "target-bitrate", kbps * 1000, nullptr);
}

void StreamPipeline::requestReceiverReport(std::function<void(const ReceiverReport&)> onReport) {
    if (!encoder_) return;
    struct Request {
        std::function<void(const ReceiverReport&)> onReport;
        guint ssrc;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            const auto* request = static_cast<Request*>(data);
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
            if (const GstStructure* stats = gst_promise_get_reply(promise))
                if (const auto report = receiverReportOf(stats, request->ssrc))
                    request->onReport(*report);
        },
        new Request{std::move(onReport), ssrc_},
        [](gpointer data) { delete static_cast<Request*>(data); });
    g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void StreamPipeline::stop() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

bool StreamPipeline::pinTransceiver(GstCaps* preferences) {
    gst::Object<GstPad> pad(gst_element_get_static_pad(webrtc_.get(), "sink_0"));
    if (!pad) return false;
    GstWebRTCRTPTransceiver* found = nullptr;
    g_object_get(pad.get(), "transceiver", &found, nullptr);
    gst::Object<GstWebRTCRTPTransceiver> transceiver(found);
    if (!transceiver) return false;
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", preferences, "do-nack", TRUE, nullptr);
    return true;
}

namespace {

GstPadProbeReturn onRetransmissionRequest(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
        !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
        return GST_PAD_PROBE_OK;
    auto& budget = *static_cast<std::shared_ptr<RetransmissionBudget>*>(data);
    return budget->allow(RetransmissionBudget::Clock::now()) ? GST_PAD_PROBE_OK
                                                             : GST_PAD_PROBE_DROP;
}

// The requests reach the retransmission element upstream through its src
// pad; a probe there decides before the element does.
void probeRetransmissions(GstElement* element,
                          const std::shared_ptr<RetransmissionBudget>& budget) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtprtxsend") return;
    // The same element can be seen again when its bin moves into another.
    constexpr const char* kProbed = "orvela-retransmissions-probed";
    if (g_object_get_data(G_OBJECT(element), kProbed)) return;
    g_object_set_data(G_OBJECT(element), kProbed, element);
    gst::Object<GstPad> pad(gst_element_get_static_pad(element, "src"));
    if (!pad) return;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onRetransmissionRequest,
                      new std::shared_ptr<RetransmissionBudget>(budget), [](gpointer data) {
                          delete static_cast<std::shared_ptr<RetransmissionBudget>*>(data);
                      });
}

}  // namespace

void StreamPipeline::limitRetransmissions() {
    retransmissions_ = std::make_shared<RetransmissionBudget>(kBitrateKbps, kRtpMtu);
    // webrtcbin makes the element during negotiation, inside a bin of its
    // own that may come whole: each element added anywhere below is looked
    // through.
    g_signal_connect_data(
        pipeline_.get(), "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            const auto& budget = *static_cast<std::shared_ptr<RetransmissionBudget>*>(data);
            probeRetransmissions(element, budget);
            if (!GST_IS_BIN(element)) return;
            GstIterator* inside = gst_bin_iterate_recurse(GST_BIN(element));
            gst_iterator_foreach(
                inside,
                [](const GValue* value, gpointer each) {
                    probeRetransmissions(
                        GST_ELEMENT(g_value_get_object(value)),
                        *static_cast<std::shared_ptr<RetransmissionBudget>*>(each));
                },
                data);
            gst_iterator_free(inside);
        }),
        new std::shared_ptr<RetransmissionBudget>(retransmissions_),
        [](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<RetransmissionBudget>*>(data);
        },
        GConnectFlags{});
}

void StreamPipeline::configureIce(const JsonObject& live) {
    const IceAgentServers servers =
        iceAgentServers(parseIce(live.value("ice_servers", JsonObject())));
    if (!servers.stun.empty())
        g_object_set(webrtc_.get(), "stun-server", servers.stun.c_str(), nullptr);
    for (const auto& turn : servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_.get(), "add-turn-server", turn.c_str(), &added);
    }
    GstObject* iceFound = nullptr;
    g_object_get(webrtc_.get(), "ice-agent", &iceFound, nullptr);
    gst::Object<GstObject> ice(iceFound);
    if (!ice) return;
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    GObject* agentFound = nullptr;
    g_object_get(ice.get(), "agent", &agentFound, nullptr);
    if (gst::GObject<GObject> agent{agentFound}) {
        // Checks on the chosen pair notice a vanished viewer (after about
        // 46 s) even when no media flows; the silence watch is faster.
        // No UPnP port mapping: it would search the local network for a
        // gateway, and the viewer reaches us through STUN/TURN anyway.
        g_object_set(agent.get(), "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
    }
}

}  // namespace ov
