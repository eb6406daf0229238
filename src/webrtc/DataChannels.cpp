#include "webrtc/DataChannels.h"

namespace ov {

DataChannels::DataChannels(MessageHandler onMessage) : onMessage_(std::move(onMessage)) {}

void DataChannels::adopt(GstWebRTCDataChannel* channel) {
    gchar* found = nullptr;
    g_object_get(channel, "label", &found, nullptr);
    const gst::String label(found);
    const std::string name = label ? label.get() : "";
    if (name != "input" && name != "files") return;
    const Label kind = name == "input" ? Label::Input : Label::Files;

    gst::connectSignal(channel, "on-message-string",
                       G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, Handler* handler) {
                           gst::handOver(handler);
                           if (auto self = handler->owner.lock())
                               self->deliver(handler->label, text ? text : "");
                       }),
                       new Handler{weak_from_this(), kind});
    gst::connectSignal(channel, "on-message-data",
                       G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, Handler* handler) {
                           gst::handOver(handler);
                           auto self = handler->owner.lock();
                           if (!self || !bytes) return;
                           gsize size = 0;
                           const auto* data =
                               static_cast<const char*>(g_bytes_get_data(bytes, &size));
                           self->deliver(handler->label, std::string_view(data ? data : "", size));
                       }),
                       new Handler{weak_from_this(), kind});

    // The signal lends the channel: keep a reference of our own.
    std::lock_guard guard(lock_);
    (kind == Label::Input ? input_ : files_).reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
}

void DataChannels::deliver(Label label, std::string_view message) const {
    if (onMessage_) onMessage_(label, message);
}

void DataChannels::sendFiles(const std::string& text) {
    gst::GObject<GstWebRTCDataChannel> channel;
    {
        std::lock_guard guard(lock_);
        if (files_) channel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(files_.get())));
    }
    if (!channel) return;
    GstWebRTCDataChannelState state;
    g_object_get(channel.get(), "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
    GError* failure = nullptr;
    gst_webrtc_data_channel_send_string_full(channel.get(), text.c_str(), &failure);
    const gst::Error dropped(failure);  // the channel went away meanwhile: the reply is dropped
}

void DataChannels::closeAll() {
    std::lock_guard guard(lock_);
    for (gst::GObject<GstWebRTCDataChannel>* slot : {&input_, &files_}) {
        if (!*slot) continue;
        gst_webrtc_data_channel_close(slot->get());
        slot->reset();
    }
}

}  // namespace ov
