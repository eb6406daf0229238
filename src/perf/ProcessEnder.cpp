#include "perf/ProcessEnder.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "perf/SystemReaders.h"

namespace ov {

namespace {

class SystemSignaller final : public ProcessSignaller {
  public:
    void kill(pid_t pid) override { ::kill(pid, SIGKILL); }
};

}  // namespace

std::shared_ptr<ProcessSignaller> ProcessSignaller::system() {
    return std::make_shared<SystemSignaller>();
}

ProcessEnder::ProcessEnder(std::shared_ptr<ProcessSignaller> signaller, std::string procRoot)
    : signaller_(std::move(signaller)), procRoot_(std::move(procRoot)) {}

bool ProcessEnder::endable(pid_t pid, bool kernelThread) {
    return pid > 1 && pid != ::getpid() && !kernelThread;
}

pid_t ProcessEnder::pidOf(const JsonObject& value) {
    // Above 2,147,483,647 a value would wrap to another process's id when narrowed.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    std::int64_t pid = 0;
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        pid =
            number <= static_cast<std::uint64_t>(kLargest) ? static_cast<std::int64_t>(number) : 0;
    } else if (value.is_number_integer()) {
        pid = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        pid = number >= 1 && number <= static_cast<double>(kLargest)
                  ? static_cast<std::int64_t>(number)
                  : 0;
    }
    return pid >= 1 && pid <= kLargest ? static_cast<pid_t>(pid) : 0;
}

void ProcessEnder::end(const JsonObject& pidList) const {
    if (!pidList.is_array()) return;
    for (const JsonObject& value : pidList) {
        const pid_t pid = pidOf(value);
        if (pid == 0) continue;
        // A process that cannot be read is gone or hidden: nothing to end.
        const std::optional<perf::ProcessTimes> process = perf::readProcess(procRoot_, pid);
        if (process && endable(pid, process->kernelThread)) signaller_->kill(pid);
    }
}

}  // namespace ov
