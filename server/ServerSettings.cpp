#include "ServerSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#ifndef ORVELA_CONSOLE_DIR
#define ORVELA_CONSOLE_DIR "console"
#endif

namespace ov::server {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<long long> number(const std::string& text, long long min, long long max) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

bool isHexColour(const std::string& text) {
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(),
                       [](unsigned char c) { return std::isxdigit(c); });
}

// The TURN secret from its file, else from the environment; never from a
// flag, where any user could read it in the process list. Answers why it
// cannot be used, or "".
std::string turnSecret(const std::string& file, IceSettings& ice) {
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return "cannot read the TURN secret file " + file;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        ice.turnSecret = text;
    } else if (const char* env = std::getenv("ORVELA_TURN_SECRET")) {
        ice.turnSecret = env;
    }
    if (!ice.turnUrls.empty() && ice.turnSecret.empty())
        return "--turn-url needs the TURN secret (--turn-secret-file FILE or ORVELA_TURN_SECRET)";
    return "";
}

// What parsing fills: the settings, and the secrets' file names read once
// every flag is known.
struct Parse {
    ServerSettings& s;
    std::string redisPasswordFile;
    std::string turnSecretFile;
    bool help = false;
};

// Takes a flag's value into the settings; answers "" or why the value
// cannot be used (the flag's name is put in front).
using Apply = std::function<std::string(Parse&, const std::string&)>;

struct Flag {
    std::string_view name;
    std::string_view value;  // its placeholder in the help; empty for a switch
    std::string_view help;   // lines after the first are indented under it
    Apply apply;
};

struct FlagGroup {
    std::string_view title;  // a paragraph before the flags
    std::vector<Flag> flags;
};

// A value taken as it is.
template <typename Field>
Apply text(Field field) {
    return [field](Parse& p, const std::string& v) {
        field(p) = v;
        return std::string();
    };
}

// A switch: no value.
template <typename Set>
Apply on(Set set) {
    return [set](Parse& p, const std::string&) {
        set(p);
        return std::string();
    };
}

// A whole number from min to max, handed to set.
template <typename Set>
Apply whole(long long min, long long max, Set set) {
    return [min, max, set](Parse& p, const std::string& v) {
        const auto n = number(v, min, max);
        if (!n) return "needs a number from " + std::to_string(min) + " to " + std::to_string(max);
        set(p, *n);
        return std::string();
    };
}

// A value that must start with one of two prefixes, appended to a list.
template <typename Field>
Apply url(std::string_view first, std::string_view second, Field field) {
    return [first, second, field](Parse& p, const std::string& v) {
        if (v.rfind(first, 0) != 0 && v.rfind(second, 0) != 0)
            return "must start with " + std::string(first) + " or " + std::string(second);
        field(p).push_back(v);
        return std::string();
    };
}

