#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/Json.h"

namespace ov {

// The performance report of this computer: processor load, memory, disks,
// network throughput, uptime and the busiest processes. Load, throughput and
// each process's share are measured over the interval since the previous
// report, so the counters are kept from one call to the next.
// Thread: sample() from any thread; calls run one at a time under `lock`.
class OvPerf {
  public:
    using Clock = std::chrono::steady_clock;

    // Where the figures come from; the defaults read this machine.
    struct Sources {
        std::string root = "/";  // proc/ and sys/ are read below it
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Bytes of a file system's size and of the space left to ordinary users; none when unknown.
        struct VolumeSpace {
            double totalBytes = 0;
            double availableBytes = 0;
        };
        std::function<std::optional<VolumeSpace>(const std::string& mountPoint)> volumeSpace;
        long ticksPerSecond = 0;  // 0: the system's clock ticks
        long pageBytes = 0;       // 0: the system's page size
    };

    static OvPerf& shared();
    OvPerf();
    explicit OvPerf(Sources sources);

    // The report; never fails: a figure that cannot be read takes its fallback value.
    JsonObject sample();

    // Rounds to one decimal, halves away from zero.
    static double roundTenth(double value);
    // The "cpu" figure from tick deltas: 0 to 100, one decimal.
    static double busyPercent(std::uint64_t deltaTotal, std::uint64_t deltaIdle);
    static JsonObject disk(const std::string& name, double totalBytes, double availableBytes);

  private:
    JsonObject net();
    JsonObject topProcs();

    const Sources sources_;

    std::mutex lock;  // held for a whole sample
    std::uint64_t lastCpuTotal = 0;
    std::uint64_t lastCpuIdle = 0;
    std::uint64_t lastRx = 0;
    std::uint64_t lastTx = 0;
    std::optional<Clock::time_point> lastNet;  // none: never measured
    // Each process's CPU ticks at the previous sample, with its start time to tell a reused pid.
    struct ProcessSeen {
        std::uint64_t startTicks = 0;
        std::uint64_t cpuTicks = 0;
    };
    std::map<pid_t, ProcessSeen> lastProcs;
    std::optional<double> lastProcsUptime;
};

}  // namespace ov
