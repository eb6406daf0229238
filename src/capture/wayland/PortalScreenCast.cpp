#include "capture/wayland/PortalScreenCast.h"

#include <libportal/portal.h>
#include <unistd.h>

namespace ov::wayland {
namespace {

// Where an asynchronous call leaves its answer.
struct Answer {
    bool done = false;
    GAsyncResult* result = nullptr;  // owned once done

    static void receive(GObject*, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        answer->result = G_ASYNC_RESULT(g_object_ref(result));
        answer->done = true;
    }
    ~Answer() {
        if (result != nullptr) g_object_unref(result);
    }
};

std::string takeMessage(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return message;
}

}  // namespace

PortalScreenCast::PortalScreenCast(GMainContext* context)
    : context_(context), portal_(xdp_portal_new()), cancellable_(g_cancellable_new()) {}

PortalScreenCast::~PortalScreenCast() {
    if (session_ != nullptr) {
        if (!closed_) xdp_session_close(session_);
        g_signal_handlers_disconnect_by_data(session_, this);
        g_object_unref(session_);
    }
    g_object_unref(cancellable_);
    g_object_unref(portal_);
    // Let the close request and the portal's last replies go out before the
    // context is left alone.
    while (g_main_context_iteration(context_, FALSE)) {
    }
}

bool PortalScreenCast::await(const bool& done, const std::function<bool()>& stopped) {
    while (!done) {
        if (stopped()) {
            g_cancellable_cancel(cancellable_);
            // The callback still runs, with a cancelled result; wait for it.
            while (!done) g_main_context_iteration(context_, TRUE);
            return false;
        }
        g_main_context_iteration(context_, TRUE);
    }
    return true;
}

std::optional<PortalStream> PortalScreenCast::start(const std::string& restoreToken,
                                                    const std::function<bool()>& stopped) {
    {
        Answer created;
        xdp_portal_create_screencast_session(portal_, XDP_OUTPUT_MONITOR, XDP_SCREENCAST_FLAG_NONE,
                                             XDP_CURSOR_MODE_EMBEDDED, XDP_PERSIST_MODE_TRANSIENT,
                                             restoreToken.empty() ? nullptr : restoreToken.c_str(),
                                             cancellable_, &Answer::receive, &created);
        if (!await(created.done, stopped)) {
            error_ = "stopped";
            return std::nullopt;
        }
        GError* error = nullptr;
        session_ = xdp_portal_create_screencast_session_finish(portal_, created.result, &error);
        if (session_ == nullptr) {
            error_ = "the portal made no screen-cast session: " + takeMessage(error);
            return std::nullopt;
        }
    }
    g_signal_connect_swapped(session_, "closed",
                             G_CALLBACK(+[](PortalScreenCast* self) { self->closed_ = true; }),
                             this);
    {
        Answer started;
        xdp_session_start(session_, nullptr, cancellable_, &Answer::receive, &started);
        if (!await(started.done, stopped)) {
            error_ = "stopped";
            return std::nullopt;
        }
        GError* error = nullptr;
        if (!xdp_session_start_finish(session_, started.result, &error)) {
            error_ = "the screen-cast session did not start: " + takeMessage(error);
            return std::nullopt;
        }
    }

    PortalStream stream;
    GVariant* streams = xdp_session_get_streams(session_);
    if (streams == nullptr || g_variant_n_children(streams) == 0) {
        error_ = "the portal shares no stream";
        return std::nullopt;
    }
    GVariant* properties = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &stream.node, &properties);
    gint32 width = 0;
    gint32 height = 0;
    if (g_variant_lookup(properties, "size", "(ii)", &width, &height)) {
        stream.width = width;
        stream.height = height;
    }
    g_variant_unref(properties);
    stream.pipeWireFd = xdp_session_open_pipewire_remote(session_);
    if (stream.pipeWireFd < 0) {
        error_ = "the portal opened no PipeWire connection";
        return std::nullopt;
    }
    return stream;
}

std::string PortalScreenCast::restoreToken() const {
    if (session_ == nullptr) return {};
    char* token = xdp_session_get_restore_token(session_);
    std::string copy = token != nullptr ? token : "";
    g_free(token);
    return copy;
}

}  // namespace ov::wayland
