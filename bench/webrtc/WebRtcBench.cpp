// The WebRTC screen share end to end, measured in one run: a private Xvfb at
// 1920x1080, the real screen source and OvStreamer, and a viewer page in
// Debian's headless Chromium, all inside a network namespace of the run's own.
// Each figure is reported with its ratio to its goal (the goal is the ceiling).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "BrowserHarness.h"
#include "TestNetwork.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"
#include "webrtc/OvStreamer.h"

namespace ov {
namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The agent's processor time while the screen moves: from the first stripe
// painted to the last.
class MotionCpu {
  public:
    void onStep(int step) {
        const double cpu = processCpuSeconds();
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(lock_);
        if (step == 0) {
            firstCpu_ = cpu;
            firstAt_ = now;
        }
        lastCpu_ = cpu;
        lastAt_ = now;
        ++steps_;
    }
    double percentOfACore() {
        std::lock_guard guard(lock_);
        const double wall = std::chrono::duration<double>(lastAt_ - firstAt_).count();
        return wall > 0 ? 100.0 * (lastCpu_ - firstCpu_) / wall : 0;
    }
    // Pictures the harness managed to paint a second: the most the page can
    // decode, short of 30 when the machine is busy.
    double paintedPerSecond() {
        std::lock_guard guard(lock_);
        const double wall = std::chrono::duration<double>(lastAt_ - firstAt_).count();
        return wall > 0 ? (steps_ - 1) / wall : 0;
    }

  private:
    std::mutex lock_;
    double firstCpu_ = 0, lastCpu_ = 0;
    int steps_ = 0;
    std::chrono::steady_clock::time_point firstAt_, lastAt_;
};

void BM_WebRtcScreenShare(benchmark::State& state) {
    // The run's own network namespace for this thread (and the threads and
    // processes it starts), left again at the end so later benchmarks see
    // the machine's network as before.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string problem = test::enterPrivateNetwork();
    if (!problem.empty()) {
        close(home);
        state.SkipWithError(problem.c_str());
        return;
    }
    // The process's DTLS certificate is made before the viewer offers, as
    // an agent can do once its session starts; its cost is reported apart.
    const auto preparing = std::chrono::steady_clock::now();
    OvStreamer::prepare();
    const double certificateMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - preparing)
            .count();
    for (auto _ : state) {
        test::XvfbServer xvfb("1920x1080x24");
        test::XPainter painter(xvfb.display());
        std::shared_ptr<ScreenSource> screen = makeX11ScreenSource(xvfb.display());
        if (!painter.connected() || !screen) {
            state.SkipWithError("no Xvfb or no screen source");
            break;
        }
        painter.fillScreen(0x000000);
        MotionCpu cpu;
        test::BrowserHarness harness(
            [&](OvStreamer::InputCallback record) {
                return std::make_unique<OvStreamer>(std::move(record), screen, nullptr);
            },
            painter);
        harness.onStripes([&](int step) { cpu.onStep(step); });
        const JsonObject result =
            test::runBrowserScenario(harness.baseUrl(), state.range(0) == 0 ? "bench" : "bench-vp8",
                                     "/tmp/orvela-webrtc-bench.log");
        if (result.contains("error")) {
            state.SkipWithError(result["error"].get<std::string>().c_str());
            break;
        }
        std::vector<double> delays = result["glassToGlassMs"].get<std::vector<double>>();
        const double p50 = delays.empty() ? 0 : delays[delays.size() / 2];
        const double fps = result["decodedFps"].get<double>();
        const double firstFrame = result["connected"]["offerToFirstFrameMs"].get<double>();
        const double cpuPercent = cpu.percentOfACore();
        state.counters["decoded_fps"] = fps;
        state.counters["fps_vs_goal_29"] = fps / 29.0;
        state.counters["painted_fps"] = cpu.paintedPerSecond();
        state.counters["first_frame_ms"] = firstFrame;
        state.counters["first_frame_vs_goal_500ms"] = firstFrame / 500.0;
        state.counters["cpu_percent"] = cpuPercent;
        state.counters["cpu_vs_goal_40"] = cpuPercent / 40.0;
        state.counters["g2g_p50_ms"] = p50;
        state.counters["g2g_vs_goal_50ms"] = p50 / 50.0;
        state.counters["prepare_ms"] = certificateMs;
        state.counters["g2g_samples"] = static_cast<double>(delays.size());
        state.SetLabel(result["connected"]["codec"].get<std::string>());
    }
    setns(home, CLONE_NEWNET);
    close(home);
}

// Argument 0: the browser offers every codec (the agent picks H.264); 1: VP8 only.
BENCHMARK(BM_WebRtcScreenShare)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace ov
