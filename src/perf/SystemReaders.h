#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Readers of the kernel's figures under a root folder ("/" on a live system, a
// fixture tree in tests). Each answers none or an empty list when its files
// cannot be read or parsed. Thread: any; they keep no state.
namespace ov::perf {

struct CpuTicks {
    std::uint64_t total = 0;  // every tick field of the "cpu" line but the guest ones
    std::uint64_t idle = 0;   // idle + iowait
};
// The whole machine's ticks from proc/stat.
std::optional<CpuTicks> readCpuTicks(const std::string& root);
// The number of "cpuN" lines of proc/stat (0 when unreadable).
int readCoreCount(const std::string& root);

struct Memory {
    std::uint64_t totalKb = 0;
    std::uint64_t availableKb = 0;
};
std::optional<Memory> readMemory(const std::string& root);

// Whole seconds since boot, from proc/uptime (fraction kept for rates).
std::optional<double> readUptime(const std::string& root);

struct Volume {
    std::string mountPoint;
    std::string device;  // the block device's kernel name ("sda1", "dm-0")
};
// Mounts of block devices from proc/self/mounts, in table order: no FAT or
// exFAT, each device once (its first mount), mount points unescaped.
std::vector<Volume> readVolumes(const std::string& root);

struct InterfaceBytes {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};
// Byte counters summed over the interfaces of sys/class/net that are up and
// not loopback; none when the folder cannot be listed.
std::optional<InterfaceBytes> readInterfaceBytes(const std::string& root);

struct ProcessTimes {
    pid_t pid = 0;
    std::uint64_t cpuTicks = 0;    // user + system
    std::uint64_t startTicks = 0;  // since boot
    std::uint64_t residentPages = 0;
    bool kernelThread = false;  // PF_KTHREAD in the flags field
};
// Every process of proc/[pid]/stat.
std::vector<ProcessTimes> readProcesses(const std::string& root);
// One process's proc/[pid]/stat; none when it is gone or unreadable.
std::optional<ProcessTimes> readProcess(const std::string& root, pid_t pid);
// The file name of the process's executable: from its exe link, else its
// first argument, else its short command name; "" when it is gone.
std::string readProcessName(const std::string& root, pid_t pid);

// One line of proc/[pid]/stat; none when malformed.
std::optional<ProcessTimes> parseProcessStat(const std::string& line);

}  // namespace ov::perf
