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
#include <optional>

#include "BrowserHarness.h"
#include "LossyLink.h"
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

// The share itself, with the media through a link of `shape` when given.
// Sets the counters every run has and answers whether it ran.
bool shareScreen(benchmark::State& state, const std::string& scenario,
                 const std::optional<test::LossyLink::Shape>& shape) {
    // The run's own network namespace for this thread (and the threads and
    // processes it starts), left again at the end so later benchmarks see
    // the machine's network as before.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string problem = test::enterPrivateNetwork();
    if (!problem.empty()) {
        close(home);
        state.SkipWithError(problem.c_str());
        return false;
    }
    // The process's DTLS certificate is made before the viewer offers, as
    // an agent can do once its session starts; its cost is reported apart.
    const auto preparing = std::chrono::steady_clock::now();
    OvStreamer::prepare();
    const double certificateMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - preparing)
            .count();
    bool shared = false;
    for (auto _ : state) {
        test::XvfbServer xvfb("1920x1080x24");
        test::XPainter painter(xvfb.display());
        std::shared_ptr<ScreenSource> screen = makeX11ScreenSource(xvfb.display());
        if (!painter.connected() || !screen) {
            state.SkipWithError("no Xvfb or no screen source");
            break;
        }
        painter.fillScreen(0x000000);
        // Made inside the namespace, where the page and the agent are.
        std::optional<test::LossyLink> link;
        if (shape) link.emplace(*shape);
        if (link && link->viewerPort() < 0) {
            state.SkipWithError("no UDP sockets for the link");
            break;
        }
        MotionCpu cpu;
        test::BrowserHarness harness(
            [&](OvStreamer::InputCallback record) {
                return std::make_unique<OvStreamer>(std::move(record), screen, nullptr);
            },
            painter);
        if (link) harness.routeThrough(*link);
        harness.onStripes([&](int step) { cpu.onStep(step); });
        const JsonObject result =
            test::runBrowserScenario(harness.baseUrl(), scenario, "/tmp/orvela-webrtc-bench.log");
        if (result.contains("error")) {
            state.SkipWithError(result["error"].get<std::string>().c_str());
            break;
        }
        const std::vector<double> delays = result["glassToGlassMs"].get<std::vector<double>>();
        const double p50 = delays.empty() ? 0 : delays[delays.size() / 2];
        const double p95 = delays.empty() ? 0 : delays[delays.size() * 95 / 100];
        const double firstFrame = result["connected"]["offerToFirstFrameMs"].get<double>();
        state.counters["decoded_fps"] = result["decodedFps"].get<double>();
        // How the rate was spent under motion: the video's kbit/s, and the
        // mean quantiser of the decoded pictures (lower is sharper).
        state.counters["motion_video_kbps"] = result["videoKbps"].get<double>();
        state.counters["motion_mean_qp"] = result["meanQp"].get<double>();
        state.counters["painted_fps"] = cpu.paintedPerSecond();
        state.counters["longest_frame_gap_ms"] = result["longestFrameGapMs"].get<double>();
        state.counters["first_frame_ms"] = firstFrame;
        state.counters["cpu_percent"] = cpu.percentOfACore();
        state.counters["g2g_p50_ms"] = p50;
        state.counters["g2g_p95_ms"] = p95;
        state.counters["prepare_ms"] = certificateMs;
        state.counters["g2g_samples"] = static_cast<double>(delays.size());
        state.SetLabel(result["connected"]["codec"].get<std::string>());
        if (link) {
            const test::LossyLink::Counts carried = link->counts();
            state.counters["link_forwarded"] = static_cast<double>(carried.forwarded);
            state.counters["link_lost"] = static_cast<double>(carried.lost);
            state.counters["link_overflowed"] = static_cast<double>(carried.overflowed);
            // What the viewer asked for again over the whole run: lost
            // packets (NACK) and whole pictures (PLI).
            state.counters["viewer_nacks"] = result["nacks"].get<double>();
            state.counters["viewer_plis"] = result["plis"].get<double>();
        }
        shared = true;
    }
    setns(home, CLONE_NEWNET);
    close(home);
    return shared;
}

void BM_WebRtcScreenShare(benchmark::State& state) {
    if (!shareScreen(state, state.range(0) == 0 ? "bench" : "bench-vp8", std::nullopt)) return;
    auto& counters = state.counters;
    counters["fps_vs_goal_29"] = counters["decoded_fps"] / 29.0;
    counters["first_frame_vs_goal_500ms"] = counters["first_frame_ms"] / 500.0;
    counters["cpu_vs_goal_40"] = counters["cpu_percent"] / 40.0;
    counters["g2g_vs_goal_50ms"] = counters["g2g_p50_ms"] / 50.0;
}

// Argument 0: the browser offers every codec (the agent picks H.264); 1: VP8 only.
BENCHMARK(BM_WebRtcScreenShare)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same share over a slow link: the argument's kbit/s each way with a
// 50 ms queue, 50 ms round trip and 1 % of the datagrams lost each way.
void BM_WebRtcSlowLink(benchmark::State& state) {
    test::LossyLink::Shape shape;
    shape.megabitsPerSecond = static_cast<double>(state.range(0)) / 1000;
    if (!shareScreen(state, "bench", shape)) return;
    auto& counters = state.counters;
    counters["fps_vs_goal_15"] = counters["decoded_fps"] / 15.0;
    counters["frame_gap_vs_goal_1000ms"] = counters["longest_frame_gap_ms"] / 1000.0;
    counters["g2g_p95_vs_goal_300ms"] = counters["g2g_p95_ms"] / 300.0;
}

// 4 Mbit/s is the goal's link; 1.5 Mbit/s is narrower than the encoder's full
// rate, and 800 kbit/s under a third of it, where a full-screen picture
// outgrows the link's queue and its lost tail is asked for again.
BENCHMARK(BM_WebRtcSlowLink)
    ->Arg(4000)
    ->Arg(1500)
    ->Arg(800)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace ov
