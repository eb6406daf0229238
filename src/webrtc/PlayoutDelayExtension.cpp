#include "webrtc/PlayoutDelayExtension.h"

#include <gst/rtp/rtp.h>

namespace {

struct OvPlayoutDelay {
    GstRTPHeaderExtension parent;
};

struct OvPlayoutDelayClass {
    GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(OvPlayoutDelay, ov_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

// Two 12-bit bounds in units of 10 ms, minimum first: both zero.
constexpr gsize kSize = 3;

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
    return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                   GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return kSize; }

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
    if (size < kSize) return -1;
    data[0] = data[1] = data[2] = 0;
    return kSize;
}

// Only ever sent; what a peer might send back changes nothing here.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
              GstBuffer*) {
    return TRUE;
}

void ov_playout_delay_class_init(OvPlayoutDelayClass* klass) {
    GstRTPHeaderExtensionClass* extension = GST_RTP_HEADER_EXTENSION_CLASS(klass);
    extension->get_supported_flags = supportedFlags;
    extension->get_max_size = maxSize;
    extension->write = write;
    extension->read = read;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Zero playout delay",
                                          GST_RTP_HDREXT_ELEMENT_CLASS,
                                          "Asks the receiver to present frames at once", "Orvela");
    gst_rtp_header_extension_class_set_uri(extension, ov::kPlayoutDelayUri);
}

void ov_playout_delay_init(OvPlayoutDelay*) {}

}  // namespace

namespace ov {

gst::Object<GstRTPHeaderExtension> newZeroPlayoutDelay(int id) {
    gst::Object<GstRTPHeaderExtension> extension(static_cast<GstRTPHeaderExtension*>(
        gst_object_ref_sink(g_object_new(ov_playout_delay_get_type(), nullptr))));
    gst_rtp_header_extension_set_id(extension.get(), static_cast<guint>(id));
    return extension;
}

}  // namespace ov
