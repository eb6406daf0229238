#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/Json.h"
#include "webrtc/GstOwners.h"
#include "webrtc/RateControl.h"
#include "webrtc/RetransmissionBudget.h"

namespace ov {

// The GStreamer pipeline that answers one viewer's offer: a webrtcbin, and,
// when the offer receives a video codec we send, the screen's branch into it
// (appsrc, colour conversion, encoder, payloader) with its transceiver made
// send-only and pinned to that codec. ICE servers come from the live object.
//
// Thread: built, played and destroyed on one owner thread; the accessors may
// be used on any thread while the owner keeps the pipeline.
class StreamPipeline {
  public:
    // The frame rate the raw caps name.
    struct Rate {
        int numerator = 0;
        int denominator = 1;
    };

    // None when GStreamer refuses the pipeline. `frameInterval` is the feed's
    // shortest interval between pictures.
    static std::unique_ptr<StreamPipeline> build(const std::string& offerSdp,
                                                 const JsonObject& live,
                                                 std::chrono::microseconds frameInterval);
    // Stops the pipeline (state NULL) and releases it.
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    bool play();
    // Brings the pipeline to NULL; the elements stay until destruction. Idempotent.
    void stop();

    GstElement* pipeline() const { return pipeline_.get(); }
    GstElement* webrtc() const { return webrtc_.get(); }
    // Null when the offer receives no video we send.
    GstAppSrc* appsrc() const { return appsrc_.get(); }
    GstElement* encoder() const { return encoder_.get(); }
    Rate captureRate() const { return captureRate_; }
    // Whether the pictures going in repeat a still screen the viewer already
    // has sharp: the encoder then drops to a trickle of bits and skips what
    // it sent instead of refining it further at the full rate (which cost
    // about 8 kB a repeat at 1080p); the full rate returns with the next
    // change. Feed thread.
    void setSettled(bool settled);
    // The rate the path to the viewer allows (RateControl), in kbit/s; the
    // encoder's full rate is its ceiling. Any thread.
    void setTargetKbps(int kbps);
    // The encoder's full rate, in kbit/s.
    static int fullKbps();
    // Asks webrtcbin for its statistics and hands the viewer's latest
    // receiver report on the video to `onReport`, on a GStreamer thread;
    // nothing when it has sent none yet. Any thread.
    void requestReceiverReport(std::function<void(const ReceiverReport&)> onReport);

  private:
    StreamPipeline() = default;
    bool pinTransceiver(GstCaps* preferences);
    void configureIce(const JsonObject& live);
    // Puts the viewer's requests for lost packets through retransmissions_,
    // at webrtcbin's retransmission element once it is made.
    void limitRetransmissions();
    void applyRate();  // under rateLock_

    gst::Object<GstElement> pipeline_;
    gst::Object<GstElement> webrtc_;
    gst::Object<GstAppSrc> appsrc_;
    gst::Object<GstElement> encoder_;
    Rate captureRate_;
    bool h264_ = false;
    guint ssrc_ = 0;                                         // the video's RTP stream
    std::shared_ptr<RetransmissionBudget> retransmissions_;  // null without video

    std::mutex rateLock_;
    bool settled_ = false;  // guarded by rateLock_
    int targetKbps_ = 0;    // guarded by rateLock_
    int appliedKbps_ = 0;   // the encoder's; guarded by rateLock_
};

}  // namespace ov