const std::vector<FlagGroup>& flagGroups() {
    static const std::vector<FlagGroup> kGroups = {
        {"Listening:",
         {
             {"--listen", "ADDRESS", "address to listen on (default 127.0.0.1)",
              text([](Parse & p) -> auto& { return p.s.listen; })},
             {"--port", "N", "port (default 8443; 0 picks a free one)",
              whole(0, 65535, [](Parse& p, long long n) { p.s.port = static_cast<int>(n); })},
             {"--cert", "FILE", "server certificate chain, PEM (required)",
              text([](Parse & p) -> auto& { return p.s.certFile; })},
             {"--key", "FILE", "its private key, PEM (required)",
              text([](Parse & p) -> auto& { return p.s.keyFile; })},
             {"--threads", "N", "threads that serve every connection (default 2)",
              whole(1, 64, [](Parse& p, long long n) { p.s.http.threads = static_cast<int>(n); })},
             {"--max-connections", "N", "connections at once, all clients together (default 15000)",
              whole(1, 1'000'000,
                    [](Parse& p, long long n) { p.s.http.maxConnections = static_cast<int>(n); })},
             {"--max-connections-per-address", "N",
              "connections at once from one address (default 64)",
              whole(1, 1'000'000,
                    [](Parse& p, long long n) {
                        p.s.http.maxConnectionsPerAddress = static_cast<int>(n);
                    })},
         }},
        {"Operations (metrics, health, stopping, the log):",
         {
             {"--metrics-listen", "ADDRESS:PORT",
              "plain HTTP for /metrics, /healthz and /readyz\n(default 127.0.0.1:9464)",
              [](Parse& p, const std::string& v) {
                  const auto colon = v.rfind(':');
                  const auto port = colon == std::string::npos
                                        ? std::nullopt
                                        : number(v.substr(colon + 1), 0, 65535);
                  if (!port || colon == 0) return std::string("needs ADDRESS:PORT");
                  std::string address = v.substr(0, colon);
                  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
                      address = address.substr(1, address.size() - 2);
                  p.s.metricsListen = address;
                  p.s.metricsPort = static_cast<int>(*port);
                  return std::string();
              }},
             {"--drain-seconds", "N",
              "on SIGTERM, how long to finish the requests in\nflight before exiting (default 20)",
              whole(1, 600,
                    [](Parse& p, long long n) { p.s.drainTime = std::chrono::seconds(n); })},
             {"--log-format", "text|json", "the log's lines: text (default) or JSON objects",
              [](Parse& p, const std::string& v) {
                  if (v != "text" && v != "json") return std::string("needs text or json");
                  p.s.logFormat = v == "json" ? LogFormat::json : LogFormat::text;
                  return std::string();
              }},
         }},
        {"Origin role (on when --origin-host is given):",
         {
             {"--origin-host", "NAME", "a name this server answers as the origin; repeatable",
              [](Parse& p, const std::string& v) {
                  p.s.originHosts.push_back(lower(v));
                  return std::string();
              }},
             {"--vouch", "HOST=COMPANY", "vouch for HOST under COMPANY (may be empty); repeatable",
              [](Parse& p, const std::string& v) {
                  const auto equals = v.find('=');
                  if (equals == std::string::npos || equals == 0)
                      return std::string("needs HOST=COMPANY");
                  p.s.vouched[lower(v.substr(0, equals))] = v.substr(equals + 1);
                  return std::string();
              }},
             {"--origin-unavailable", "", "the maker's brand answers \"available\": false",
              on([](Parse& p) { p.s.originAvailable = false; })},
         }},
        {"Provider role (on when --provider-host is given):",
         {
             {"--provider-host", "NAME", "this support server's public host name",
              [](Parse& p, const std::string& v) {
                  p.s.providerHost = lower(v);
                  return std::string();
              }},
             {"--public-url", "URL", "base of the addresses handed out (default https://NAME)",
              [](Parse& p, const std::string& v) {
                  if (v.rfind("https://", 0) != 0) return std::string("must start with https://");
                  p.s.publicUrl = v;
                  while (!p.s.publicUrl.empty() && p.s.publicUrl.back() == '/')
                      p.s.publicUrl.pop_back();
                  return std::string();
              }},
             {"--unavailable", "", "the provider's brand answers \"available\": false",
              on([](Parse& p) { p.s.providerAvailable = false; })},
             {"--brand-company", "TEXT", "custom brand: company name (1 to 80 characters)",
              [](Parse& p, const std::string& v) {
                  // Characters, not bytes: UTF-8 continuation bytes do not count.
                  const auto characters =
                      std::count_if(v.begin(), v.end(), [](char c) { return (c & 0xC0) != 0x80; });
                  if (characters < 1 || characters > 80)
                      return std::string("needs 1 to 80 characters");
                  p.s.brandCompany = v;
                  p.s.customBrand = true;
                  return std::string();
              }},
             {"--brand-accent", "#RRGGBB", "custom brand: accent colour",
              [](Parse& p, const std::string& v) {
                  if (!isHexColour(v)) return std::string("needs # and six hexadecimal digits");
                  p.s.brandAccent = v;
                  p.s.customBrand = true;
                  return std::string();
              }},
             {"--brand-phone", "TEXT", "custom brand: phone number",
              [](Parse& p, const std::string& v) {
                  p.s.brandPhone = v;
                  p.s.customBrand = true;
                  return std::string();
              }},
             {"--brand-logo", "FILE",
              "custom brand: logo (PNG or JPEG, at most 1 MiB), served by this server",
              [](Parse& p, const std::string& v) {
                  p.s.brandLogoFile = v;
                  p.s.customBrand = true;
                  return std::string();
              }},
             {"--brand-logo-version", "TEXT", "logo version (default: taken from the logo's bytes)",
              text([](Parse & p) -> auto& { return p.s.brandLogoVersion; })},
             {"--code-minutes", "N", "how long a support code can be claimed (default 20)",
              whole(1, 24 * 60,
                    [](Parse& p, long long n) { p.s.session.codeLifetime = Seconds(n * 60); })},
             {"--poll-ms", "N", "the agents' idle poll interval (default 2000)",
              whole(1000, 10000,
                    [](Parse& p, long long n) { p.s.session.pollMs = static_cast<int>(n); })},
             {"--register-limit", "N", "registrations per client address ... (default 20)",
              whole(
                  1, 1'000'000,
                  [](Parse& p, long long n) { p.s.session.registerLimit = static_cast<int>(n); })},
             {"--register-net-limit", "N", "... per IPv4 /24 or IPv6 /64 ... (default 200)",
              whole(1, 1'000'000,
                    [](Parse& p, long long n) {
                        p.s.session.registerNetLimit = static_cast<int>(n);
                    })},
             {"--register-wide-limit", "N", "... per IPv4 /16 or IPv6 /48 ... (default 1000)",
              whole(1, 1'000'000,
                    [](Parse& p, long long n) {
                        p.s.session.registerWideLimit = static_cast<int>(n);
                    })},
             {"--register-family-limit", "N", "... per address family ... (default 5000)",
              whole(1, 10'000'000,
                    [](Parse& p, long long n) {
                        p.s.session.registerFamilyLimit = static_cast<int>(n);
                    })},
             {"--register-window-s", "N", "... within this many seconds (default 600)",
              whole(1, 7 * 24 * 3600,
                    [](Parse& p, long long n) { p.s.session.registerWindow = Seconds(n); })},
             {"--max-waiting", "N", "people waiting for an engineer at once (default 10000)",
              whole(1, 10'000'000,
                    [](Parse& p, long long n) { p.s.session.maxWaiting = static_cast<int>(n); })},
             {"--console-dir", "DIR", "the console's files (default " ORVELA_CONSOLE_DIR ")",
              text([](Parse & p) -> auto& { return p.s.consoleDir; })},
             {"--downloads", "DIR",
              "Debian packages offered on https://NAME/download/ (the\n"
              "provider's agent package, see agent-package below)",
              text([](Parse & p) -> auto& { return p.s.downloadsDir; })},
             {"--viewer-gone-s", "N",
              "a live session's screen stops this many seconds after the\n"
              "engineer's console last looked (default 60)",
              whole(1, 24 * 3600,
                    [](Parse& p, long long n) { p.s.session.viewerGone = Seconds(n); })},
             {"--accounts", "FILE", "the engineers' accounts (required with --provider-host)",
              text([](Parse & p) -> auto& { return p.s.accountsFile; })},
         }},
        {"Shared state (for several server nodes behind one load balancer):",
         {
             {"--store", "memory|URL",
              "where sessions are kept: this process (memory, the\n"
              "default) or Redis at redis://HOST:PORT, or\n"
              "rediss://HOST:PORT for TLS",
              [](Parse& p, const std::string& v) {
                  if (v == "memory") {
                      p.s.store = "memory";
                      return std::string();
                  }
                  p.s.store = "redis";
                  return parseRedisUrl(v, p.s.redis);
              }},
             {"--redis-ca", "FILE",
              "authority (PEM) that signed Redis's TLS certificate\n"
              "(default: the system's)",
              text([](Parse & p) -> auto& { return p.s.redis.caFile; })},
             {"--redis-password-file", "FILE",
              "Redis's password, the file's first line; else the\n"
              "environment variable ORVELA_REDIS_PASSWORD, if set",
              text([](Parse & p) -> auto& { return p.redisPasswordFile; })},
         }},
        {"WebRTC in the console (without these, browsers and agents get no ICE servers,\n"
         "which is enough on one network):",
         {
             {"--stun-url", "URL", "a STUN server, stun:HOST:PORT; repeatable",
              url(
                  "stun:", "stuns:", [](Parse & p) -> auto& { return p.s.session.ice.stunUrls; })},
             {"--turn-url", "URL",
              "a TURN server, turn:HOST:PORT?transport=udp or\n"
              "turns:...; repeatable; needs the TURN secret",
              url(
                  "turn:", "turns:", [](Parse & p) -> auto& { return p.s.session.ice.turnUrls; })},
             {"--turn-secret-file", "FILE",
              "the TURN server's static-auth-secret (coturn's\n"
              "use-auth-secret); or give it in ORVELA_TURN_SECRET",
              text([](Parse & p) -> auto& { return p.turnSecretFile; })},
             {"--turn-lifetime-s", "N", "how long a minted TURN credential holds (default 3600)",
              whole(60, 7 * 24 * 3600,
                    [](Parse& p, long long n) { p.s.session.ice.turnLifetime = Seconds(n); })},
         }},
        {R"(Engineers sign in to the console with their own name and password. Manage
the accounts file with the account subcommand; the server notices changes:
  orvela-server account add NAME --accounts FILE       asks for the password
  orvela-server account password NAME --accounts FILE  changes it
  orvela-server account remove NAME --accounts FILE
  orvela-server account list --accounts FILE
The password is asked on the terminal without echo, or read as one line from
standard input when that is not a terminal. Only a salted scrypt key is kept.

Build the provider's agent package for the download page with:
  orvela-server agent-package --provider-host NAME --company TEXT --output DIR

Settings may also come from a file, one "key = value" line per flag above
(without its "--"; a switch takes true or false); flags given here win:
  --config FILE              read the settings in FILE first

SIGHUP reads the certificate, its key and the accounts again (for a renewed
certificate) without dropping a connection. SIGTERM drains: /readyz turns 503,
no new connection is accepted, the requests in flight are answered and held
long polls get their empty answer, then the server exits (--drain-seconds at
most). SIGINT stops at once.
)",
         {
             {"--help", "", "this text", on([](Parse& p) { p.help = true; })},
         }},
    };
    return kGroups;
}

