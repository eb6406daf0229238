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

}  // namespace

std::string helpText() {
    return R"(Usage: orvela-server [options]

The reference support server: the maker's origin role (vouching for provider
hosts, the maker's brand), the provider role (registration, polling, consent,
ending, the provider's brand) and the engineer's web console, over HTTPS.

Listening:
  --listen ADDRESS           address to listen on (default 127.0.0.1)
  --port N                   port (default 8443; 0 picks a free one)
  --cert FILE                server certificate chain, PEM (required)
  --key FILE                 its private key, PEM (required)
  --threads N                threads that serve every connection (default 2)
  --max-connections N        connections at once, all clients together (default 15000)
  --max-connections-per-address N
                             connections at once from one address (default 64)

Origin role (on when --origin-host is given):
  --origin-host NAME         a name this server answers as the origin; repeatable
  --vouch HOST=COMPANY       vouch for HOST under COMPANY (may be empty); repeatable
  --origin-unavailable       the maker's brand answers "available": false

Provider role (on when --provider-host is given):
  --provider-host NAME       this support server's public host name
  --public-url URL           base of the addresses handed out (default https://NAME)
  --unavailable              the provider's brand answers "available": false
  --brand-company TEXT       custom brand: company name (1 to 80 characters)
  --brand-accent #RRGGBB     custom brand: accent colour
  --brand-phone TEXT         custom brand: phone number
  --brand-logo FILE          custom brand: logo (PNG or JPEG, at most 1 MiB), served by this server
  --brand-logo-version TEXT  logo version (default: taken from the logo's bytes)
  --code-minutes N           how long a support code can be claimed (default 20)
  --poll-ms N                the agents' idle poll interval (default 2000)
  --register-limit N         registrations per client address ... (default 20)
  --register-net-limit N     ... per IPv4 /24 or IPv6 /64 ... (default 200)
  --register-window-s N      ... within this many seconds (default 600)
  --max-waiting N            people waiting for an engineer at once (default 10000)
  --console-dir DIR          the console's files (default )" ORVELA_CONSOLE_DIR R"()
  --downloads DIR            Debian packages offered on https://NAME/download/ (the
                             provider's agent package, see agent-package below)
  --viewer-gone-s N          a live session's screen stops this many seconds after the
                             engineer's console last looked (default 60)
  --accounts FILE            the engineers' accounts (required with --provider-host)

Shared state (for several server nodes behind one load balancer):
  --store memory|URL         where sessions are kept: this process (memory, the
                             default) or Redis at redis://HOST:PORT, or
                             rediss://HOST:PORT for TLS
  --redis-ca FILE            authority (PEM) that signed Redis's TLS certificate
                             (default: the system's)
  --redis-password-file FILE Redis's password, the file's first line; else the
                             environment variable ORVELA_REDIS_PASSWORD, if set

WebRTC in the console (without these, browsers and agents get no ICE servers,
which is enough on one network):
  --stun-url URL             a STUN server, stun:HOST:PORT; repeatable
  --turn-url URL             a TURN server, turn:HOST:PORT?transport=udp or
                             turns:...; repeatable; needs the TURN secret
  --turn-secret-file FILE    the TURN server's static-auth-secret (coturn's
                             use-auth-secret); or give it in ORVELA_TURN_SECRET
  --turn-lifetime-s N        how long a minted TURN credential holds (default 3600)

Engineers sign in to the console with their own name and password. Manage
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
certificate) without dropping a connection; SIGINT or SIGTERM stops the server.

  --help                     this text
)";
}

