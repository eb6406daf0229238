#pragma once

#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webrtc/GstOwners.h"

namespace ov {

// The viewer's "input" and "files" data channels: keeps a reference to each
// one the viewer opens, hands their messages on and sends the replies on
// "files".
//
// Thread: adopt() and the messages come on GStreamer's threads; sendFiles()
// from there too; closeAll() on the owner's thread. The channels are behind
// lock_. Made with make_shared: the channels' handlers hold it weakly.
class DataChannels : public std::enable_shared_from_this<DataChannels> {
  public:
    enum class Label { Input, Files };
    using MessageHandler = std::function<void(Label, std::string_view)>;

    explicit DataChannels(MessageHandler onMessage);

    // A channel the viewer opened, lent by webrtcbin; channels of other names are ignored.
    void adopt(GstWebRTCDataChannel* channel);
    // Sends on "files" when it is open; otherwise the text is dropped.
    void sendFiles(const std::string& text);
    // Closes and releases both channels. Idempotent.
    void closeAll();

  private:
    struct Handler {
        std::weak_ptr<DataChannels> owner;
        Label label;
    };
    void deliver(Label label, std::string_view message) const;

    const MessageHandler onMessage_;
    std::mutex lock_;
    gst::GObject<GstWebRTCDataChannel> input_;  // guarded by lock_
    gst::GObject<GstWebRTCDataChannel> files_;  // guarded by lock_
};

}  // namespace ov
