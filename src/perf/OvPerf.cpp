#include "perf/OvPerf.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "perf/ProcessEnder.h"
#include "perf/SystemReaders.h"
#include "platform/Unicode.h"

namespace ov {
namespace {

constexpr std::size_t kMostProcesses = 8;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::optional<OvPerf::Sources::VolumeSpace> statVolume(const std::string& mountPoint) {
    struct statvfs info {};
    if (statvfs(mountPoint.c_str(), &info) != 0) return std::nullopt;
    const double unit = static_cast<double>(info.f_frsize);
    return OvPerf::Sources::VolumeSpace{static_cast<double>(info.f_blocks) * unit,
                                        static_cast<double>(info.f_bavail) * unit};
}

OvPerf::Sources withDefaults(OvPerf::Sources sources) {
    if (!sources.volumeSpace) sources.volumeSpace = statVolume;
    if (!sources.now) sources.now = [] { return OvPerf::Clock::now(); };
    if (sources.ticksPerSecond <= 0) sources.ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (sources.pageBytes <= 0) sources.pageBytes = sysconf(_SC_PAGESIZE);
    return sources;
}

}  // namespace

OvPerf& OvPerf::shared() {
    static OvPerf instance;
    return instance;
}

OvPerf::OvPerf() : OvPerf(Sources{}) {}

OvPerf::OvPerf(Sources sources) : sources_(withDefaults(std::move(sources))) {}

double OvPerf::roundTenth(double value) { return std::round(value * 10.0) / 10.0; }

double OvPerf::busyPercent(std::uint64_t deltaTotal, std::uint64_t deltaIdle) {
    if (deltaTotal == 0) return 0.0;
    const double busy =
        (static_cast<double>(deltaTotal) - static_cast<double>(deltaIdle)) * 100.0 / deltaTotal;
    if (busy >= 100.0) return 100.0;
    return roundTenth(std::max(busy, 0.0));
}

JsonObject OvPerf::disk(const std::string& name, double totalBytes, double availableBytes) {
    // Mount points are bytes to the kernel: one that is not UTF-8 must not
    // make the whole report unwritable.
    return JsonObject{{"name", validUtf8(name)},
                      {"total_gb", roundTenth(totalBytes / kGiB)},
                      {"used_gb", roundTenth((totalBytes - availableBytes) / kGiB)},
                      {"active_pct", 0.0}};
}

JsonObject OvPerf::sample() {
    std::lock_guard hold(lock);
    const std::string& root = sources_.root;
    JsonObject report = JsonObject::object();
    report["cores"] = perf::readCoreCount(root);

    const auto memory = perf::readMemory(root);
    report["mem_total_mb"] = memory ? memory->totalKb >> 10 : 0;
    report["mem_used_mb"] = memory && memory->totalKb >= memory->availableKb
                                ? (memory->totalKb - memory->availableKb) >> 10
                                : 0;

    double cpu = 0.0;
    if (const auto ticks = perf::readCpuTicks(root)) {
        const std::uint64_t previousTotal = lastCpuTotal;
        const std::uint64_t previousIdle = lastCpuIdle;
        const std::uint64_t deltaTotal =
            ticks->total >= previousTotal ? ticks->total - previousTotal : 0;
        lastCpuTotal = ticks->total;
        lastCpuIdle = ticks->idle;
        if (previousTotal != 0 && ticks->total > previousTotal) {
            const std::uint64_t deltaIdle =
                ticks->idle >= previousIdle ? ticks->idle - previousIdle : 0;
            cpu = busyPercent(deltaTotal, deltaIdle);
        }
    }
    report["cpu"] = cpu;

    JsonObject disks = JsonObject::array();
    for (const perf::Volume& volume : perf::readVolumes(root)) {
        const auto space = sources_.volumeSpace(volume.mountPoint);
        if (!space || !(space->totalBytes > 0)) continue;
        disks.push_back(disk(volume.mountPoint, space->totalBytes, space->availableBytes));
    }
    report["disks"] = std::move(disks);
    report["net"] = net();
    report["uptime_s"] = static_cast<std::int64_t>(perf::readUptime(root).value_or(0.0));
    report["procs"] = topProcs();
    return report;
}

JsonObject OvPerf::net() {
    const perf::InterfaceBytes bytes =
        perf::readInterfaceBytes(sources_.root).value_or(perf::InterfaceBytes{});
    const Clock::time_point now = sources_.now();
    double rxRate = 0.0;
    double txRate = 0.0;
    if (lastNet) {
        const double seconds = std::chrono::duration<double>(now - *lastNet).count();
        if (seconds > 0) {
            if (bytes.received >= lastRx)
                rxRate = (bytes.received - lastRx) * 8.0 / 1000.0 / seconds;
            if (bytes.sent >= lastTx) txRate = (bytes.sent - lastTx) * 8.0 / 1000.0 / seconds;
        }
    }
    lastRx = bytes.received;
    lastTx = bytes.sent;
    lastNet = now;
    return JsonObject{{"rx_kbps", roundTenth(std::max(rxRate, 0.0))},
                      {"tx_kbps", roundTenth(std::max(txRate, 0.0))}};
}

JsonObject OvPerf::topProcs() {
    const std::string& root = sources_.root;
    const auto uptime = perf::readUptime(root);
    const double tick = 1.0 / static_cast<double>(sources_.ticksPerSecond);
    struct Busy {
        pid_t pid;
        double percent;
        std::uint64_t residentPages;
        bool kernelThread;
    };
    std::vector<Busy> busiest;
    std::map<pid_t, ProcessSeen> seen;
    for (const perf::ProcessTimes& process : perf::readProcesses(root)) {
        seen[process.pid] = {process.startTicks, process.cpuTicks};
        double percent = 0.0;
        const auto before = lastProcs.find(process.pid);
        const bool measuredBefore = before != lastProcs.end() &&
                                    before->second.startTicks == process.startTicks &&
                                    before->second.cpuTicks <= process.cpuTicks && uptime &&
                                    lastProcsUptime && *uptime > *lastProcsUptime;
        if (measuredBefore) {
            // Its share of one processor since the previous report.
            percent = (process.cpuTicks - before->second.cpuTicks) * tick * 100.0 /
                      (*uptime - *lastProcsUptime);
        } else if (uptime) {
            // New since then (or the first report): its average since it started.
            const double age = *uptime - process.startTicks * tick;
            if (age > 0) percent = process.cpuTicks * tick * 100.0 / age;
        }
        busiest.push_back({process.pid, percent, process.residentPages, process.kernelThread});
    }
    lastProcs = std::move(seen);
    lastProcsUptime = uptime;

    std::stable_sort(busiest.begin(), busiest.end(),
                     [](const Busy& a, const Busy& b) { return a.percent > b.percent; });
    JsonObject list = JsonObject::array();
    for (const Busy& process : busiest) {
        if (list.size() == kMostProcesses) break;
        const std::string name = perf::readProcessName(root, process.pid);
        if (name.empty()) continue;  // ended since the listing
        const std::uint64_t residentKb = process.residentPages * sources_.pageBytes / 1024;
        list.push_back({{"pid", process.pid},
                        {"name", validUtf8(name)},  // process names are bytes too
                        {"cpu", roundTenth(process.percent)},
                        {"mem_mb", residentKb / 1024},
                        // The viewer offers "End" only where the agent would do it.
                        {"endable", ProcessEnder::endable(process.pid, process.kernelThread)}});
    }
    return list;
}

}  // namespace ov
