// The comparison peers measured as the console is (bench/console): a VNC
// server on a private 1920x1080 Xvfb that a painter draws on, and TigerVNC's
// viewer full size on a second Xvfb, connected through a loopback relay that
// counts the bytes the server sends. The same stimulus as the console's
// (colour changes at uneven gaps, a still page, a small changing area, a
// scrolling page) is timed until the viewer's X server has the picture, seen
// through XDamage on the viewer's screen. Each peer's figures go into
// PeerFigures, where BM_ConsoleScreen, registered after this, finds them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "MotionPainter.h"
#include "PeerFigures.h"
#include "XPainter.h"
#include "XvfbServer.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// Debian's packages: tigervnc-scraping-server (x0vncserver runs X0tigervnc,
// started here directly so its own processor time is measured, not a
// wrapper's), x11vnc, tigervnc-viewer, and tigervnc-tools for vncpasswd.
constexpr const char* kX0VncServer = "/usr/bin/X0tigervnc";
constexpr const char* kX11Vnc = "/usr/bin/x11vnc";
constexpr const char* kViewer = "/usr/bin/xtigervncviewer";
constexpr const char* kVncPasswd = "/usr/bin/vncpasswd";

constexpr int kWidth = 1920, kHeight = 1080;
// The point the console's probe reads too, (0.25, 0.25) of the screen.
constexpr int kProbeX = kWidth / 4, kProbeY = kHeight / 4;
// The painter's marker: its colour steps with each scrolled picture.
constexpr int kMarkerX = test::XPainter::kMarkerX + test::XPainter::kMarkerSize / 2;
constexpr int kMarkerY = test::XPainter::kMarkerY + test::XPainter::kMarkerSize / 2;
// The console's colour tolerance, per channel.
constexpr int kTolerance = 40;

constexpr int kLatencyChanges = 20;
constexpr auto kQuiet = 10s, kArea = 10s, kMotion = 10s;
constexpr auto kAreaEvery = 200ms;
constexpr double kMotionPicturesPerSecond = 30;

bool sameColour(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int difference =
            static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
        if (std::abs(difference) > kTolerance) return false;
    }
    return true;
}

struct Sighting {
    double at;  // wall-clock ms
    std::uint32_t rgb;
};