ParsedArguments parseArguments(int argc, const char* const* argv) {
    ParsedArguments out;
    ServerSettings& s = out.settings;
    s.consoleDir = ORVELA_CONSOLE_DIR;
    std::string redisPasswordFile;
    std::string turnSecretFile;

    // Flags that take a value, by name.
    std::map<std::string, std::function<std::string(const std::string&)>> valued = {
        {"--listen",
         [&](const std::string& v) {
             s.listen = v;
             return std::string();
         }},
        {"--port",
         [&](const std::string& v) {
             auto n = number(v, 0, 65535);
             if (!n) return std::string("--port needs a number from 0 to 65535");
             s.port = static_cast<int>(*n);
             return std::string();
         }},
        {"--threads",
         [&](const std::string& v) {
             auto n = number(v, 1, 64);
             if (!n) return std::string("--threads needs a number from 1 to 64");
             s.http.threads = static_cast<int>(*n);
             return std::string();
         }},
        {"--max-connections",
         [&](const std::string& v) {
             auto n = number(v, 1, 1'000'000);
             if (!n) return std::string("--max-connections needs a positive number");
             s.http.maxConnections = static_cast<int>(*n);
             return std::string();
         }},
        {"--max-connections-per-address",
         [&](const std::string& v) {
             auto n = number(v, 1, 1'000'000);
             if (!n) return std::string("--max-connections-per-address needs a positive number");
             s.http.maxConnectionsPerAddress = static_cast<int>(*n);
             return std::string();
         }},
        {"--cert",
         [&](const std::string& v) {
             s.certFile = v;
             return std::string();
         }},
        {"--key",
         [&](const std::string& v) {
             s.keyFile = v;
             return std::string();
         }},
        {"--origin-host",
         [&](const std::string& v) {
             s.originHosts.push_back(lower(v));
             return std::string();
         }},
        {"--vouch",
         [&](const std::string& v) {
             const auto equals = v.find('=');
             if (equals == std::string::npos || equals == 0)
                 return std::string("--vouch needs HOST=COMPANY");
             s.vouched[lower(v.substr(0, equals))] = v.substr(equals + 1);
             return std::string();
         }},
        {"--provider-host",
         [&](const std::string& v) {
             s.providerHost = lower(v);
             return std::string();
         }},
        {"--public-url",
         [&](const std::string& v) {
             if (v.rfind("https://", 0) != 0)
                 return std::string("--public-url must start with https://");
             s.publicUrl = v;
             while (!s.publicUrl.empty() && s.publicUrl.back() == '/') s.publicUrl.pop_back();
             return std::string();
         }},
        {"--brand-company",
         [&](const std::string& v) {
             // Characters, not bytes: UTF-8 continuation bytes do not count.
             const auto characters =
                 std::count_if(v.begin(), v.end(), [](char c) { return (c & 0xC0) != 0x80; });
             if (characters < 1 || characters > 80)
                 return std::string("--brand-company needs 1 to 80 characters");
             s.brandCompany = v;
             s.customBrand = true;
             return std::string();
         }},
        {"--brand-accent",
         [&](const std::string& v) {
             if (!isHexColour(v))
                 return std::string("--brand-accent needs # and six hexadecimal digits");
             s.brandAccent = v;
             s.customBrand = true;
             return std::string();
         }},
        {"--brand-phone",
         [&](const std::string& v) {
             s.brandPhone = v;
             s.customBrand = true;
             return std::string();
         }},
        {"--brand-logo",
         [&](const std::string& v) {
             s.brandLogoFile = v;
             s.customBrand = true;
             return std::string();
         }},
        {"--brand-logo-version",
         [&](const std::string& v) {
             s.brandLogoVersion = v;
             return std::string();
         }},
        {"--code-minutes",
         [&](const std::string& v) {
             auto n = number(v, 1, 24 * 60);
             if (!n) return std::string("--code-minutes needs a number from 1 to 1440");
             s.session.codeLifetime = Seconds(*n * 60);
             return std::string();
         }},
        {"--poll-ms",
         [&](const std::string& v) {
             auto n = number(v, 1000, 10000);
             if (!n) return std::string("--poll-ms needs a number from 1000 to 10000");
             s.session.pollMs = static_cast<int>(*n);
             return std::string();
         }},
        {"--register-limit",
         [&](const std::string& v) {
             auto n = number(v, 1, 1000000);
             if (!n) return std::string("--register-limit needs a positive number");
             s.session.registerLimit = static_cast<int>(*n);
             return std::string();
         }},
        {"--register-window-s",
         [&](const std::string& v) {
             auto n = number(v, 1, 7 * 24 * 3600);
             if (!n) return std::string("--register-window-s needs a positive number");
             s.session.registerWindow = Seconds(*n);
             return std::string();
         }},
        {"--register-net-limit",
         [&](const std::string& v) {
             auto n = number(v, 1, 1000000);
             if (!n) return std::string("--register-net-limit needs a positive number");
             s.session.registerNetLimit = static_cast<int>(*n);
             return std::string();
         }},
        {"--max-waiting",
         [&](const std::string& v) {
             auto n = number(v, 1, 10'000'000);
             if (!n) return std::string("--max-waiting needs a positive number");
             s.session.maxWaiting = static_cast<int>(*n);
             return std::string();
         }},
        {"--console-dir",
         [&](const std::string& v) {
             s.consoleDir = v;
             return std::string();
         }},
        {"--downloads",
         [&](const std::string& v) {
             s.downloadsDir = v;
             return std::string();
         }},
        {"--viewer-gone-s",
         [&](const std::string& v) {
             auto n = number(v, 1, 24 * 3600);
             if (!n) return std::string("--viewer-gone-s needs a number from 1 to 86400");
             s.session.viewerGone = Seconds(*n);
             return std::string();
         }},
        {"--accounts",
         [&](const std::string& v) {
             s.accountsFile = v;
             return std::string();
         }},
        {"--store",
         [&](const std::string& v) {
             if (v == "memory") {
                 s.store = "memory";
                 return std::string();
             }
             s.store = "redis";
             return parseRedisUrl(v, s.redis);
         }},
        {"--redis-ca",
         [&](const std::string& v) {
             s.redis.caFile = v;
             return std::string();
         }},
        {"--redis-password-file",
         [&](const std::string& v) {
             redisPasswordFile = v;
             return std::string();
         }},
        {"--stun-url",
         [&](const std::string& v) {
             if (v.rfind("stun:", 0) != 0 && v.rfind("stuns:", 0) != 0)
                 return std::string("--stun-url must start with stun: or stuns:");
             s.session.ice.stunUrls.push_back(v);
             return std::string();
         }},
        {"--turn-url",
         [&](const std::string& v) {
             if (v.rfind("turn:", 0) != 0 && v.rfind("turns:", 0) != 0)
                 return std::string("--turn-url must start with turn: or turns:");
             s.session.ice.turnUrls.push_back(v);
             return std::string();
         }},
        {"--turn-secret-file",
         [&](const std::string& v) {
             turnSecretFile = v;
             return std::string();
         }},
        {"--turn-lifetime-s",
         [&](const std::string& v) {
             auto n = number(v, 60, 7 * 24 * 3600);
             if (!n) return std::string("--turn-lifetime-s needs a number from 60 to 604800");
             s.session.ice.turnLifetime = Seconds(*n);
             return std::string();
         }},
    };
    std::map<std::string, std::function<void()>> switches = {
        {"--help", [&] { out.help = true; }},
        {"--origin-unavailable", [&] { s.originAvailable = false; }},
        {"--unavailable", [&] { s.providerAvailable = false; }},
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const auto equals = arg.find('=');
            arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
            arg.resize(equals);
        }
        if (auto sw = switches.find(arg); sw != switches.end() && !inlineValue) {
            sw->second();
            continue;
        }
        auto flag = valued.find(arg);
        if (flag == valued.end()) {
            out.error = "unknown option " + arg;
            return out;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            out.error = arg + " needs a value";
            return out;
        }
        if (std::string problem = flag->second(value); !problem.empty()) {
            out.error = problem;
            return out;
        }
    }
    if (out.help) return out;
    if (s.certFile.empty() || s.keyFile.empty())
        out.error = "--cert and --key are required";
    else if (!s.origin() && !s.provider())
        out.error = "give --origin-host, --provider-host or both";
    else if (s.provider() && s.accountsFile.empty())
        out.error = "the provider role needs --accounts FILE";
    if (s.publicUrl.empty() && s.provider()) s.publicUrl = "https://" + s.providerHost;
    if (out.error.empty() && s.store == "redis") {
        if (!redisPasswordFile.empty()) {
            std::ifstream file(redisPasswordFile);
            if (!file || !std::getline(file, s.redis.password))
                out.error = "cannot read the Redis password file " + redisPasswordFile;
        } else if (const char* password = std::getenv("ORVELA_REDIS_PASSWORD")) {
            s.redis.password = password;
        }
    } else if (out.error.empty() && (!s.redis.caFile.empty() || !redisPasswordFile.empty())) {
        out.error = "--redis-ca and --redis-password-file need --store redis://... or rediss://...";
    }
    if (out.error.empty()) out.error = turnSecret(turnSecretFile, s.session.ice);
    return out;
}

}  // namespace ov::server
