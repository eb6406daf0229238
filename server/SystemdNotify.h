#pragma once

#include <string_view>

namespace ov::server {

// Tells systemd the service's state ("READY=1", "RELOADING=1", "STOPPING=1")
// with one datagram to $NOTIFY_SOCKET, as sd_notify does, so the package
// needs no libsystemd. Outside a Type=notify service it does nothing.
void notifySystemd(std::string_view state);

}  // namespace ov::server
