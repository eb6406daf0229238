#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

// Small owners for GStreamer and GLib references, and the glue that hands our
// callback data to GStreamer's threads. Nothing here knows about WebRTC.
namespace ov::gst {

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};

// A GstObject reference of our own.
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref>;
// A plain GObject reference of our own.
template <typename T>
using GObject = std::unique_ptr<T, GObjectUnref>;
using Caps = std::unique_ptr<GstCaps, CapsUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using String = std::unique_ptr<gchar, StringFree>;

// Takes a reference of our own to an object that was only lent to us.
template <typename T>
Object<T> borrowed(T* object) {
    return Object<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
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

// The destroy-notify that goes with data made by `new` and passed through handOver.
template <typename Data>
void deleteHandedOver(gpointer data) {
    delete handOver(static_cast<Data*>(data));
}

// Connects `handler` with `data`, which the signal owns from now on.
template <typename Data>
void connectSignal(gpointer instance, const char* signal, GCallback handler, Data* data) {
    g_signal_connect_data(
        instance, signal, handler, handOver(data),
        [](gpointer owned, GClosure*) { deleteHandedOver<Data>(owned); }, GConnectFlags(0));
}

// Adds a probe to the element's static pad `padName`, which owns `data` from now on.
template <typename Data>
void addProbe(GstElement* element, const char* padName, GstPadProbeType type,
              GstPadProbeCallback callback, Data* data) {
    Object<GstPad> pad(gst_element_get_static_pad(element, padName));
    if (!pad) {
        delete data;
        return;
    }
    gst_pad_add_probe(pad.get(), type, callback, handOver(data), deleteHandedOver<Data>);
}

}  // namespace ov::gst
