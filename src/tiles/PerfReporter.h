#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api/Api.h"
#include "api/Json.h"
#include "platform/SerialQueue.h"

namespace ov {

// Sends performance reports for one live session while the viewer asks for
// them: at most one every `interval`, each sampled and POSTed to
// "/ktrmm/ov/perf?s=<live-session id>" on the serial queue "kt.ov.perf", so a
// slow sample or request never holds up the frame exchange.
// Thread: offer() from one thread (the tile thread); the destructor drops
// reports not yet sent and abandons the one in flight.
class PerfReporter {
  public:
    using Clock = std::chrono::steady_clock;

    // report: the report's body (none: no reports). query: "s=" and the id.
    PerfReporter(Api api, std::string secret, std::string query, std::function<JsonObject()> report,
                 std::chrono::seconds interval, double timeout);
    ~PerfReporter();
    PerfReporter(const PerfReporter&) = delete;
    PerfReporter& operator=(const PerfReporter&) = delete;

    // The viewer wants reports: one goes out unless the last was less than
    // `interval` before `now`.
    void offer(Clock::time_point now);

  private:
    const Api api_;
    const std::string secret_;
    const std::string path_;
    const std::function<JsonObject()> report_;
    const std::chrono::seconds interval_;
    const double timeout_;
    std::optional<Clock::time_point> last_;  // offer()'s thread only; none: never
    SerialQueue queue_{"kt.ov.perf"};        // last: its task uses the members above
};

}  // namespace ov
