#include "capture/x11/XcbError.h"

#include "platform/Log.h"

namespace ov::x11 {

XStatus statusOf(xcb_generic_error_t* error) {
    if (error == nullptr) return XStatus::ok;
    const int code = error->error_code;
    log::debug("x11", "request %d.%d failed with error %d", error->major_code, error->minor_code,
               code);
    std::free(error);
    switch (code) {
        case XCB_WINDOW:
        case XCB_DRAWABLE:
            return XStatus::gone;
        case XCB_MATCH:
        case XCB_VALUE:
            return XStatus::mismatch;
        default:
            return XStatus::refused;
    }
}

XStatus checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    if (xcb_connection_has_error(connection)) return XStatus::lost;
    return statusOf(xcb_request_check(connection, cookie));
}

}  // namespace ov::x11