const Flag* findFlag(std::string_view name) {
    for (const auto& group : flagGroups())
        for (const auto& flag : group.flags)
            if (flag.name == name) return &flag;
    return nullptr;
}

// The settings that depend on several flags, checked once all are read.
std::string finish(Parse& p) {
    ServerSettings& s = p.s;
    if (s.certFile.empty() || s.keyFile.empty()) return "--cert and --key are required";
    if (!s.origin() && !s.provider()) return "give --origin-host, --provider-host or both";
    if (s.provider() && s.accountsFile.empty()) return "the provider role needs --accounts FILE";
    if (s.publicUrl.empty() && s.provider()) s.publicUrl = "https://" + s.providerHost;
    if (s.store == "redis") {
        if (!p.redisPasswordFile.empty()) {
            std::ifstream file(p.redisPasswordFile);
            if (!file || !std::getline(file, s.redis.password))
                return "cannot read the Redis password file " + p.redisPasswordFile;
        } else if (const char* password = std::getenv("ORVELA_REDIS_PASSWORD")) {
            s.redis.password = password;
        }
    } else if (!s.redis.caFile.empty() || !p.redisPasswordFile.empty()) {
        return "--redis-ca and --redis-password-file need --store redis://... or rediss://...";
    }
    return turnSecret(p.turnSecretFile, s.session.ice);
}

}  // namespace

