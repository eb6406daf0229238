#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HttpEngine.h"
#include "RedisConnection.h"
#include "ServerLog.h"
#include "SupportService.h"

namespace ov::server {

// How one orvela-server process is set up: where it listens, which of the
// two roles it plays, what it vouches for and brands, and the session rules.
struct ServerSettings {
    std::string listen = "127.0.0.1";
    int port = 8443;  // 0 picks a free port
    HttpLimits http;  // threads, deadlines and caps of the HTTP engine
    std::string certFile;
    std::string keyFile;

    // Origin role: on when originHosts is not empty. When the server also
    // plays the provider, a brand request whose Host is one of these names
    // gets the origin's answer.
    std::vector<std::string> originHosts;
    std::map<std::string, std::string> vouched;  // lower-case host -> company name (may be empty)
    bool originAvailable = true;

    // Provider role: on when providerHost is not empty.
    std::string providerHost;
    std::string
        publicUrl;  // base of addresses handed out (the logo's); default "https://" + providerHost
    bool providerAvailable = true;
    bool customBrand = false;  // set by any of the brand settings below
    std::string brandCompany;
    std::string brandAccent;
    std::string brandPhone;
    std::string brandLogoFile;
    std::string brandLogoVersion;  // default: derived from the logo's bytes

    std::string consoleDir;    // the console's HTML, CSS and JavaScript
    std::string downloadsDir;  // Debian packages for the download page (DownloadPage)
    std::string accountsFile;  // the engineers' accounts (EngineerAccounts)

    SupportService::Options session;

    // Where the sessions are kept: "memory" (this process only) or "redis",
    // shared by every node pointed at the same Redis. The Redis password
    // comes from a file or the environment, never from the command line.
    std::string store = "memory";
    RedisEndpoint redis;

    // Operations: metrics and health in plain HTTP on their own listener
    // (port 0 picks a free one), the log's format, and how long a node that
    // is told to stop may take to finish what it serves.
    std::string metricsListen = "127.0.0.1";
    int metricsPort = 9464;
    LogFormat logFormat = LogFormat::text;
    std::chrono::seconds drainTime{20};

    bool origin() const { return !originHosts.empty(); }
    bool provider() const { return !providerHost.empty(); }
};

struct ParsedArguments {
    ServerSettings settings;
    bool help = false;
    std::string error;  // not empty when the arguments cannot be used
};

// Reads the command line of the server itself (not of its `account`
// subcommand, see AccountCommand.h).
ParsedArguments parseArguments(int argc, const char* const* argv);
std::string helpText();

}  // namespace ov::server
