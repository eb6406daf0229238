#include "webrtc/OfferAnswer.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/Log.h"
#include "webrtc/GstOwners.h"

namespace ov {

namespace {

// The video track's id in the answer, as the viewer knows it.
constexpr const char* kTrackId = "ktscreen";

struct SessionDescriptionFree {
    void operator()(GstWebRTCSessionDescription* description) const {
        gst_webrtc_session_description_free(description);
    }
};
using SessionDescription = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;
struct PromiseUnref {
    void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
};
using Promise = std::unique_ptr<GstPromise, PromiseUnref>;

// GStreamer reports failures as GErrors inside promise replies; this is where
// they become our plain outcome and, with ORVELA_LOG=debug, a line that says
// why.
bool promiseSucceeded(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error")) return true;
    if (log::enabled()) {
        GError* found = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &found, nullptr);
        const gst::Error error(found);
        log::debug("webrtc", "signalling step failed: %s",
                   error ? error->message : "no reason given");
    }
    return false;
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

// What the steps share with the waiting caller, who may have given up.
struct Chain {
    gst::Object<GstElement> webrtc;
    std::function<void()> remoteSet;

    std::mutex lock;
    std::condition_variable done;
    bool finished = false;              // guarded by lock
    std::optional<std::string> answer;  // guarded by lock

    void finish(std::optional<std::string> sdp) {
        std::lock_guard guard(lock);
        finished = true;
        answer = std::move(sdp);
        done.notify_all();
    }
};
// One step's data: the chain, and the answer's text once there is one.
struct Step {
    std::shared_ptr<Chain> chain;
    std::string answerSdp;
};

void onLocalDescriptionSet(GstPromise* promise, gpointer data);
void onAnswerCreated(GstPromise* promise, gpointer data);

// Starts `signal` on the chain's webrtcbin with a promise that calls `next` with a new step.
void nextStep(const Step& step, GstPromiseChangeFunc next, std::string answerSdp,
              const char* signal, gpointer argument) {
    auto* data = gst::handOver(new Step{step.chain, std::move(answerSdp)});
    GstPromise* promise = gst_promise_new_with_change_func(next, data, gst::deleteHandedOver<Step>);
    g_signal_emit_by_name(step.chain->webrtc.get(), signal, argument, promise);
}

void onRemoteDescriptionSet(GstPromise* promise, gpointer data) {
    const Step& step = *gst::handOver(static_cast<Step*>(data));
    const bool ok = promiseSucceeded(promise);
    gst_promise_unref(promise);
    if (!ok) return step.chain->finish(std::nullopt);
    if (step.chain->remoteSet) step.chain->remoteSet();
    nextStep(step, onAnswerCreated, {}, "create-answer", nullptr);
}

void onAnswerCreated(GstPromise* promise, gpointer data) {
    const Step& step = *gst::handOver(static_cast<Step*>(data));
    GstWebRTCSessionDescription* found = nullptr;
    if (promiseSucceeded(promise))
        if (const GstStructure* reply = gst_promise_get_reply(promise))
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &found,
                              nullptr);
    gst_promise_unref(promise);
    const SessionDescription answer(found);
    if (!answer) return step.chain->finish(std::nullopt);
    nameVideoTrack(answer->sdp);
    const gst::String text(gst_sdp_message_as_text(answer->sdp));
    nextStep(step, onLocalDescriptionSet, text ? text.get() : "", "set-local-description",
             answer.get());
}

void onLocalDescriptionSet(GstPromise* promise, gpointer data) {
    const Step& step = *gst::handOver(static_cast<Step*>(data));
    gst_promise_unref(promise);  // whatever the outcome, the answer stands
    step.chain->finish(step.answerSdp);
}

}  // namespace

std::optional<std::string> answerOffer(GstElement* webrtc, const std::string& offerSdp,
                                       std::function<void()> remoteSet,
                                       std::chrono::milliseconds limit) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(offerSdp.c_str(), &message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        return std::nullopt;
    }
    const SessionDescription offer(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
    auto chain = std::make_shared<Chain>();
    chain->webrtc = gst::borrowed(webrtc);
    chain->remoteSet = std::move(remoteSet);
    nextStep(Step{chain, {}}, onRemoteDescriptionSet, {}, "set-remote-description", offer.get());

    std::unique_lock guard(chain->lock);
    chain->done.wait_for(guard, limit, [&] { return chain->finished; });
    return chain->answer;
}

}  // namespace ov
