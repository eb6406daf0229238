// The Wayland half of the capture benchmarks, a program of its own: the
// headless session must run as an unprivileged user under a D-Bus session of
// its own, and only this program is started again that way, so orvela_bench
// and its other benchmarks stay as they were started.
//
//   orvela_wayland_capture_probe latency ROUNDS
//   orvela_wayland_capture_probe busy SECONDS
//
// Starts a 1920x1080 headless session and the test client in it, subscribes to
// the Wayland screen source and writes its figures on standard output, one
// "probe NAME VALUE" line each (orvela_bench reads them):
//   latency: latency_us per round, from the client's colour swap (SIGUSR1)
//            until a frame shows the new colour;
//   busy:    the client swaps its colours 30 times a second; changes, frames,
//            wall_s, own_cpu_s (this process) and cpu_s:PROGRAM for each of the
//            session's programs (compositor, PipeWire, portals, D-Bus), the
//            client's own painting left out; uncaptured_cpu_s:PROGRAM for the
//            same span of changes before the capture started.
// Exit status 2 with "probe unavailable REASON" when the machine cannot host
// the session; 1 with "probe failed REASON" when something in it failed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "CaptureMeasures.h"
#include "ChildProcess.h"
#include "WaylandSession.h"
#include "capture/wayland/WaylandScreenSource.h"

namespace {

using namespace std::chrono_literals;
using ov::test::WaylandSession;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The test client's top-left colour in its first and second set.
constexpr std::uint32_t kTopLeft[2] = {0xd02020, 0x20b040};

int failed(const std::string& reason, const WaylandSession* session = nullptr) {
    std::printf("probe failed %s\n", reason.c_str());
    if (session != nullptr) std::fprintf(stderr, "%s\n", session->logs().c_str());
    return 1;
}

// True once the client's log has `line`, within 10 s.
bool waitForLine(const WaylandSession& session, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = "\n" + ov::test::readFileText(session.logPath("client"));
        if (text.find("\n" + line + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int measureLatency(ov::ScreenSource& source, pid_t client, int rounds) {
    ov::bench::FrameArrivals arrivals;
    auto subscription = source.subscribe(arrivals.callback(), {});
    if (!arrivals.waitForColour(kWidth / 4, kHeight / 4, kTopLeft[0]))
        return failed("no first frame with the client's colours");
    const auto latencies =
        ov::bench::changeLatencies(arrivals, rounds, kWidth / 4, kHeight / 4, [&](int round) {
            kill(client, SIGUSR1);
            return kTopLeft[round % 2];
        });
    if (latencies.empty()) return failed("a swap of the client's colours never arrived");
    for (double micros : latencies) std::printf("probe latency_us %.1f\n", micros);
    return 0;
}

int measureBusy(ov::ScreenSource& source, pid_t client, int seconds) {
    const pid_t self = getpid();
    const pid_t group = getpgrp();
    const auto figures = ov::bench::busyScreen(
        source, std::chrono::seconds(seconds), [&](int) { kill(client, SIGUSR1); },
        [&](const ov::bench::ProcessInfo& p) {
            return p.group == group && p.pid != self && p.pid != client;
        });
    std::printf("probe changes %d\nprobe frames %d\nprobe wall_s %.3f\nprobe own_cpu_s %.3f\n",
                figures.changes, figures.frames, figures.wallSeconds, figures.ownCpuSeconds);
    for (const auto& [program, cpu] : figures.otherCpuSeconds)
        std::printf("probe cpu_s:%s %.3f\n", program.c_str(), cpu);
    for (const auto& [program, cpu] : figures.otherCpuWithoutCapture)
        std::printf("probe uncaptured_cpu_s:%s %.3f\n", program.c_str(), cpu);
    return figures.frames > 0 ? 0 : failed("no frame while the client kept changing");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool latency = argc == 3 && std::strcmp(argv[1], "latency") == 0;
    const bool busy = argc == 3 && std::strcmp(argv[1], "busy") == 0;
    const int count = argc == 3 ? std::atoi(argv[2]) : 0;
    if ((!latency && !busy) || count <= 0) {
        std::fprintf(stderr, "usage: %s latency ROUNDS | busy SECONDS\n", argv[0]);
        return 64;
    }
    if (const auto status = WaylandSession::relaunchInSession(argc, argv)) return *status;
    if (const std::string reason = WaylandSession::unavailableReason(); !reason.empty()) {
        std::printf("probe unavailable %s\n", reason.c_str());
        return 2;
    }

    WaylandSession session(kWidth, kHeight);
    if (!session.failure().empty()) return failed(session.failure(), &session);
    auto client = session.startClient({ORVELA_WAYLAND_TEST_CLIENT, "orvela-test-client"}, "client");
    if (!waitForLine(session, "size " + std::to_string(kWidth) + " " + std::to_string(kHeight)))
        return failed("the test client did not fill the output", &session);
    std::shared_ptr<ov::ScreenSource> source = ov::makeWaylandScreenSource();
    if (!source) return failed("no ScreenCast portal on the session bus", &session);
    const int status = latency ? measureLatency(*source, client->pid(), count)
                               : measureBusy(*source, client->pid(), count);
    if (status != 0) std::fprintf(stderr, "%s\n", session.logs().c_str());
    return status;
}
