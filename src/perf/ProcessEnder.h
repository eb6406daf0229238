#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "api/Json.h"

namespace ov {

// How a process is sent SIGKILL. The system's body signals for real; tests
// record instead, so that no test ever signals a process it did not start.
// Thread: any.
class ProcessSignaller {
  public:
    virtual ~ProcessSignaller() = default;
    virtual void kill(pid_t pid) = 0;

    static std::shared_ptr<ProcessSignaller> system();
};

// Ends the processes an engineer names, except those whose end would take
// this computer or the session down with it: the agent itself, pid 1 (init)
// and kernel threads. Outcomes are not looked at: a process that is gone or
// not ours simply stays as it is.
// Thread: any; keeps no state of its own.
class ProcessEnder {
  public:
    // procRoot: where proc/ is ("/" on a live system, a fixture tree in tests).
    explicit ProcessEnder(std::shared_ptr<ProcessSignaller> signaller = ProcessSignaller::system(),
                          std::string procRoot = "/");

    // Each element of a "kill_pid" list in order: a JSON number's integer
    // part, within the 32-bit pid range; anything else is skipped.
    void end(const JsonObject& pidList) const;

    // Whether a process may be ended at all.
    static bool endable(pid_t pid, bool kernelThread);

    // A "kill_pid" element as a process id, or 0 when it is none.
    static pid_t pidOf(const JsonObject& value);

  private:
    const std::shared_ptr<ProcessSignaller> signaller_;
    const std::string procRoot_;
};

}  // namespace ov
