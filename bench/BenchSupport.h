#pragma once
// Small helpers the end-to-end benchmarks share: the wall clock their
// stimulus and their screens are timed with, the run's own passwords, a free
// loopback port, and a process's processor time and memory from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

namespace ov::bench {

// Milliseconds since the epoch: the clock a browser's performance.timeOrigin
// + performance.now() also reads, so times taken here and in a page compare.
inline double wallClockMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Letters and digits that cannot be mistaken for one another, from the
// system's random source.
inline std::string randomPassword(int length) {
    std::random_device device;
    std::string text;
    for (int i = 0; i < length; ++i) text += "abcdefghijkmnpqrstuvwxyz23456789"[device() % 32];
    return text;
}

// A loopback port free at this moment (the kernel's pick for a throw-away
// bind), for a server that takes its port as an argument; 0 when none.
inline int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A process's user plus system time so far, in seconds; 0 when it is gone.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name (field 2) may hold spaces and parentheses: count from its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long userTicks = 0, systemTicks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) userTicks = std::stoull(field);
        if (i == 15) systemTicks = std::stoull(field);
    }
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A kB line of /proc/PID/status ("VmRSS", "VmHWM"), or 0.
inline long processStatusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

}  // namespace ov::bench
