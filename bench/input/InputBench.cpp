// Remote input latency: a "move" batch through OvInput until an X client has
// the motion event, on a private Xvfb. The ceiling is the same trip with a bare
// XTest motion on a connection of its own, measured in the same run.
#include <benchmark/benchmark.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "X11TestWindow.h"
#include "XvfbServer.h"
#include "input/OvInput.h"
#include "input/x11/X11InputSink.h"

namespace {

using Clock = std::chrono::steady_clock;
using Window = ov::test::X11TestWindow;

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

// Microseconds from `post` until the window has seen the pointer at (x, y).
template <typename Post>
double tripMicros(Window& window, int x, int y, Post post) {
    window.clear();
    const auto start = Clock::now();
    post();
    const bool arrived = window.waitFor([&](const Window::Events& events) {
        return !events.empty() && events.back().type == Window::Type::Motion &&
               events.back().x == x && events.back().y == y;
    });
    if (!arrived) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_InputMoveToEvent(benchmark::State& state) {
    ov::test::XvfbServer xvfb("1280x800x24");
    Window window(xvfb.display());
    if (xvfb.display().empty() || !window.ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    ov::OvInput input(ov::makeX11InputSink(xvfb.display()));
    xcb_connection_t* bare = xcb_connect(xvfb.display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(bare)).data->root;

    std::vector<double> injector;
    std::vector<double> ceiling;
    int step = 0;
    for (auto _ : state) {
        // Alternate between two columns so that every move changes the position.
        ++step;
        const double fraction = (step % 2 == 0) ? 0.25 : 0.75;
        const int x = static_cast<int>(fraction * 1280);
        const double micros = tripMicros(window, x, 400, [&] {
            input.apply({ov::PointerMove{{fraction, 0.5}}});
        });
        if (micros < 0) {
            state.SkipWithError("the motion did not arrive");
            break;
        }
        state.SetIterationTime(micros / 1e6);
        injector.push_back(micros);

        state.PauseTiming();
        const int bareX = x + 1;
        ceiling.push_back(tripMicros(window, bareX, 401, [&] {
            xcb_test_fake_input(bare, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                                static_cast<std::int16_t>(bareX), 401, 0);
            xcb_flush(bare);
        }));
        state.ResumeTiming();
    }
    xcb_disconnect(bare);

    const double p50 = percentile(injector, 0.50);
    const double p99 = percentile(injector, 0.99);
    const double ceilingP99 = percentile(ceiling, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["bare_p50_us"] = percentile(ceiling, 0.50);
    state.counters["bare_p99_us"] = ceilingP99;
    state.counters["p99_vs_bare"] = ceilingP99 > 0 ? p99 / ceilingP99 : 0;
    state.counters["p99_vs_goal_2ms"] = p99 / 2000.0;
}

BENCHMARK(BM_InputMoveToEvent)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
