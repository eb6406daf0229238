// The agent's cost while it only shows its code: the real program on a private
// Xvfb, registered with the reference server (both roles, loopback, a CA made
// here), polling at the server's pace. Its processor time over 30 s of wall
// time, as a share of one core, against the goal of 0.3 %.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "TestPki.h"
#include "XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProvider = "support.fernwick.test";
constexpr const char* kOrigin = "orvela.brenmoor.com";
constexpr double kGoalPercent = 0.3;

void IdleAgentShowingACode(benchmark::State& state) {
    ov::test::TestPki pki({"localhost", "127.0.0.1", kProvider, kOrigin});
    ov::test::XvfbServer xvfb;
    if (xvfb.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    char pattern[] = "/tmp/orvela-idle-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string folder = pattern;
    const int port = ov::bench::freeLoopbackPort();
    const std::string serverLog = folder + "/server.log";
    std::ofstream(folder + "/accounts").flush();  // no engineers: nobody claims the code
    ov::test::ChildProcess server(
        {ORVELA_SERVER_BINARY, "--cert", pki.certFile(), "--key", pki.keyFile(), "--listen",
         "127.0.0.1", "--port", std::to_string(port), "--origin-host", kOrigin, "--vouch",
         std::string(kProvider) + "=Fernwick IT", "--provider-host", kProvider, "--accounts",
         folder + "/accounts"},
        {}, serverLog);

    const std::string tagged = folder + "/Orvela@" + kProvider;
    fs::create_symlink(ORVELA_BINARY, tagged);
    const std::string route = ":443:127.0.0.1:" + std::to_string(port);
    ov::test::ChildProcess agent(
        {tagged},
        {"DISPLAY=" + xvfb.display(), "QT_QPA_PLATFORM=xcb", "XDG_CACHE_HOME=" + folder + "/cache",
         "XDG_RUNTIME_DIR=" + folder, "ORVELA_CA_FILE=" + pki.caFile(),
         "ORVELA_CONNECT_TO=" + std::string(kOrigin) + route + "," + kProvider + route},
        folder + "/agent.log");

    // Showing a code once the server has seen a poll; then a few more to settle.
    bool polling = false;
    for (const auto until = Clock::now() + 30s; !polling && Clock::now() < until;) {
        polling = ov::test::readFileText(serverLog).find("/ktrmm/ov/poll") != std::string::npos;
        if (!polling) std::this_thread::sleep_for(100ms);
    }
    if (!polling) {
        state.SkipWithError(("the agent never polled; server log:\n" +
                             ov::test::readFileText(serverLog) + "\nagent log:\n" +
                             ov::test::readFileText(folder + "/agent.log"))
                                .c_str());
        return;
    }
    std::this_thread::sleep_for(3s);

    for (auto _ : state) {
        const auto started = Clock::now();
        const double cpuBefore = ov::bench::processCpuSeconds(agent.pid());
        std::this_thread::sleep_for(30s);
        const double cpu = ov::bench::processCpuSeconds(agent.pid()) - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(wall);
        const double percent = 100 * cpu / wall;
        state.counters["cpu_percent"] = percent;
        state.counters["goal_percent"] = kGoalPercent;
        state.counters["ratio_to_goal"] = percent / kGoalPercent;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(IdleAgentShowingACode)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
