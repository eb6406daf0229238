// Screen capture on a private 1920x1080 Xvfb.
// BM_CaptureGrab: one picture of the monitor (grab, pointer, copy into the
// frame) against a memcpy of the same frame measured in the same run.
// BM_CaptureLatency: from a drawing request of an X client to the frame
// callback with the new picture, against one bare grab of the same screen.
// BM_CaptureStillScreen: the processor time the capture costs this process
// while subscribed to a screen where nothing changes, as a share of one core.
// BM_CaptureBusyScreen: the processor time per delivered frame while the whole
// screen changes 30 times a second, this process's and the X server's.
// The Wayland counterparts, which measure these X11 figures again in their own
// run for their ratios, are in WaylandCaptureBench.cpp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CaptureMeasures.h"
#include "X11Figures.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/FramePool.h"
#include "capture/x11/X11Capturer.h"
#include "capture/x11/X11ScreenSource.h"

namespace ov::bench {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

// Microseconds of one memcpy of a 1920x1080 BGRA frame, the best of a few.
double memcpyMicros() {
    std::vector<std::uint8_t> from(kFrameBytes, 0x5a);
    std::vector<std::uint8_t> to(kFrameBytes);
    double best = 1e12;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        best =
            std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return best;
}

// A desktop-like screen: a few solid windows over the root's pattern.
void furnish(ov::test::XPainter& desktop) {
    desktop.window(100, 80, 900, 600, 0xf0f0f0);
    desktop.window(1050, 200, 700, 500, 0x2a5d9f);
    desktop.window(0, 1040, 1920, 40, 0x202020);
}

void BM_CaptureGrab(benchmark::State& state) {
    const bool sharedMemory = state.range(0) != 0;
    ov::test::XvfbServer xvfb("1920x1080x24");
    ov::test::XPainter desktop(xvfb.display());
    auto capturer = ov::x11::X11Capturer::open(xvfb.display(), sharedMemory);
    if (xvfb.display().empty() || !desktop.connected() || !capturer) {
        state.SkipWithError("no Xvfb");
        return;
    }
    furnish(desktop);
    ov::FramePool pool;
    std::uint64_t sequence = 0;
    std::vector<double> grabs;
    for (auto _ : state) {
        const auto start = Clock::now();
        ov::FramePtr frame = capturer->capture({}, pool, ++sequence);
        grabs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!frame || frame->width != kWidth) {
            state.SkipWithError("no frame");
            break;
        }
    }
    const double ceiling = memcpyMicros();
    state.counters["grab_us"] = median(grabs);
    state.counters["memcpy_us"] = ceiling;
    state.counters["ratio_to_memcpy"] = median(grabs) / ceiling;
    state.SetLabel(capturer->usesSharedMemory() ? "MIT-SHM" : "GetImage");
}
BENCHMARK(BM_CaptureGrab)
    ->Name("BM_CaptureGrab/1920x1080")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

void BM_CaptureLatency(benchmark::State& state) {
    ov::test::XvfbServer xvfb("1920x1080x24");
    ov::test::XPainter desktop(xvfb.display());
    auto source = ov::makeX11ScreenSource(xvfb.display());
    auto capturer = ov::x11::X11Capturer::open(xvfb.display(), true);
    if (xvfb.display().empty() || !desktop.connected() || !source || !capturer) {
        state.SkipWithError("no Xvfb");
        return;
    }
    furnish(desktop);
    const std::uint32_t window = desktop.window(1200, 300, 200, 100, 0x000000);
    FrameArrivals arrivals;
    auto subscription = source->subscribe(arrivals.callback(), {});
    ov::FramePool pool;
    std::vector<double> latencies;
    std::vector<double> bare;
    int round = 0;
    for (auto _ : state) {
        const std::uint32_t colour = (++round % 2) ? 0xff8000 : 0x0080ff;
        const auto start = Clock::now();
        desktop.fill(window, colour);  // returns once the server has drawn it
        if (!arrivals.waitForColour(1300, 350, colour)) {
            state.SkipWithError("the drawing never arrived");
            break;
        }
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        state.SetIterationTime(micros / 1e6);
        latencies.push_back(micros);

        state.PauseTiming();
        // Past the frame interval, so each drawing is the first change after a
        // quiet spell; then the ceiling, one bare grab of the still screen.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const auto grabStart = Clock::now();
        benchmark::DoNotOptimize(capturer->capture({}, pool, round));
        bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - grabStart).count());
        state.ResumeTiming();
    }
    subscription.reset();
    state.counters["latency_median_us"] = median(latencies);
    state.counters["latency_max_us"] =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    state.counters["grab_us"] = median(bare);
    state.counters["ratio_to_grab"] = median(latencies) / median(bare);
}
BENCHMARK(BM_CaptureLatency)
    ->Name("BM_CaptureLatency/1920x1080")
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

