#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "HttpEngine.h"
#include "LiveMedia.h"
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
    // Who must be known before a request's body is read.
    enum class Gate { none, agentSecret, engineer };
    struct Route {
        std::string family;  // the kind of route, for grouping (agent, console, media, ...)
        Gate gate = Gate::none;
        std::size_t maxBody = 0;  // the body's cap
        Handler handle;
    };

    std::string loadConsoleFiles();
    void routes();
    void handle(HttpRequest request, HttpResponder respond);
    BodyRule bodyRule(const HttpRequest& request);
    void signIn(HttpRequest& request, HttpResponder& respond);
    bool admitSignIn(const std::string& address, const std::string& network);
    void checkDone();
    void releaseSignIn(const std::string& address, const std::string& network);
    void writeLog(const HttpRequest& request, int status);

    ServerSettings settings_;
    SupportService& service_;
    std::ostream* log_;
    std::mutex logLock_;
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

    std::unique_ptr<MediaRelay> mediaRelay_;  // handed to media_ by load()
    std::unique_ptr<LiveMedia> media_;        // after the engine is gone: its timers hold it

    // Last: stopped and destroyed first, so no request or password check
    // still runs when the members above go.
    std::unique_ptr<HttpEngine> engine_;
    std::unique_ptr<SerialQueue> passwordChecks_;  // scrypt runs here, off the serving threads
};

}  // namespace ov::server
