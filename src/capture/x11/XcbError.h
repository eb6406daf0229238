#pragma once

#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/x11/XcbReply.h"

namespace ov::x11 {

// What became of an X request, the one place where X error codes are read.
enum class XStatus {
    ok,
    gone,      // the window or drawable no longer exists
    mismatch,  // the request does not fit the current screen (an area past its edge after a resize)
    refused,   // the server will not do it (no shared memory access, an extension error, no memory)
    lost,      // the connection is broken
};

// Translates a request's error (null when none) and frees it.
XStatus statusOf(xcb_generic_error_t* error);

// The outcome of a checked request without a reply.
XStatus checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie);

// A reply with its status: `reply` is set exactly when status is ok.
template <class Reply>
struct XReply {
    XReply(Reply* received, xcb_generic_error_t* error)
        : reply(received),
          status(received ? XStatus::ok
                 : error  ? statusOf(error)
                          : XStatus::lost) {
        if (received && error) std::free(error);
    }
    XcbReply<Reply> reply;
    XStatus status;

    explicit operator bool() const { return reply != nullptr; }
    const Reply* operator->() const { return reply.get(); }
};

// Waits for the reply of `cookie` with the xcb_*_reply function `wait`.
template <class Reply, class Cookie>
XReply<Reply> await(xcb_connection_t* connection, Cookie cookie,
                    Reply* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* error = nullptr;
    Reply* reply = wait(connection, cookie, &error);
    return XReply<Reply>(reply, error);
}

}  // namespace ov::x11