void BM_CaptureStillScreen(benchmark::State& state) {
    ov::test::XvfbServer xvfb("1920x1080x24");
    ov::test::XPainter desktop(xvfb.display());
    auto source = ov::makeX11ScreenSource(xvfb.display());
    if (xvfb.display().empty() || !desktop.connected() || !source) {
        state.SkipWithError("no Xvfb");
        return;
    }
    furnish(desktop);
    std::atomic<int> frames = 0;
    auto subscription = source->subscribe([&](ov::FramePtr) { ++frames; }, {});
    // The first picture (slow on a busy machine), then a moment for the screen to settle.
    for (int wait = 0; frames == 0 && wait < 500; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int framesBefore = frames;
    for (auto _ : state) {
        const double cpuStart = ownCpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["core_pct"] = (ownCpuSeconds() - cpuStart) / wall * 100.0;
    }
    subscription.reset();
    state.counters["frames_while_still"] = frames - framesBefore;
}
BENCHMARK(BM_CaptureStillScreen)
    ->Name("BM_CaptureStillScreen/1920x1080")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

std::vector<double> x11WholeScreenLatencies(int rounds) {
    ov::test::XvfbServer xvfb("1920x1080x24");
    ov::test::XPainter desktop(xvfb.display());
    auto source = ov::makeX11ScreenSource(xvfb.display());
    if (xvfb.display().empty() || !desktop.connected() || !source) return {};
    desktop.fillScreen(0x000000);
    FrameArrivals arrivals;
    auto subscription = source->subscribe(arrivals.callback(), {});
    if (!arrivals.waitForColour(kWidth / 4, kHeight / 4, 0x000000)) return {};
    return changeLatencies(arrivals, rounds, kWidth / 4, kHeight / 4, [&](int round) {
        const std::uint32_t colour = round % 2 ? 0xff8000 : 0x0080ff;
        desktop.fillScreen(colour);
        return colour;
    });
}

std::optional<BusyFigures> x11BusyScreen(std::chrono::seconds span) {
    ov::test::XvfbServer xvfb("1920x1080x24");
    ov::test::XPainter desktop(xvfb.display());
    auto source = ov::makeX11ScreenSource(xvfb.display());
    if (xvfb.display().empty() || !desktop.connected() || !source) return std::nullopt;
    furnish(desktop);
    const pid_t self = getpid();
    return busyScreen(
        *source, span, [&](int step) { desktop.fillScreen(step % 2 ? 0xff8000 : 0x0080ff); },
        [&](const ProcessInfo& p) { return p.parent == self && p.name == "Xvfb"; });
}

namespace {

void BM_CaptureBusyScreen(benchmark::State& state) {
    std::optional<BusyFigures> busy;
    for (auto _ : state) {
        busy = x11BusyScreen(std::chrono::seconds(10));
        if (!busy || busy->frames == 0) {
            state.SkipWithError(busy ? "no frame while the screen changed" : "no Xvfb");
            return;
        }
        state.SetIterationTime(busy->wallSeconds);
    }
    const double ceiling = memcpyMicros();
    const double ownPerFrame = busy->ownCpuSeconds * 1e6 / busy->frames;
    state.counters["frames_per_change"] = double(busy->frames) / busy->changes;
    state.counters["own_cpu_us_per_frame"] = ownPerFrame;
    state.counters["xvfb_cpu_us_per_frame"] = busy->otherCpuTotal() * 1e6 / busy->frames;
    state.counters["xvfb_capture_us_per_frame"] = busy->otherCpuForCapture() * 1e6 / busy->frames;
    state.counters["memcpy_us"] = ceiling;
    state.counters["ratio_to_memcpy"] = ownPerFrame / ceiling;
}
BENCHMARK(BM_CaptureBusyScreen)
    ->Name("BM_CaptureBusyScreen/1920x1080")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ov::bench
