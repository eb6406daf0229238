#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "DownloadPage.h"
#include "HeldPolls.h"
#include "HttpEngine.h"
#include "LiveMedia.h"
#include "Metrics.h"
#include "OpsListener.h"
#include "ServerLog.h"
#include "ServerSettings.h"
#include "SupportService.h"

namespace ov {
class SerialQueue;
}

namespace ov::server {

// A text safe to write on one log line: control characters, backslashes
// and bytes outside ASCII become \xNN escapes.
std::string escapedForLog(std::string_view text);

// The HTTPS face of the server: routes for the origin and provider roles,
// the console's files and its JSON API, caps on request bodies, security
// headers and an access log without secrets. HTTP itself is HttpEngine's.
// Thread: construct, load and bind on one thread; run() blocks its caller;
// stop() may be called from any thread.
class SupportServer {
  public:
    // log may be null (no access log). service must outlive the server.
    // mediaRelay holds live media shared between server nodes; null keeps it
    // in this process's memory.
    SupportServer(ServerSettings settings, SupportService& service, std::ostream* log,
                  std::unique_ptr<MediaRelay> mediaRelay = nullptr);
    ~SupportServer();

    // Reads the certificate, the console files and the logo. Answers an
    // error message, or "" when the server can be bound.
    std::string load();
    // Binds the listening socket; answers the port, or -1.
    int bind();
    void run();
    void stop();
    // Reads the certificate and key again for new connections (any thread,
    // while running). Answers an error, or "".
    std::string reloadCertificate();

    // Starts the operators' listener (metrics, health) on the settings'
    // metrics address; answers its port, or -1.
    int bindOps();
    // Turns not-ready, stops accepting and wakes held long polls with their
    // empty answer; requests in flight are still answered (any thread).
    void drain();
    // Whether the requests in flight have all been answered and none came
    // within quiet: a draining node may then exit.
    bool idle(std::chrono::milliseconds quiet);
    // The metrics in Prometheus' text format.
    std::string metricsText();
    // The store answers and the node is not draining.
    bool ready();

    ServerLog& log() { return log_; }

    static constexpr std::size_t kMaxJsonBody = 64 * 1024;  // cap of every JSON exchange
    // Sign-ins in flight at once (waiting for their password check, or a
    // wrong one held back before its answer), per address and per network
    // (IPv4 /24, IPv6 /64); and password checks waiting, all together. No
    // cap is per account, so no one can fill an account's share.
    static constexpr int kPendingSignInsPerAddress = 3;
    static constexpr int kPendingSignInsPerNetwork = 8;
    static constexpr int kPendingPasswordChecks = 64;

  private:
    using Handler = std::function<void(HttpRequest&, HttpResponder&)>;
    // What the metrics keep per family of routes.
    struct FamilyStats {
        explicit FamilyStats(std::string name);
        std::string name;
        std::array<std::atomic<std::uint64_t>, 5> answers{};  // by status class, 1xx to 5xx
        Histogram latency;
    };
    // Who must be known before a request's body is read.
    enum class Gate { none, agentSecret, engineer };
    struct Route {
        FamilyStats* family = nullptr;  // its family's metrics (agent, console, media, ...)
        Gate gate = Gate::none;
        std::size_t maxBody = 0;  // the body's cap
        Handler handle;
    };

    std::string loadConsoleFiles();
    void routes();
    void handle(HttpRequest request, HttpResponder respond);
    BodyRule bodyRule(const HttpRequest& request);
    void signIn(HttpRequest& request, HttpResponder& respond);
    void agentPoll(HttpRequest& request, HttpResponder& respond);
    void rtcAnswerPoll(HttpRequest& request, HttpResponder& respond);
    bool admitSignIn(const std::string& address, const std::string& network);
    void checkDone();
    void releaseSignIn(const std::string& address, const std::string& network);
    void writeLog(const HttpRequest& request, int status);
    FamilyStats* family(const std::string& name);
    void count(const std::string& path, std::size_t bodyBytes, const HttpResponse& response,
               FamilyStats& family, std::chrono::steady_clock::time_point start);
    HttpResponse health(const std::string& path);

    ServerSettings settings_;
    SupportService& service_;
    ServerLog log_;
    std::map<std::string, Route> routes_;  // by "METHOD path"; filled by load(), read-only after

    std::mutex signInLock_;
    std::unordered_map<std::string, int> pendingByAddress_;  // guarded by signInLock_
    std::unordered_map<std::string, int> pendingByNetwork_;  // guarded by signInLock_
    int checksWaiting_ = 0;                                  // guarded by signInLock_

    struct StaticFile {
        std::string body;
        const char* type = "";
    };
    std::map<std::string, StaticFile>
        consoleFiles_;  // by file name in the console's folder; filled by load()
    std::string logo_, logoType_, logoVersion_;
    DownloadPage downloads_;  // filled by load()

    // The metrics: families filled by load(), read-only after; counters from any thread.
    std::map<std::string, std::unique_ptr<FamilyStats>> families_;
    FamilyStats* unknownFamily_ = nullptr;
    std::atomic<std::uint64_t> registrations_{0}, polls_{0};
    std::atomic<std::uint64_t> framesIn_{0}, bytesIn_{0}, framesOut_{0}, bytesOut_{0};
    std::atomic<std::uint64_t> unavailable_{0};    // 503s
    std::atomic<std::uint64_t> lastRequestMs_{0};  // steady clock, for idle()
    std::atomic<bool> draining_{false};

    std::unique_ptr<MediaRelay> mediaRelay_;      // handed to media_ by load()
    std::unique_ptr<LiveMedia> media_;            // after the engine is gone: its timers hold it
    std::unique_ptr<HeldPolls> heldAgentPolls_;   // likewise
    std::unique_ptr<HeldPolls> heldAnswerPolls_;  // likewise

    // Last: stopped and destroyed first, so no request or password check
    // still runs when the members above go.
    std::unique_ptr<HttpEngine> engine_;
    std::unique_ptr<SerialQueue> passwordChecks_;  // scrypt runs here, off the serving threads
    std::unique_ptr<OpsListener> ops_;             // serves from its own thread: stopped first
};

}  // namespace ov::server
