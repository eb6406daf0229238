// Screen capture on a headless 1920x1080 Wayland session (sway, PipeWire, the
// ScreenCast portal), each figure beside the X11 one measured in the same
// benchmark on a private Xvfb, with the ratio between them.
// BM_CaptureLatencyWayland: from the test client's colour swap until the
// frame callback shows it, against a whole-screen fill on X11.
// BM_CaptureBusyScreenWayland: processor time per delivered frame while the
// whole screen changes 30 times a second: the capturing process's own, and
// what the session's programs (against the X server) spend more than on the
// same changes with nobody capturing.
// The session runs in orvela_wayland_capture_probe (see there for why).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureMeasures.h"
#include "ChildProcess.h"
#include "X11Figures.h"

namespace ov::bench {
namespace {

// One run of the probe: its "probe NAME VALUE" lines.
class ProbeRun {
  public:
    ProbeRun(const std::string& mode, int count) {
        char folder[] = "/tmp/orvela-probe-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        const std::string log = std::string(folder) + "/probe.log";
        std::optional<int> status;
        {
            test::ChildProcess probe({ORVELA_WAYLAND_CAPTURE_PROBE, mode, std::to_string(count)},
                                     {}, log);
            status = probe.waitExit(std::chrono::minutes(3));
        }
        parse(test::readFileText(log));
        unlink(log.c_str());
        rmdir(folder);
        if (!error_.empty()) return;
        if (!status)
            error_ = "the probe did not finish within 3 minutes";
        else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            error_ = "the probe ended with status " + std::to_string(*status);
    }

    // Why there are no figures, or "".
    const std::string& error() const { return error_; }
    std::vector<double> values(const std::string& name) const {
        const auto found = values_.find(name);
        return found != values_.end() ? found->second : std::vector<double>{};
    }
    double value(const std::string& name) const {
        const auto all = values(name);
        return all.empty() ? 0 : all.front();
    }
    // The session's programs' processor seconds by program, from the values
    // named `prefix` + program.
    std::map<std::string, double> programCpu(const std::string& prefix) const {
        std::map<std::string, double> cpu;
        for (const auto& [name, all] : values_) {
            if (name.rfind(prefix, 0) == 0) cpu[name.substr(prefix.size())] = all.front();
        }
        return cpu;
    }

  private:
    void parse(const std::string& output) {
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("probe ", 0) != 0) continue;
            std::istringstream words(line.substr(6));
            std::string name;
            words >> name;
            std::string rest;
            std::getline(words >> std::ws, rest);
            if (name == "unavailable") {
                error_ = "no headless Wayland session: " + rest;
            } else if (name == "failed") {
                error_ = "the Wayland session failed: " + rest;
            } else {
                values_[name].push_back(std::stod(rest));
            }
        }
    }

    std::string error_;
    std::map<std::string, std::vector<double>> values_;
};

constexpr int kRounds = 60;

void BM_CaptureLatencyWayland(benchmark::State& state) {
    std::vector<double> wayland;
    std::vector<double> x11;
    for (auto _ : state) {
        const ProbeRun probe("latency", kRounds);
        if (!probe.error().empty()) {
            state.SkipWithError(probe.error().c_str());
            return;
        }
        wayland = probe.values("latency_us");
        x11 = x11WholeScreenLatencies(kRounds);
        if (x11.empty()) {
            state.SkipWithError("no Xvfb, or its change never arrived");
            return;
        }
        state.SetIterationTime(median(wayland) / 1e6);
    }
    state.counters["latency_median_us"] = median(wayland);
    state.counters["latency_max_us"] = *std::max_element(wayland.begin(), wayland.end());
    state.counters["x11_latency_median_us"] = median(x11);
    state.counters["x11_latency_max_us"] = *std::max_element(x11.begin(), x11.end());
    state.counters["ratio_to_x11"] = median(wayland) / median(x11);
}
BENCHMARK(BM_CaptureLatencyWayland)
    ->Name("BM_CaptureLatencyWayland/1920x1080")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_CaptureBusyScreenWayland(benchmark::State& state) {
    constexpr int kSeconds = 10;
    for (auto _ : state) {
        const ProbeRun probe("busy", kSeconds);
        if (!probe.error().empty()) {
            state.SkipWithError(probe.error().c_str());
            return;
        }
        const std::optional<BusyFigures> x11 = x11BusyScreen(std::chrono::seconds(kSeconds));
        if (!x11 || x11->frames == 0) {
            state.SkipWithError(x11 ? "no X11 frame while the screen changed" : "no Xvfb");
            return;
        }
        state.SetIterationTime(probe.value("wall_s"));

        const double frames = probe.value("frames");
        const auto captured = probe.programCpu("cpu_s:");
        const auto uncaptured = probe.programCpu("uncaptured_cpu_s:");
        double sessionPerFrame = 0;
        double sessionForCapturePerFrame = 0;
        for (const auto& [program, seconds] : captured) {
            const auto without = uncaptured.find(program);
            const double extra = seconds - (without != uncaptured.end() ? without->second : 0.0);
            sessionPerFrame += seconds * 1e6 / frames;
            sessionForCapturePerFrame += extra * 1e6 / frames;
            if (seconds > 0)
                state.counters[program + "_capture_us_per_frame"] = extra * 1e6 / frames;
        }
        const double ownPerFrame = probe.value("own_cpu_s") * 1e6 / frames;
        const double x11OwnPerFrame = x11->ownCpuSeconds * 1e6 / x11->frames;
        const double x11ServerForCapturePerFrame = x11->otherCpuForCapture() * 1e6 / x11->frames;
        state.counters["frames_per_change"] = frames / probe.value("changes");
        state.counters["own_cpu_us_per_frame"] = ownPerFrame;
        state.counters["session_cpu_us_per_frame"] = sessionPerFrame;
        state.counters["session_capture_us_per_frame"] = sessionForCapturePerFrame;
        state.counters["x11_frames_per_change"] = double(x11->frames) / x11->changes;
        state.counters["x11_own_cpu_us_per_frame"] = x11OwnPerFrame;
        state.counters["x11_xvfb_cpu_us_per_frame"] = x11->otherCpuTotal() * 1e6 / x11->frames;
        state.counters["x11_xvfb_capture_us_per_frame"] = x11ServerForCapturePerFrame;
        state.counters["own_ratio_to_x11"] = ownPerFrame / x11OwnPerFrame;
        state.counters["total_ratio_to_x11"] = (ownPerFrame + sessionForCapturePerFrame) /
                                               (x11OwnPerFrame + x11ServerForCapturePerFrame);
    }
}
BENCHMARK(BM_CaptureBusyScreenWayland)
    ->Name("BM_CaptureBusyScreenWayland/1920x1080")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ov::bench
