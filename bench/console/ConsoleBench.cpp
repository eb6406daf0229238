// The engineer's console end to end, measured in one run: a private Xvfb at
// 1920x1080, orvela-server with a CA minted for the run, the real agent, and
// the console in Debian's headless Chromium (bench/console/console-bench.js),
// all inside a network namespace of the run's own when the machine allows
// one. A painter here draws on the Xvfb at the script's request and answers
// the wall-clock time taken just before drawing. Each figure is reported with
// its ratio to its goal (the goal is the ceiling).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "MotionPainter.h"
#include "PeerFigures.h"
#include "TestNetwork.h"
#include "TestPki.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "api/Json.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProviderHost = "support.fernwick.test";
constexpr const char* kOriginHost = "orvela.brenmoor.com";
constexpr const char* kEngineerName = "Sam Okafor";
constexpr double kScreenWidth = 1920, kScreenHeight = 1080;

// The painter's HTTP face on loopback for the script: POST /fill?rgb=RRGGBB,
// /square?rgb=RRGGBB, /document?step=N, /area?step=N; each answers {"at":
// wall-clock ms taken just before drawing}. POST /motion?ms=N&fps=F scrolls
// F pictures a second for N ms on this side's steady schedule, as the peers'
// run does, and answers {"drawnAt": [wall-clock ms of each picture]}.
class PainterService {
  public:
    explicit PainterService(test::XPainter& painter) : painter_(painter) {
        auto paintRoute = [this](const std::string& route, auto draw) {
            server_.Post(
                route, [this, draw](const httplib::Request& request, httplib::Response& response) {
                    std::lock_guard guard(lock_);
                    const double at = bench::wallClockMs();
                    draw(request);
                    response.set_content(JsonObject{{"at", at}}.dump(), "application/json");
                });
        };
        paintRoute("/fill", [this](const httplib::Request& r) {
            painter_.fillScreen(
                static_cast<std::uint32_t>(std::stoul(r.get_param_value("rgb"), nullptr, 16)));
        });
        paintRoute("/square", [this](const httplib::Request& r) {
            painter_.square(
                static_cast<std::uint32_t>(std::stoul(r.get_param_value("rgb"), nullptr, 16)));
        });
        paintRoute("/document", [this](const httplib::Request& r) {
            painter_.document(std::stoi(r.get_param_value("step")));
        });
        paintRoute("/area", [this](const httplib::Request& r) {
            painter_.area(std::stoi(r.get_param_value("step")));
        });
        server_.Post("/motion", [this](const httplib::Request& r, httplib::Response& response) {
            std::lock_guard guard(lock_);
            const std::vector<double> drawnAt = bench::paintMotion(
                painter_, std::chrono::milliseconds(std::stoi(r.get_param_value("ms"))),
                std::stod(r.get_param_value("fps")));
            response.set_content(JsonObject{{"drawnAt", drawnAt}}.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) listener_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PainterService() {
        server_.stop();
        if (listener_.joinable()) listener_.join();
    }
    PainterService(const PainterService&) = delete;
    PainterService& operator=(const PainterService&) = delete;

    std::string url() const { return port_ > 0 ? "http://127.0.0.1:" + std::to_string(port_) : ""; }

  private:
    test::XPainter& painter_;
    std::mutex lock_;  // one drawing at a time
    httplib::Server server_;
    int port_ = -1;
    std::thread listener_;
};

// The engineer's account, made by the server's own subcommand with the
// password on standard input. Answers "" or why not.
std::string addAccount(const std::string& accounts, const std::string& password) {
    const std::string command = std::string("'") + ORVELA_SERVER_BIN + "' account add '" +
                                kEngineerName + "' --accounts '" + accounts +
                                "' --cost 12 >/dev/null 2>&1";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return "cannot run orvela-server account add";
    std::fputs((password + "\n").c_str(), pipe);
    return pclose(pipe) == 0 ? "" : "orvela-server account add failed";
}

// The port from the server's "listening on" line, or -1.
int waitForListening(test::ChildProcess& server, const std::string& log) {
    const std::regex listening(R"(listening on https://127\.0\.0\.1:(\d+)/)");
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
        std::smatch match;
        const std::string text = test::readFileText(log);
        if (std::regex_search(text, match, listening)) return std::stoi(match[1]);
        if (server.waitExit(50ms)) return -1;
    }
    return -1;
}

// A member of an object, or an empty object.
JsonObject member(const JsonObject& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? *found : JsonObject::object();
}

// A number of an object, or -1 (so a missing figure shows as one).
double number(const JsonObject& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : -1;
}

void reportTiles(benchmark::State& state, const JsonObject& tiles) {
    const JsonObject latency = member(tiles, "latency");
    const double p50 = number(latency, "p50");
    state.counters["tile_g2g_p50_ms"] = p50;
    state.counters["tile_g2g_vs_goal_100ms"] = p50 / 100.0;
    state.counters["tile_g2g_p95_ms"] = number(latency, "p95");
    state.counters["tile_g2g_missed"] = number(latency, "missed");
    // Where the time goes (medians): the agent's cycle, capture and encoding;
    // the upload; server and long poll; reading, decoding, drawing; the next
    // frame of the page.
    const JsonObject parts = member(latency, "breakdownMs");
    for (const char* part : {"agent", "upload", "toViewer", "body", "decode", "draw", "toScreen"})
        state.counters[std::string("tile_part_") + part + "_ms"] = number(parts, part);

    // A key pressed in the page until the agent typed it into a window on
    // the Xvfb, against the screen's own trip the other way in this run.
    const double keys = number(member(tiles, "keys"), "p50");
    state.counters["tile_key_p50_ms"] = keys;
    state.counters["tile_key_p95_ms"] = number(member(tiles, "keys"), "p95");
    state.counters["tile_key_missed"] = number(member(tiles, "keys"), "missed");
    state.counters["tile_key_vs_g2g"] = keys / p50;
    const double still = number(member(tiles, "static"), "bytesPerSecond");
    state.counters["static_bytes_per_s"] = still;
    // The goal is nothing at all; a ceiling of 1 byte a second stands for it.
    state.counters["static_vs_goal_1Bps"] = still / 1.0;
    const JsonObject area = member(tiles, "area");
    state.counters["area_bytes_per_s"] = number(area, "bytesPerSecond");
    state.counters["area_vs_goal_20kBps"] = number(area, "bytesPerSecond") / 20'000.0;
    // The keep-alive while the engineer holds control, against the small area's changes.
    const double stillControl = number(member(tiles, "staticControl"), "bytesPerSecond");
    state.counters["static_control_bytes_per_s"] = stillControl;
    state.counters["static_control_vs_area"] = stillControl / number(area, "bytesPerSecond");
    const JsonObject full = member(tiles, "full");
    state.counters["full_bytes_per_frame"] = number(full, "bytesPerFrame");
    state.counters["full_vs_goal_400kB"] = number(full, "bytesPerFrame") / 400'000.0;
    state.counters["full_frame_width"] = number(full, "width");
    const JsonObject motion = member(tiles, "motion");
    state.counters["tile_motion_bundles_per_s"] = number(motion, "bundlesPerSecond");
    state.counters["tile_motion_agent_cpu_percent"] = number(motion, "cpuPercent");
    state.counters["tile_motion_agent_rss_mb"] = number(motion, "rssMb");
    state.counters["tile_motion_bytes_per_s"] = number(motion, "tileBytesPerSecond");
    state.counters["tile_motion_g2g_p50_ms"] = number(motion, "g2gP50");
    state.counters["tile_motion_g2g_p95_ms"] = number(motion, "g2gP95");
    // What the painter managed: a ceiling on the rates above under load.
    state.counters["tile_motion_paints_per_s"] = number(motion, "paintsPerSecond");
}

// The same change and motion over WebRTC in the console's video; the goals
// are those of the WebRTC section (50 ms, 29 frames a second, 40 % of a core).
// Answers why there are none, or "".
std::string reportWebRtc(benchmark::State& state, const JsonObject& webrtc) {
    if (webrtc.contains("error")) return webrtc["error"].get<std::string>();
    // "Use WebRTC" switched on (as the page sees it) until the video's first
    // frame: the offer posted, the agent's answer seen (its polls), then
    // ICE, DTLS and the first key frame.
    const JsonObject first = member(webrtc, "firstPicture");
    state.counters["rtc_first_picture_ms"] = number(first, "ms");
    state.counters["rtc_first_picture_vs_goal_400ms"] = number(first, "ms") / 400.0;
    state.counters["rtc_first_part_offer_ms"] = number(first, "offerMs");
    state.counters["rtc_first_part_answer_ms"] = number(first, "answerMs");
    state.counters["rtc_first_part_connect_ms"] = number(first, "connectMs");
    // ... the connect part split: the answer until ICE connected, until DTLS
    // connected, until the first frame presented.
    for (const char* part : {"ice", "dtls", "picture"})
        state.counters[std::string("rtc_first_connect_") + part + "_ms"] =
            number(first, (std::string(part) + "Ms").c_str());
    // ... the offer part split: fetching the ICE servers, making the offer,
    // posting it.
    for (const char* part : {"iceServers", "offerMade", "offerPost"})
        state.counters[std::string("rtc_first_offer_") + part + "_ms"] =
            number(first, (std::string(part) + "Ms").c_str());
    // The harness's click until the page saw the switch: not counted above.
    state.counters["rtc_first_harness_click_ms"] = number(first, "clickMs");
    const JsonObject latency = member(webrtc, "latency");
    const double p50 = number(latency, "p50");
    state.counters["rtc_g2g_p50_ms"] = p50;
    state.counters["rtc_g2g_vs_goal_50ms"] = p50 / 50.0;
    state.counters["rtc_g2g_p95_ms"] = number(latency, "p95");
    state.counters["rtc_g2g_missed"] = number(latency, "missed");
    // Where the video's time goes (medians): the agent and the network until
    // the frame's last packet came, decoding, and until it was presented.
    const JsonObject parts = member(latency, "breakdownMs");
    for (const char* part : {"toReceived", "decode", "toScreen"})
        state.counters[std::string("rtc_part_") + part + "_ms"] = number(parts, part);
    // All paths' bytes while the video carries the screen: its RTP and the
    // tile path's keep-alive.
    const JsonObject bytes = member(webrtc, "bytes");
    const auto allPaths = [&](const char* phase) {
        const JsonObject figures = member(bytes, phase);
        const double video = number(figures, "videoBytesPerSecond");
        const double tiles = number(figures, "tileBytesPerSecond");
        return video < 0 || tiles < 0 ? -1 : video + tiles;
    };
    state.counters["rtc_static_bytes_per_s"] = allPaths("still");
    state.counters["rtc_static_vs_goal_1kBps"] = allPaths("still") / 1'000.0;
    state.counters["rtc_area_bytes_per_s"] = allPaths("area");
    state.counters["rtc_area_vs_goal_10kBps"] = allPaths("area") / 10'000.0;
    state.counters["rtc_area_video_bytes_per_s"] =
        number(member(bytes, "area"), "videoBytesPerSecond");
    const double keys = number(member(webrtc, "keys"), "p50");
    state.counters["rtc_key_p50_ms"] = keys;
    state.counters["rtc_key_p95_ms"] = number(member(webrtc, "keys"), "p95");
    state.counters["rtc_key_missed"] = number(member(webrtc, "keys"), "missed");
    state.counters["rtc_key_vs_goal_50ms"] = keys / 50.0;
    state.counters["rtc_key_vs_g2g"] = keys / p50;
    const JsonObject motion = member(webrtc, "motion");
    const double fps = number(motion, "decodedFps");
    state.counters["rtc_decoded_fps"] = fps;
    state.counters["rtc_fps_vs_goal_29"] = fps / 29.0;
    const double cpu = number(motion, "cpuPercent");
    state.counters["rtc_motion_agent_cpu_percent"] = cpu;
    state.counters["rtc_cpu_vs_goal_40"] = cpu / 40.0;
    state.counters["rtc_motion_tile_bytes_per_s"] = number(motion, "tileBytesPerSecond");
    state.counters["rtc_motion_g2g_p50_ms"] = number(motion, "g2gP50");
    state.counters["rtc_motion_g2g_vs_goal_35ms"] = number(motion, "g2gP50") / 35.0;
    state.counters["rtc_motion_g2g_p95_ms"] = number(motion, "g2gP95");
    // The same split under motion (medians of the pictures counted).
    const JsonObject motionParts = member(motion, "breakdownMs");
    for (const char* part : {"toReceived", "decode", "toScreen"})
        state.counters[std::string("rtc_motion_part_") + part + "_ms"] = number(motionParts, part);
    const double rss = number(motion, "rssMb");
    state.counters["rtc_motion_agent_rss_mb"] = rss;
    state.counters["rtc_rss_vs_goal_90mb"] = rss / 90.0;
    state.counters["rtc_motion_paints_per_s"] = number(motion, "paintsPerSecond");
    return "";
}

// Each figure against the best VNC peer's of this run (BM_PeerScreen, run
// before): above 1 means the agent does worse for figures where lower is
// better, better for the pictures a second. Figures missing on either side
// (-1) or a best peer's 0 give no ratio.
void reportVsBestPeers(benchmark::State& state) {
    using Better = bench::PeerFigures::Better;
    const struct {
        const char* counter;
        const char* peerFigure;
        Better better;
    } comparisons[] = {
        {"tile_g2g_p50_ms", "g2g_p50_ms", Better::Lower},
        {"tile_g2g_p95_ms", "g2g_p95_ms", Better::Lower},
        {"rtc_g2g_p50_ms", "g2g_p50_ms", Better::Lower},
        {"rtc_g2g_p95_ms", "g2g_p95_ms", Better::Lower},
        {"static_bytes_per_s", "static_bytes_per_s", Better::Lower},
        {"area_bytes_per_s", "area_bytes_per_s", Better::Lower},
        {"tile_motion_bundles_per_s", "motion_pictures_per_s", Better::Higher},
        {"rtc_decoded_fps", "motion_pictures_per_s", Better::Higher},
        {"tile_motion_agent_cpu_percent", "motion_server_cpu_percent", Better::Lower},
        {"rtc_motion_agent_cpu_percent", "motion_server_cpu_percent", Better::Lower},
        {"tile_motion_agent_rss_mb", "motion_server_rss_mb", Better::Lower},
        {"rtc_motion_agent_rss_mb", "motion_server_rss_mb", Better::Lower},
        {"tile_motion_bytes_per_s", "motion_bytes_per_s", Better::Lower},
        {"tile_motion_g2g_p50_ms", "motion_g2g_p50_ms", Better::Lower},
        {"rtc_motion_g2g_p50_ms", "motion_g2g_p50_ms", Better::Lower},
        {"rtc_motion_g2g_p95_ms", "motion_g2g_p95_ms", Better::Lower},
    };
    for (const auto& comparison : comparisons) {
        const auto own = state.counters.find(comparison.counter);
        const auto best =
            bench::PeerFigures::shared().best(comparison.peerFigure, comparison.better);
        if (own == state.counters.end() || own->second.value < 0 || !best || best->value <= 0)
            continue;
        state.counters[std::string(comparison.counter) + "_vs_best_peer"] =
            own->second.value / best->value;
    }
}

void BM_ConsoleScreen(benchmark::State& state) {
    double load[1] = {0};
    getloadavg(load, 1);
    // The run's own network namespace for this thread and what it starts,
    // left again at the end so later benchmarks see the machine's network.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string network = test::enterPrivateNetwork();
    if (!network.empty()) setns(home, CLONE_NEWNET);  // a half-made namespace may lack loopback
    for (auto _ : state) {
        char directory[] = "/tmp/orvela-console-bench-XXXXXX";
        if (!mkdtemp(directory)) {
            state.SkipWithError("no working directory");
            break;
        }
        const std::string work = directory;
        test::TestPki pki({kProviderHost, kOriginHost, "localhost", "127.0.0.1"});
        const std::string password = bench::randomPassword(24);
        if (const std::string problem = addAccount(work + "/accounts", password);
            !problem.empty()) {
            state.SkipWithError(problem.c_str());
            break;
        }
        test::XvfbServer xvfb("1920x1080x24");
        test::XPainter painter(xvfb.display());
        PainterService painterService(painter);
        if (xvfb.display().empty() || !painter.connected() || painterService.url().empty()) {
            state.SkipWithError("no Xvfb, painter or painter service");
            break;
        }
        painter.fillScreen(0x000000);
        const std::string serverLog = work + "/server.log";
        test::ChildProcess server(
            {ORVELA_SERVER_BIN, "--listen", "127.0.0.1", "--port", "0", "--cert", pki.certFile(),
             "--key", pki.keyFile(), "--accounts", work + "/accounts", "--origin-host", kOriginHost,
             "--vouch", std::string(kProviderHost) + "=Fernwick IT", "--provider-host",
             kProviderHost},
            {}, serverLog);
        const int port = waitForListening(server, serverLog);
        if (port <= 0) {
            state.SkipWithError(
                ("the server did not start: " + test::readFileText(serverLog)).c_str());
            break;
        }
        const JsonObject config = {
            {"serverPort", port},
            {"agentBin", ORVELA_AGENT_BIN},
            {"display", xvfb.display()},
            {"caFile", pki.caFile()},
            {"certFile", pki.certFile()},
            {"keyFile", pki.keyFile()},
            {"painterUrl", painterService.url()},
            {"work", work},
            {"provider", kProviderHost},
            {"origin", kOriginHost},
            {"engineerName", kEngineerName},
            {"webrtc", network.empty()},
            {"markerColours", std::vector<std::uint32_t>(std::begin(test::XPainter::kMarkerColours),
                                                         std::end(test::XPainter::kMarkerColours))},
            {"markerAt",
             {(test::XPainter::kMarkerX + test::XPainter::kMarkerSize / 2) / kScreenWidth,
              (test::XPainter::kMarkerY + test::XPainter::kMarkerSize / 2) / kScreenHeight}},
        };
        std::ofstream(work + "/config.json") << config.dump();
        const std::string resultPath = work + "/result.json";
        test::ChildProcess node(
            {ORVELA_NODE, ORVELA_CONSOLE_BENCH_DIR "/console-bench.js", work + "/config.json",
             resultPath},
            {"NODE_PATH=" ORVELA_E2E_NODE_MODULES, "ORVELA_BENCH_PASSWORD=" + password},
            work + "/node.log");
        const auto status = node.waitExit(420s);
        const JsonObject result = Json::parse(test::readFileText(resultPath));
        if (!result.is_object() || result.contains("error")) {
            const std::string why =
                result.is_object()
                    ? result["error"].get<std::string>()
                    : "no result (exit " + (status ? std::to_string(*status) : "none") + ")";
            state.SkipWithError((why + "; logs in " + work).c_str());
            break;
        }
        reportTiles(state, member(result, "tiles"));
        const std::string noWebRtc = reportWebRtc(state, member(result, "webrtc"));
        reportVsBestPeers(state);
        state.counters["load_avg_1m"] = load[0];
        getloadavg(load, 1);
        state.counters["load_avg_1m_after"] = load[0];
        state.SetLabel(noWebRtc.empty() ? "tiles and WebRTC" : "tiles only; WebRTC: " + noWebRtc);
        // The script's log (each phase's figures) stays beside the run.
        std::filesystem::copy_file(work + "/node.log", "/tmp/orvela-console-bench.log",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove_all(work);
    }
    setns(home, CLONE_NEWNET);
    close(home);
}

BENCHMARK(BM_ConsoleScreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ov
