#include "CaptureMeasures.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "FrameLog.h"

namespace ov::bench {
namespace {

// The program's file name from its command line: /proc/PID/stat cuts names at
// 15 characters, which makes the two desktop portals one.
std::string programName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first.substr(first.rfind('/') + 1);
}

// The second of /proc/PID/stat's fields may hold spaces and parentheses; the
// rest follow its last ')'.
bool readProcess(pid_t pid, ProcessInfo& info) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    info.pid = pid;
    info.name = programName(pid);
    if (info.name.empty()) info.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0, group = 0, skip = 0;
    unsigned long userTicks = 0, systemTicks = 0;
    rest >> state >> parent >> group;
    for (int field = 6; field <= 13; ++field) rest >> skip;  // session .. cmajflt
    rest >> userTicks >> systemTicks;
    if (!rest) return false;
    info.parent = static_cast<pid_t>(parent);
    info.group = static_cast<pid_t>(group);
    info.cpuSeconds = static_cast<double>(userTicks + systemTicks) / sysconf(_SC_CLK_TCK);
    return true;
}

}  // namespace

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double ownCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

std::map<std::string, double> cpuSecondsByProgram(const ProcessFilter& counts) {
    std::map<std::string, double> seconds;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        ProcessInfo info;
        if (pid <= 0 || *end != '\0' || !readProcess(static_cast<pid_t>(pid), info)) continue;
        if (counts(info)) seconds[info.name] += info.cpuSeconds;
    }
    if (proc != nullptr) closedir(proc);
    return seconds;
}

ScreenSource::FrameCallback FrameArrivals::callback() {
    return [this](FramePtr frame) {
        std::lock_guard hold(lock_);
        latest_ = std::move(frame);
        ++count_;
        arrived_.notify_all();
    };
}

bool FrameArrivals::waitForColour(int x, int y, std::uint32_t rgb) {
    std::unique_lock hold(lock_);
    return arrived_.wait_for(hold, std::chrono::seconds(2), [&] {
        return latest_ && x < latest_->width && y < latest_->height && rgbAt(*latest_, x, y) == rgb;
    });
}

int FrameArrivals::count() {
    std::lock_guard hold(lock_);
    return count_;
}

std::vector<double> changeLatencies(FrameArrivals& arrivals, int rounds, int x, int y,
                                    const std::function<std::uint32_t(int round)>& change) {
    std::vector<double> latencies;
    for (int round = 1; round <= rounds; ++round) {
        const auto start = Clock::now();
        const std::uint32_t colour = change(round);
        if (!arrivals.waitForColour(x, y, colour)) return {};
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return latencies;
}

namespace {

double total(const std::map<std::string, double>& seconds) {
    double sum = 0;
    for (const auto& [program, cpu] : seconds) sum += cpu;
    return sum;
}

// Makes changes 30 times a second for `span` (and waits for the last one's
// frame); returns how many, and the processor seconds `others` spent meanwhile.
int changeFor(std::chrono::seconds span, const std::function<void(int step)>& change,
              const ProcessFilter& others, std::map<std::string, double>& othersCpu) {
    const std::map<std::string, double> before = cpuSecondsByProgram(others);
    const auto start = Clock::now();
    const auto interval = std::chrono::microseconds(1'000'000 / 30);
    int changes = 0;
    for (auto next = start; next < start + span; next += interval) {
        std::this_thread::sleep_until(next);
        change(++changes);
    }
    std::this_thread::sleep_for(interval * 3);
    for (const auto& [program, seconds] : cpuSecondsByProgram(others)) {
        const auto earlier = before.find(program);
        othersCpu[program] = seconds - (earlier != before.end() ? earlier->second : 0.0);
    }
    return changes;
}

}  // namespace

double BusyFigures::otherCpuTotal() const { return total(otherCpuSeconds); }

double BusyFigures::otherCpuForCapture() const {
    return total(otherCpuSeconds) - total(otherCpuWithoutCapture);
}

BusyFigures busyScreen(ScreenSource& source, std::chrono::seconds span,
                       const std::function<void(int step)>& change, const ProcessFilter& others) {
    BusyFigures figures;
    // The same changes with nobody capturing: what the desktop's programs
    // spend on drawing them anyway.
    changeFor(span, change, others, figures.otherCpuWithoutCapture);

    FrameArrivals arrivals;
    auto subscription = source.subscribe(arrivals.callback(), {});
    // The first picture (the portal's start is slow on a busy machine), then a
    // moment for the screen to settle.
    for (int wait = 0; arrivals.count() == 0 && wait < 1000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int framesBefore = arrivals.count();
    const double ownBefore = ownCpuSeconds();
    const auto start = Clock::now();
    figures.changes = changeFor(span, change, others, figures.otherCpuSeconds);
    figures.ownCpuSeconds = ownCpuSeconds() - ownBefore;
    figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.frames = arrivals.count() - framesBefore;
    return figures;
}

}  // namespace ov::bench