std::string helpText() {
    constexpr std::size_t kHelpColumn = 29;  // where each flag's explanation starts
    const std::string indent(kHelpColumn, ' ');
    std::string out = R"(Usage: orvela-server [options]

The reference support server: the maker's origin role (vouching for provider
hosts, the maker's brand), the provider role (registration, polling, consent,
ending, the provider's brand) and the engineer's web console, over HTTPS.
)";
    for (const auto& group : flagGroups()) {
        out += "\n" + std::string(group.title) + "\n";
        for (const auto& flag : group.flags) {
            std::string left = "  " + std::string(flag.name);
            if (!flag.value.empty()) left += " " + std::string(flag.value);
            out += left;
            if (left.size() + 1 > kHelpColumn)
                out += "\n" + indent;
            else
                out += std::string(kHelpColumn - left.size(), ' ');
            std::string_view help = flag.help;
            for (auto newline = help.find('\n'); newline != std::string_view::npos;
                 newline = help.find('\n')) {
                out += std::string(help.substr(0, newline)) + "\n" + indent;
                help.remove_prefix(newline + 1);
            }
            out += std::string(help) + "\n";
        }
    }
    return out;
}

ParsedArguments parseArguments(int argc, const char* const* argv) {
    ParsedArguments out;
    out.settings.consoleDir = ORVELA_CONSOLE_DIR;
    Parse parse{out.settings, "", "", false};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const auto equals = arg.find('=');
            arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const Flag* flag = findFlag(arg);
        if (!flag) {
            out.error = "unknown option " + arg;
            return out;
        }
        std::string value;
        if (flag->value.empty()) {
            if (inlineValue) {
                out.error = arg + " takes no value";
                return out;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            out.error = arg + " needs a value";
            return out;
        }
        if (std::string problem = flag->apply(parse, value); !problem.empty()) {
            out.error = arg + " " + problem;
            return out;
        }
    }
    out.help = parse.help;
    if (!out.help) out.error = finish(parse);
    return out;
}

}  // namespace ov::server
