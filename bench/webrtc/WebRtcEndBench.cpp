// What the person's End costs the window's thread during a live WebRTC
// session at 1920x1080: the session's media half (LiveMedia) answers a
// viewer's offer with the real streamer, the Xvfb screen moves for a second,
// then the call that End makes on the window's thread, LiveMedia::stopAll(),
// is timed. The ceiling is the goal (50 ms); the teardown that now runs
// behind the window (threads joined, pipeline stopped) is reported beside it,
// as the stall End used to cause.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "TestNetwork.h"
#include "TestOffers.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"
#include "input/OvInput.h"
#include "input/x11/X11InputSink.h"
#include "session/LiveMedia.h"

namespace ov {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

// The window is not part of this measure: its calls are dropped.
LiveMedia::Context mediaContext(std::shared_ptr<ScreenSource> screen) {
    LiveMedia::Context context;
    context.secret = [] { return std::string(); };  // no tile streamer: WebRTC alone
    context.allowed = [] { return true; };
    context.tech = [] { return std::string("Ada"); };
    context.onMain = [](std::uint64_t, std::function<void(OvUI&)>) {};
    context.ownWindows = [] { return OwnWindows(); };
    context.tiles.screen = std::move(screen);
    return context;
}

void BM_WebRtcEndStall(benchmark::State& state) {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string problem = test::enterPrivateNetwork();
    if (!problem.empty()) {
        close(home);
        state.SkipWithError(problem.c_str());
        return;
    }
    OvStreamer::prepare();
    test::XvfbServer xvfb("1920x1080x24");
    test::XPainter painter(xvfb.display());
    std::shared_ptr<ScreenSource> screen = makeX11ScreenSource(xvfb.display());
    if (!painter.connected() || !screen) {
        state.SkipWithError("no Xvfb or no screen source");
    } else {
        painter.fillScreen(0x000000);
        const JsonObject live = {{"id", "L1"},
                                 {"mode", "webrtc"},
                                 {"offer", test::offerWithH264AndVp8()},
                                 {"control", true}};
        std::vector<double> stalls;
        std::vector<double> teardowns;
        std::uint64_t registration = 1;
        for (auto _ : state) {
            LiveMedia media(mediaContext(screen),
                            std::make_unique<OvInput>(makeX11InputSink(xvfb.display())));
            media.stopAll(registration);
            media.handleLive(live, registration);
            if (!media.pollBody().contains("rtc")) {
                state.SkipWithError("the offer was not answered");
                break;
            }
            for (int step = 0; step < 30; ++step) {  // a second of motion into the encoder
                painter.stripes(step);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
            const auto pressed = std::chrono::steady_clock::now();
            media.stopAll(++registration);  // what End does on the window's thread
            const auto returned = std::chrono::steady_clock::now();
            media.finishTeardown();
            stalls.push_back(Ms(returned - pressed).count());
            teardowns.push_back(Ms(std::chrono::steady_clock::now() - pressed).count());
        }
        if (!stalls.empty()) {
            const double worst = *std::max_element(stalls.begin(), stalls.end());
            state.counters["stall_max_ms"] = worst;
            state.counters["stall_vs_goal_50ms"] = worst / 50.0;
            state.counters["teardown_max_ms"] =
                *std::max_element(teardowns.begin(), teardowns.end());
        }
    }
    setns(home, CLONE_NEWNET);
    close(home);
}

BENCHMARK(BM_WebRtcEndStall)->Iterations(10)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ov
