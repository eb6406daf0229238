#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "ServerSettings.h"
#include "SupportService.h"

namespace httplib {
class SSLServer;
}

namespace ov::server {

// The HTTPS face of the server: routes for the origin and provider roles,
// the console's files and its JSON API, caps on request bodies, security
// headers and an access log without secrets.
// Thread: construct, load and bind on one thread; run() blocks its caller;
// stop() may be called from any thread.
class SupportServer {
public:
    // log may be null (no access log). service must outlive the server.
    SupportServer(ServerSettings settings, SupportService& service, std::ostream* log);
    ~SupportServer();

    // Reads the certificate, the console files and the logo. Answers an
    // error message, or "" when the server can be bound.
    std::string load();
    // Binds the listening socket; answers the port, or -1.
    int bind();
    void run();
    void stop();

    static constexpr std::size_t kMaxRequestBody = 1024 * 1024;  // whole-server cap
    static constexpr std::size_t kMaxJsonBody = 64 * 1024;       // cap of every JSON exchange

private:
    void routes();
    void writeLog(const std::string& line);

    ServerSettings settings_;
    SupportService& service_;
    std::ostream* log_;
    std::mutex logLock_;
    std::unique_ptr<httplib::SSLServer> server_;

    std::string indexHtml_, consoleJs_, consoleCss_;
    std::string logo_, logoType_, logoVersion_;
};

}  // namespace ov::server
