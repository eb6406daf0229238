#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ov {

// Answers a viewer's offer on a webrtcbin: set-remote-description, then
// create-answer, then set-local-description, each step started on
// GStreamer's thread when the previous one is done. The answer names the
// video track as the viewer will know it.
//
// `remoteSet` runs on a GStreamer thread once the offer is the remote
// description (the offer's own candidates can be added then). Blocks the
// caller until the answer is the local description or `limit` passes; its
// SDP text, or none on failure or time-out.
std::optional<std::string> answerOffer(GstElement* webrtc, const std::string& offerSdp,
                                       std::function<void()> remoteSet,
                                       std::chrono::milliseconds limit);

}  // namespace ov
