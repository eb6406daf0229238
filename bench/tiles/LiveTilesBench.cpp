// A live tile session on a private 1920 x 1080 Xvfb: the real X11 capture and
// the tile streamer posting to an in-process HTTPS server (the tests' fake
// support server), for 10 s each.
// BM_LiveTilesStill: nothing on the screen changes. Goal: the agent's threads
//   use under 1 % of a core.
// BM_LiveTilesTenthChanging: a window covering a tenth of the screen changes
//   colour every 120 ms. Goal: under 25 % of a core while a bundle still goes
//   out about every 120 ms.
// "core_pct" is the processor time of the agent's threads (the tile thread
// "KT OV tiles", the capture thread "KT OV capture", the queue "kt.ov.perf")
// from /proc/self/task/*/schedstat, over the wall time; the server, the
// drawing client and Xvfb are left out. The ceiling is one core over the same
// wall time.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "FakeSupportServer.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"
#include "tiles/OvTiles.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFramePath = "/ktrmm/ov/frame";

// Nanoseconds on a processor of this process's threads with these names.
double agentThreadNanos() {
    static const std::set<std::string> kNames = {"KT OV tiles", "KT OV capture", "kt.ov.perf"};
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (!kNames.count(name)) continue;
        double onCpu = 0;
        std::ifstream(task + "/schedstat") >> onCpu;
        total += onCpu;
    }
    closedir(tasks);
    return total;
}

void runLiveSession(benchmark::State& state, bool changing, double limitPercent) {
    test::XvfbServer xvfb("1920x1080x24");
    test::XPainter desktop(xvfb.display());
    if (xvfb.display().empty() || !desktop.connected()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    desktop.window(0, 0, 1920, 1040, 0x3a6ea5);
    desktop.window(100, 80, 900, 600, 0xf0f0f0);
    desktop.window(0, 1040, 1920, 40, 0x202020);
    // 640 x 324 = 207,360 pixels, a tenth of the screen.
    const std::uint32_t changer = desktop.window(1100, 300, 640, 324, 0xd0d0d0);

    test::TestPki pki({"localhost"});
    test::FakeSupportServer server(pki);
    test::trustTestCa(pki);
    server.reply(kFramePath, test::ScriptedReply::json({{"ok", true}}));
    OvTiles::Environment environment;
    environment.screen = makeX11ScreenSource(xvfb.display());
    OvTiles tiles(
        Api(server.baseUrl()), "sec", "bench", {}, [] { return true; },
        [](const std::vector<JsonObject>&) {}, environment);
    tiles.start();
    // The first complete frame is not part of the steady state.
    if (!server.waitForRequests(kFramePath, 1)) {
        state.SkipWithError("no first frame");
        return;
    }
    std::this_thread::sleep_for(500ms);

    for (auto _ : state) {
        const std::size_t framesBefore = server.requestsTo(kFramePath).size();
        const double cpuBefore = agentThreadNanos();
        const auto start = Clock::now();
        std::uint32_t colour = 0;
        while (Clock::now() - start < 10s) {
            if (changing) desktop.fill(changer, (colour += 0x0b0d07) & 0xffffff);
            std::this_thread::sleep_for(120ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double percent = (agentThreadNanos() - cpuBefore) / 1e9 / seconds * 100;
        const double frames =
            static_cast<double>(server.requestsTo(kFramePath).size() - framesBefore);
        state.counters["core_pct"] = percent;
        state.counters["limit_pct"] = limitPercent;
        state.counters["meets"] = percent < limitPercent ? 1 : 0;
        state.counters["frames"] = frames;
        state.counters["period_ms"] = frames > 0 ? seconds * 1000 / frames : 0;
    }
    tiles.stop();
}

void BM_LiveTilesStill(benchmark::State& state) { runLiveSession(state, false, 1.0); }
void BM_LiveTilesTenthChanging(benchmark::State& state) { runLiveSession(state, true, 25.0); }

BENCHMARK(BM_LiveTilesStill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LiveTilesTenthChanging)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ov
