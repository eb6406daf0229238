#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ov::test {

// A child process started with the test's environment plus `extraEnv`, its
// standard output and error going to `log`. Killed and reaped on destruction
// unless it already ended.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The wait status once it has ended, or none after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The whole text of a file, or "" when it cannot be read (for logs in failure messages).
std::string readFileText(const std::string& path);

}  // namespace ov::test