// Glass-to-glass under motion, from the marker: each picture (step 1, 2, ...
// drawn at drawnAt[step - 1]) counts when its marker colour showed after it
// was drawn and before that colour's next turn; pictures the viewer skipped
// do not count.
std::vector<double> motionDelays(const std::vector<double>& drawnAt,
                                 const std::vector<Sighting>& sightings, double end) {
    constexpr std::size_t kTurn = std::size(test::XPainter::kMarkerColours);
    std::vector<double> delays;
    for (std::size_t i = 0; i < drawnAt.size(); ++i) {
        const std::uint32_t rgb = test::XPainter::kMarkerColours[(i + 1) % kTurn];
        const double until = i + kTurn < drawnAt.size() ? drawnAt[i + kTurn] : end;
        const auto seen = std::find_if(sightings.begin(), sightings.end(), [&](const Sighting& s) {
            return s.at >= drawnAt[i] && s.at < until && sameColour(s.rgb, rgb);
        });
        if (seen != sightings.end()) delays.push_back(seen->at - drawnAt[i]);
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

// The viewer's X display, watched through XDamage on its root: at each
// damage event a thread of its own reads the pixel at the probe point and
// the marker's pixel (one pixel each), so a colour counts as seen when the
// viewer's X server has it.
class ViewerScreen {
  public:
    explicit ViewerScreen(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        const xcb_query_extension_reply_t* damage =
            xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!damage || !damage->present) return;
        std::free(xcb_damage_query_version_reply(
            connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        damage_ = xcb_generate_id(connection_);
        xcb_damage_create(connection_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        xcb_flush(connection_);
        thread_ = std::thread([this] { watch(); });
    }
    ~ViewerScreen() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(connection_);
    }
    ViewerScreen(const ViewerScreen&) = delete;
    ViewerScreen& operator=(const ViewerScreen&) = delete;

    bool watching() const { return thread_.joinable(); }

    // Arms a wait for `rgb` at the probe point; call before drawing it.
    void expect(std::uint32_t rgb) {
        std::lock_guard guard(lock_);
        expected_ = rgb;
        seenAt_ = -1;
    }

    // The wall-clock ms of the damage event at which the probe point first
    // showed the expected colour, or -1 when it did not within `limit`.
    double seenAt(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        seen_.wait_for(guard, limit, [this] { return seenAt_ >= 0; });
        expected_.reset();
        return seenAt_;
    }

    // Each colour the marker's pixel has changed to so far, and when.
    std::vector<Sighting> markerSightings() const {
        std::lock_guard guard(lock_);
        return markerSightings_;
    }

  private:
    void watch() {
        pollfd connection{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop_ && !xcb_connection_has_error(connection_)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                if ((event->response_type & 0x7f) == damageEvent_) onDamage();
                std::free(event);
            }
            poll(&connection, 1, 100);
        }
    }

    void onDamage() {
        const double at = bench::wallClockMs();
        // Taken before reading, so a change drawn meanwhile brings another event.
        xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
        const std::optional<std::uint32_t> probe = pixel(kProbeX, kProbeY);
        const std::optional<std::uint32_t> marker = pixel(kMarkerX, kMarkerY);
        std::lock_guard guard(lock_);
        if (probe && expected_ && seenAt_ < 0 && sameColour(*probe, *expected_)) {
            seenAt_ = at;
            seen_.notify_all();
        }
        if (marker && !sameColour(*marker, marker_)) {
            marker_ = *marker;
            markerSightings_.push_back({at, *marker});
        }
    }

    std::optional<std::uint32_t> pixel(int x, int y) {
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::uint32_t> rgb;
        if (xcb_get_image_data_length(reply) >= 4) {
            const std::uint8_t* bytes = xcb_get_image_data(reply);  // 32 bits a pixel, BGRX
            rgb = (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[0];
        }
        std::free(reply);
        return rgb;
    }

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t damage_ = 0;
    std::uint8_t damageEvent_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex lock_;
    std::condition_variable seen_;
    std::optional<std::uint32_t> expected_;
    double seenAt_ = -1;
    std::uint32_t marker_ = 0;
    std::vector<Sighting> markerSightings_;
};

int loopbackSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The relay forwards each piece at once; Nagle's wait would add to the peer's figures.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool connectTo(int fd, int port) {
    const sockaddr_in address = loopbackAddress(port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// A loopback TCP relay for one viewer: it takes the first connection on its
// own port, connects it to the server's, and counts the bytes the server sends.
class CountingRelay {
  public:
    explicit CountingRelay(int serverPort) : serverPort_(serverPort) {
        listener_ = loopbackSocket();
        const sockaddr_in any = loopbackAddress(0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (bind(listener_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return;
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { relay(); });
    }
    ~CountingRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    int port() const { return port_; }
    std::uint64_t serverBytes() const { return serverBytes_; }

  private:
    void relay() {
        pollfd waiting{listener_, POLLIN, 0};
        while (!stop_ && poll(&waiting, 1, 100) <= 0) {
        }
        if (stop_) return;
        const int viewer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = loopbackSocket();
        const int on = 1;
        setsockopt(viewer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (viewer >= 0 && connectTo(server, serverPort_)) pump(viewer, server);
        close(viewer);
        close(server);
    }

    void pump(int viewer, int server) {
        pollfd ends[] = {{viewer, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[1 << 16];
        while (!stop_) {
            if (poll(ends, 2, 100) < 0) return;
            for (const pollfd& end : ends) {
                if (!(end.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = recv(end.fd, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                if (end.fd == server) serverBytes_ += static_cast<std::uint64_t>(got);
                if (!writeAll(end.fd == server ? viewer : server, buffer, got)) return;
            }
        }
    }

    const int serverPort_;
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> serverBytes_{0};
    std::thread thread_;
};

// Whether an RFB server greets on `port` within 10 s (its version line).
bool waitForRfb(int port, test::ChildProcess& server) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
        const int fd = loopbackSocket();
        char greeting[4] = {};
        pollfd readable{fd, POLLIN, 0};
        const bool greeted = connectTo(fd, port) && poll(&readable, 1, 2000) == 1 &&
                             recv(fd, greeting, sizeof greeting, MSG_WAITALL) == 4 &&
                             std::string(greeting, 4) == "RFB ";
        close(fd);
        if (greeted) return true;
        if (server.waitExit(100ms)) return false;
    }
    return false;
}

// A random password for one run, in the file servers and viewer read
// (vncpasswd's reversible obfuscation, so the file goes with the run, even
// when the run fails and leaves its logs).
class VncPasswordFile {
  public:
    // `path` is the run's own, in a directory only its owner can enter.
    explicit VncPasswordFile(std::string path) : path_(std::move(path)) {
        const std::string command = std::string(kVncPasswd) + " -f > '" + path_ + "'";
        FILE* pipe = popen(command.c_str(), "w");
        if (!pipe) {
            problem_ = "cannot run vncpasswd";
            return;
        }
        // VNC authentication uses the first 8 characters.
        std::fputs((bench::randomPassword(8) + "\n").c_str(), pipe);
        if (pclose(pipe) != 0) problem_ = "vncpasswd failed";
    }
    ~VncPasswordFile() { std::filesystem::remove(path_); }
    VncPasswordFile(const VncPasswordFile&) = delete;
    VncPasswordFile& operator=(const VncPasswordFile&) = delete;

    const std::string& path() const { return path_; }
    // Why there is no password file, or "".
    const std::string& problem() const { return problem_; }

  private:
    const std::string path_;
    std::string problem_;
};

struct Peer {
    const char* name;
    const char* package;
    const char* binary;
    std::vector<std::string> arguments;  // after the display, port and password file
};

// Each as its package ships it, on loopback only and with a password.
Peer peer(int index, const std::string& display, int port, const std::string& passwordFile) {
    if (index == 0)
        return {"x0vncserver",
                "tigervnc-scraping-server",
                kX0VncServer,
                {"-display", display, "-rfbport", std::to_string(port), "-localhost", "-interface",
                 "127.0.0.1", "-SecurityTypes", "VncAuth", "-PasswordFile", passwordFile}};
    // -forever: the readiness check's connection would otherwise end x11vnc.
    return {"x11vnc",
            "x11vnc",
            kX11Vnc,
            {"-display", display, "-rfbport", std::to_string(port), "-localhost", "-noipv6",
             "-rfbauth", passwordFile, "-forever"}};
}

double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return -1;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()))];
}

// One peer's run: the painter on the server's screen, the viewer's screen,
// the relay, and the server's process.
class PeerRun {
  public:
    PeerRun(std::string name, test::XPainter& painter, ViewerScreen& screen,
            const CountingRelay& relay, pid_t server)
        : name_(std::move(name)),
          painter_(painter),
          screen_(screen),
          relay_(relay),
          server_(server) {}

    // Whether `rgb` drawn now reaches the viewer's screen within `limit`,
    // and when: from just before drawing until the viewer's X server has it.
    std::optional<double> delayOf(std::uint32_t rgb, std::chrono::milliseconds limit) {
        screen_.expect(rgb);
        const double drawn = bench::wallClockMs();
        painter_.square(rgb);
        const double seen = screen_.seenAt(limit);
        if (seen < 0) return std::nullopt;
        return seen - drawn;
    }

    // The console's stimulus: 20 colour changes of the square at uneven gaps.
    void latency(benchmark::State& state) {
        const std::uint32_t colours[] = {0xf01e1e, 0x1e1ef0, 0x1edc3c, 0xfafafa};
        std::vector<double> delays;
        int missed = 0;
        for (int i = 0; i < kLatencyChanges; ++i) {
            if (const auto delay = delayOf(colours[i % 4], 3000ms))
                delays.push_back(*delay);
            else
                ++missed;
            std::this_thread::sleep_for(std::chrono::milliseconds(250 + (i * 53) % 200));
        }
        std::sort(delays.begin(), delays.end());
        report(state, "g2g_p50_ms", percentile(delays, 0.5));
        state.counters["g2g_vs_goal_100ms"] = percentile(delays, 0.5) / 100.0;
        report(state, "g2g_p95_ms", percentile(delays, 0.95));
        state.counters["g2g_missed"] = missed;
    }

    // The still page, then the 200 x 30 area changing five times a second.
    void bytes(benchmark::State& state) {
        painter_.document(0);
        std::this_thread::sleep_for(3s);
        const std::uint64_t before = relay_.serverBytes();
        std::this_thread::sleep_for(kQuiet);
        const double still = (relay_.serverBytes() - before) / seconds(kQuiet);
        report(state, "static_bytes_per_s", still);
        state.counters["static_vs_goal_1Bps"] = still / 1.0;

        const std::uint64_t areaBefore = relay_.serverBytes();
        const double from = bench::wallClockMs();
        for (int step = 1; bench::wallClockMs() - from < ms(kArea); ++step) {
            painter_.area(step);
            bench::sleepUntil(from + step * ms(kAreaEvery));
        }
        const double to = bench::wallClockMs();
        std::this_thread::sleep_for(500ms);  // the last change's update, as the console waits
        const double area = (relay_.serverBytes() - areaBefore) / ((to - from) / 1000);
        report(state, "area_bytes_per_s", area);
        state.counters["area_vs_goal_20kBps"] = area / 20'000.0;
    }

    // The page scrolling 30 pictures a second, a marker stepping with each.
    void motion(benchmark::State& state) {
        painter_.document(0);
        painter_.marker(0);
        std::this_thread::sleep_for(1s);
        const std::size_t sightingsBefore = screen_.markerSightings().size();
        const std::uint64_t bytesBefore = relay_.serverBytes();
        const double cpuBefore = bench::processCpuSeconds(server_);
        const double from = bench::wallClockMs();
        const std::vector<double> drawnAt =
            bench::paintMotion(painter_, kMotion, kMotionPicturesPerSecond);
        const double elapsed = (bench::wallClockMs() - from) / 1000;
        const double cpu = 100 * (bench::processCpuSeconds(server_) - cpuBefore) / elapsed;
        std::this_thread::sleep_for(500ms);  // pictures still on their way count
        const std::vector<Sighting> sightings = screen_.markerSightings();
        const double pictures = (sightings.size() - sightingsBefore) / elapsed;
        const std::vector<double> delays = motionDelays(drawnAt, sightings, bench::wallClockMs());
        const double rssMb = bench::processStatusKb(server_, "VmRSS") * 1024 / 1e6;
        report(state, "motion_pictures_per_s", pictures);
        state.counters["motion_fps_vs_goal_29"] = pictures / 29.0;
        report(state, "motion_server_cpu_percent", cpu);
        state.counters["motion_cpu_vs_goal_40"] = cpu / 40.0;
        report(state, "motion_server_rss_mb", rssMb);
        state.counters["motion_rss_vs_goal_90mb"] = rssMb / 90.0;
        report(state, "motion_bytes_per_s", (relay_.serverBytes() - bytesBefore) / elapsed);
        state.counters["motion_paints_per_s"] = drawnAt.size() / elapsed;
        report(state, "motion_g2g_p50_ms", percentile(delays, 0.5));
        state.counters["motion_g2g_vs_goal_35ms"] = percentile(delays, 0.5) / 35.0;
        report(state, "motion_g2g_p95_ms", percentile(delays, 0.95));
    }

  private:
    static double seconds(std::chrono::milliseconds span) { return span.count() / 1000.0; }
    static double ms(std::chrono::milliseconds span) { return static_cast<double>(span.count()); }

    // A counter that BM_ConsoleScreen compares with, under the same name.
    void report(benchmark::State& state, const std::string& figure, double value) {
        state.counters[figure] = value;
        bench::PeerFigures::shared().record(name_, figure, value);
    }

    const std::string name_;
    test::XPainter& painter_;
    ViewerScreen& screen_;
    const CountingRelay& relay_;
    const pid_t server_;
};

void BM_PeerScreen(benchmark::State& state) {
    double load[1] = {0};
    getloadavg(load, 1);
    for (auto _ : state) {
        char directory[] = "/tmp/orvela-peer-bench-XXXXXX";
        if (!mkdtemp(directory)) {
            state.SkipWithError("no working directory");
            break;
        }
        const std::string work = directory;
        const int port = bench::freeLoopbackPort();
        test::XvfbServer source("1920x1080x24");
        const VncPasswordFile password(work + "/passwd");
        const Peer server =
            peer(static_cast<int>(state.range(0)), source.display(), port, password.path());
        for (const auto& [binary, package] :
             {std::pair{server.binary, server.package}, std::pair{kViewer, "tigervnc-viewer"},
              std::pair{kVncPasswd, "tigervnc-tools"}})
            if (access(binary, X_OK) != 0) {
                state.SkipWithError((std::string(binary) + " is missing: install Debian's " +
                                     package + " (scripts/install-deps)")
                                        .c_str());
                std::filesystem::remove_all(work);
                return;  // the same for every iteration
            }
        if (!password.problem().empty()) {
            state.SkipWithError(password.problem().c_str());
            break;
        }
        test::XPainter painter(source.display());
        test::XvfbServer viewerDisplay("1920x1080x24");
        ViewerScreen screen(viewerDisplay.display());
        if (source.display().empty() || !painter.connected() || !screen.watching()) {
            state.SkipWithError("no Xvfb, painter or damage on the viewer's Xvfb");
            break;
        }
        painter.fillScreen(0x000000);
        std::vector<std::string> argv = {server.binary};
        argv.insert(argv.end(), server.arguments.begin(), server.arguments.end());
        test::ChildProcess serverProcess(argv, {}, work + "/server.log");
        if (port <= 0 || !waitForRfb(port, serverProcess)) {
            state.SkipWithError(
                (std::string(server.name) + " did not start; logs in " + work).c_str());
            break;
        }
        CountingRelay relay(port);
        test::ChildProcess viewer(
            {kViewer, "-display", viewerDisplay.display(), "-passwd", password.path(),
             "-FullScreen", "127.0.0.1::" + std::to_string(relay.port())},
            {}, work + "/viewer.log");
        PeerRun run(server.name, painter, screen, relay, serverProcess.pid());
        // Connected and drawing: a colour the viewer's empty screen cannot show.
        if (!run.delayOf(0x808000, 20s)) {
            state.SkipWithError(("the viewer showed nothing; logs in " + work).c_str());
            break;
        }
        painter.fillScreen(0x000000);
        std::this_thread::sleep_for(2s);
        run.latency(state);
        run.bytes(state);
        run.motion(state);
        state.counters["load_avg_1m"] = load[0];
        getloadavg(load, 1);
        state.counters["load_avg_1m_after"] = load[0];
        state.SetLabel(server.name);
        // The server's and the viewer's logs stay beside the run.
        for (const char* log : {"server", "viewer"})
            std::filesystem::copy_file(
                work + "/" + log + ".log",
                "/tmp/orvela-peer-bench-" + std::string(server.name) + "-" + log + ".log",
                std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove_all(work);
    }
}

// Registered before BM_ConsoleScreen (bench/CMakeLists.txt adds this folder
// first), so the console finds the peers' figures when both run.
BENCHMARK(BM_PeerScreen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ov
