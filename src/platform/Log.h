#pragma once

namespace ov::log {

// The agent's one logging facility: silent unless the environment says
// ORVELA_LOG=debug, then one line per event on standard error ("orvela
// AREA: ..."), which journald keeps for a desktop session. Lines say what went
// wrong and where; never a secret, a support code, a header or body, typed
// text or screen content.
// Thread: any; each line is written whole.

// Whether debug lines are written (read once, at first use).
bool enabled();

// One line for `area` ("http", "webrtc", "capture", ...), printf-style.
void debug(const char* area, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ov::log
