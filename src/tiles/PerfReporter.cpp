#include "tiles/PerfReporter.h"

namespace ov {

PerfReporter::PerfReporter(Api api, std::string secret, std::string query,
                           std::function<JsonObject()> report, std::chrono::seconds interval,
                           double timeout)
    : api_(std::move(api)),
      secret_(std::move(secret)),
      path_("/ktrmm/ov/perf?" + std::move(query)),
      report_(std::move(report)),
      interval_(interval),
      timeout_(timeout) {}

PerfReporter::~PerfReporter() { queue_.stop(SerialQueue::Pending::drop); }

void PerfReporter::offer(Clock::time_point now) {
    if (!report_) return;
    if (last_ && now - *last_ < interval_) return;
    last_ = now;
    queue_.post([this] {
        std::string body;
        try {
            body = report_().dump();
        } catch (const JsonObject::exception&) {
            return;  // not writable as JSON: no report this time
        }
        api_.postRaw(path_, std::move(body), "application/json", secret_, timeout_,
                     queue_.stopToken());
    });
}

}  // namespace ov
