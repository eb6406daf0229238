#include "TestNetwork.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ov::test {

namespace {

std::string& problem() {
    static std::string text = "enterPrivateNetwork() was not called";
    return text;
}

bool run(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

// Set once this process has entered its namespace: a program it starts again
// (as the Wayland tests do, in their own session) is already inside.
constexpr const char* kEnteredVariable = "ORVELA_TEST_PRIVATE_NETWORK";

std::string enterPrivateNetwork() {
    if (std::getenv(kEnteredVariable) != nullptr) return problem() = "";
    if (unshare(CLONE_NEWNET) != 0)
        return problem() = std::string("no network namespace of its own: ") + std::strerror(errno);
    const std::vector<std::vector<const char*>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "ovtest0", "type", "veth", "peer", "name", "ovtest1"},
        {"ip", "addr", "add", "10.231.0.1/24", "dev", "ovtest0"},
        {"ip", "link", "set", "ovtest0", "up"},
        {"ip", "link", "set", "ovtest1", "up"},
        {"ip", "route", "add", "default", "via", "10.231.0.2", "dev", "ovtest0"},
    };
    for (const auto& step : steps)
        if (!run(step))
            return problem() =
                       std::string("network set-up failed at: ip ") + step[1] + " " + step[2];
    setenv(kEnteredVariable, "1", 1);
    return problem() = "";
}

const std::string& privateNetworkProblem() { return problem(); }

}  // namespace ov::test
