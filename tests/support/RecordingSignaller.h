#pragma once

#include <mutex>
#include <vector>

#include "perf/ProcessEnder.h"

namespace ov::test {

// Records the processes it is told to end and signals none of them.
class RecordingSignaller final : public ProcessSignaller {
  public:
    void kill(pid_t pid) override {
        std::lock_guard guard(lock_);
        ended_.push_back(pid);
    }
    std::vector<pid_t> ended() const {
        std::lock_guard guard(lock_);
        return ended_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<pid_t> ended_;
};

}  // namespace ov::test
