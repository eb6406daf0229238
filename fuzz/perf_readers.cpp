// The performance readers on generated /proc text: the input's parts become
// proc/stat, proc/meminfo, proc/uptime, proc/self/mounts and the stat lines
// of a few processes in a private fixture tree, then the report is sampled
// twice (the second one measures rates against the first).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FuzzSupport.h"
#include "perf/OvPerf.h"
#include "perf/SystemReaders.h"

namespace {

namespace fs = std::filesystem;

const fs::path& fixtureRoot() {
    static const fs::path kRoot = [] {
        fs::path made =
            fs::temp_directory_path() / ("orvela-fuzz-perf-" + std::to_string(getpid()));
        fs::create_directories(made);
        return made;
    }();
    return kRoot;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

double number(const ov::JsonObject& report, const char* key) {
    const auto found = report.find(key);
    ov::fuzz::require(found != report.end() && found->is_number(), "a report figure is missing");
    return found->get<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    const std::vector<std::string> part = fuzz::parts(fuzz::text(data, size), 5);
    const fs::path& kRoot = fixtureRoot();
    fs::remove_all(kRoot / "proc");
    const auto at = [&](std::size_t i) { return i < part.size() ? part[i] : std::string(); };
    write(kRoot / "proc/stat", at(0));
    write(kRoot / "proc/meminfo", at(1));
    write(kRoot / "proc/uptime", at(2));
    write(kRoot / "proc/self/mounts", at(3));
    // One process per line of the last part, numbered from 1.
    const std::string processes = at(4);
    std::size_t start = 0;
    for (int pid = 1; start < processes.size() && pid <= 8; ++pid) {
        const std::size_t end = std::min(processes.find('\n', start), processes.size());
        const std::string line = processes.substr(start, end - start);
        write(kRoot / "proc" / std::to_string(pid) / "stat", line);
        if (const auto times = perf::parseProcessStat(line))
            fuzz::require(times->pid != 0, "pid 0 accepted");
        start = end + 1;
    }

    OvPerf::Sources sources;
    sources.root = kRoot.string();
    OvPerf::Clock::time_point now{};
    sources.now = [&now] { return now += std::chrono::seconds(2); };
    sources.volumeSpace = [](const std::string&) {
        return std::optional<OvPerf::Sources::VolumeSpace>({100e9, 40e9});
    };
    sources.ticksPerSecond = 100;
    sources.pageBytes = 4096;
    OvPerf perf(sources);
    for (int round = 0; round < 2; ++round) {
        const JsonObject report = perf.sample();
        const double cpu = number(report, "cpu");
        fuzz::require(cpu >= 0 && cpu <= 100, "cpu outside 0 to 100");
        fuzz::require(number(report, "cores") >= 0, "negative cores");
        for (const JsonObject& proc : report.value("procs", JsonObject::array()))
            fuzz::require(number(proc, "cpu") >= 0, "a process with negative cpu");
    }
    return 0;
}
