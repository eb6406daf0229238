#include "Openbox.h"

#include <chrono>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ov::test {
namespace {

// A window manager that follows the EWMH names its check window on the root.
bool managerAnnounced(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data) == Success &&
                       count == 1;
    if (data != nullptr) XFree(data);
    XCloseDisplay(x);
    return found;
}

}  // namespace

Openbox::Openbox(const std::string& display, const std::string& log)
    : process_({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + display}, log) {
    using namespace std::chrono_literals;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !running_ && std::chrono::steady_clock::now() < until;) {
        running_ = managerAnnounced(display);
        if (!running_) std::this_thread::sleep_for(50ms);
    }
}

}  // namespace ov::test
