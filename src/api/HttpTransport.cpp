#include "api/HttpTransport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/Log.h"

namespace ov {
namespace {

// The trust store for one extra-CA setting: the system's authorities (OpenSSL's
// default file and folder, which SSL_CERT_FILE and SSL_CERT_DIR can move) plus
// the extra file. Building it parses the whole system bundle, so it is built
// once per setting and kept for the life of the process; every TLS context
// then takes a reference to it instead of loading the bundle again.
X509_STORE* trustStoreFor(const std::string& caFile) {
    static std::mutex lock;
    static auto* byFile =
        new std::map<std::string, X509_STORE*>();  // never freed: stores stay in use
    std::lock_guard guard(lock);
    X509_STORE*& store = (*byFile)[caFile];
    if (store) return store;
    store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    if (!caFile.empty()) {
        if (FILE* file = std::fopen(caFile.c_str(), "r")) {
            while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
            std::fclose(file);
        }
    }
    ERR_clear_error();  // the read loop ends on a "no start line" error
    return store;
}

CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct BodySink {
    std::string data;
    std::size_t limit = 0;
    bool overflowed = false;
};

size_t collectBody(char* bytes, size_t size, size_t count, void* userData) {
    auto* sink = static_cast<BodySink*>(userData);
    const size_t length = size * count;
    if (sink->data.size() + length > sink->limit) {
        // Stop reading: an oversized body is never buffered past the limit.
        sink->overflowed = true;
        return 0;
    }
    sink->data.append(bytes, length);
    return length;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist makeSlist(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
    return Slist(list);
}

}  // namespace

bool isHttpsUrl(std::string_view text) {
    if (text.substr(0, 8) != "https://") return false;
    CURLU* url = curl_url();
    const std::string copy(text);
    const bool parsed = curl_url_set(url, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(url);
    return parsed;
}

TransportSettings TransportSettings::fromEnvironment() {
    TransportSettings settings;
    if (const char* caFile = std::getenv("ORVELA_CA_FILE")) settings.caFile = caFile;
    if (const char* connectTo = std::getenv("ORVELA_CONNECT_TO"))
        settings.connectTo = parseConnectTo(connectTo);
    return settings;
}

std::vector<std::string> TransportSettings::parseConnectTo(std::string_view commaSeparated) {
    std::vector<std::string> entries;
    while (!commaSeparated.empty()) {
        const auto comma = commaSeparated.find(',');
        std::string_view entry = commaSeparated.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (!entry.empty()) entries.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        commaSeparated.remove_prefix(comma + 1);
    }
    return entries;
}

// What every sending thread shares for one generation of settings: DNS
// answers and TLS sessions (a session resumed under other settings would skip
// the new trust store's check, so a settings change starts a new share).
struct HttpTransport::Shared {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    X509_STORE* trustStore = nullptr;
    Slist connectTo;

    explicit Shared(const TransportSettings& settings)
        : trustStore(trustStoreFor(settings.caFile)), connectTo(makeSlist(settings.connectTo)) {
        handle = curl_share_init();
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() { curl_share_cleanup(handle); }  // after every sender using it is gone

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[data].unlock();
    }
};

// One sending thread's handle and its connection cache, which keeps the
// connection to the server alive between that thread's requests. The multi
// handle lets a stop request wake a transfer that is waiting on the network.
struct HttpTransport::Sender {
    std::shared_ptr<Shared> shared;
    std::uint64_t generation = 0;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    Sender(std::shared_ptr<Shared> use, std::uint64_t forGeneration)
        : shared(std::move(use)),
          generation(forGeneration),
          multi(curl_multi_init()),
          easy(curl_easy_init()) {}
    ~Sender() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
};

const char* describe(HttpFailure failure) {
    switch (failure) {
        case HttpFailure::none:
            return "none";
        case HttpFailure::refusedUrl:
            return "refused URL";
        case HttpFailure::connect:
            return "connect";
        case HttpFailure::tls:
            return "TLS";
        case HttpFailure::timeout:
            return "time-out";
        case HttpFailure::tooLarge:
            return "too large";
        case HttpFailure::abandoned:
            return "abandoned";
        case HttpFailure::other:
            return "other";
    }
    return "other";
}

namespace {

HttpFailure failureOf(CURLcode code, bool overflowed) {
    switch (code) {
        case CURLE_OK:
            return HttpFailure::none;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpFailure::tls;
        case CURLE_WRITE_ERROR:
            return overflowed ? HttpFailure::tooLarge : HttpFailure::other;
        default:
            return HttpFailure::other;
    }
}

// The URL without its query or fragment, which may carry identifiers.
std::string_view withoutQuery(std::string_view url) {
    return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

HttpTransport& HttpTransport::shared() {
    // Never destroyed: requests may still be finishing on other threads at exit.
    static HttpTransport* transport = new HttpTransport();
    return *transport;
}

HttpTransport::HttpTransport() : settings_(TransportSettings::fromEnvironment()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    shared_ = std::make_shared<Shared>(settings_);
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setSettings(TransportSettings settings) {
    auto fresh = std::make_shared<Shared>(settings);
    std::lock_guard guard(settingsLock_);
    settings_ = std::move(settings);
    shared_ = std::move(fresh);
    ++generation_;
}

TransportSettings HttpTransport::settings() const {
    std::lock_guard guard(settingsLock_);
    return settings_;
}

std::shared_ptr<HttpTransport::Shared> HttpTransport::currentShared(
    std::uint64_t* generation) const {
    std::lock_guard guard(settingsLock_);
    *generation = generation_;
    return shared_;
}

HttpReply HttpTransport::perform(const HttpRequest& request, std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    HttpReply reply = [&] {
        if (!isHttpsUrl(request.url)) return HttpReply{0, std::nullopt, HttpFailure::refusedUrl};
        if (stop.stop_requested()) return HttpReply{0, std::nullopt, HttpFailure::abandoned};
        return transfer(request, stop);
    }();
    if (log::enabled()) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        const std::string url(withoutQuery(request.url));
        log::debug("http", "%s %s -> %d (%s) %lld ms", request.method.c_str(), url.c_str(),
                   reply.status, describe(reply.failure), static_cast<long long>(took.count()));
    }
    return reply;
}

HttpReply HttpTransport::transfer(const HttpRequest& request, std::stop_token stop) {
    // Each thread keeps its handle, and with it its open connection, between calls.
    thread_local std::unique_ptr<Sender> sender;
    std::uint64_t generation = 0;
    std::shared_ptr<Shared> shared = currentShared(&generation);
    if (!sender || sender->generation != generation) {
        sender.reset();
        sender = std::make_unique<Sender>(std::move(shared), generation);
    }
    if (!sender->multi || !sender->easy) {
        sender.reset();
        return {0, std::nullopt, HttpFailure::other};
    }
    CURL* curl = sender->easy;
    curl_easy_reset(curl);  // keeps the connection, drops the previous request's options

    std::vector<std::string> headerLines;
    for (const auto& [name, value] : request.headers) headerLines.push_back(name + ": " + value);
    headerLines.push_back("Expect:");  // no 100-continue round trip for larger bodies
    const Slist headers = makeSlist(headerLines);
    BodySink sink;
    sink.limit = request.maxBodyBytes;

    curl_easy_setopt(curl, CURLOPT_SHARE, sender->shared->handle);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl would otherwise parse the system bundle for every new connection;
    // the context callback hands it the store built once instead.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, sender->shared->trustStore);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.waitLimit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (sender->shared->connectTo)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, sender->shared->connectTo.get());
    if (request.freshConnection) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }

    CURLM* multi = sender->multi;
    curl_multi_add_handle(multi, curl);
    const std::stop_callback wakeOnStop(stop, [multi] { curl_multi_wakeup(multi); });

    // Idle means no byte moved: the request's time-out restarts with each one.
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastProgress = Clock::now();
    curl_off_t lastMoved = 0;
    std::optional<CURLcode> finished;
    HttpFailure failure = HttpFailure::none;
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                finished = message->data.result;
        if (finished) break;
        if (stop.stop_requested()) {
            failure = HttpFailure::abandoned;
            break;
        }
        curl_off_t up = 0, down = 0;
        long headerBytes = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headerBytes);
        const curl_off_t moved = up + down + headerBytes;
        const auto now = Clock::now();
        if (moved != lastMoved) {
            lastMoved = moved;
            lastProgress = now;
        }
        const auto idleLeft = request.timeout - (now - lastProgress);
        if (idleLeft <= Clock::duration::zero()) {
            failure = HttpFailure::timeout;
            break;
        }
        const auto waitMs = std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(idleLeft).count(), 1, 1000);
        int ready = 0;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), &ready);
        // Bytes on the socket are progress too: the counters above move only
        // once a whole header line is in, so a reply trickling in would
        // otherwise be dropped as idle while it still arrives.
        if (ready > 0) lastProgress = Clock::now();
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection; a finished one stays open for reuse.
    curl_multi_remove_handle(multi, curl);

    HttpReply reply;
    if (!finished) {
        reply.failure = failure;
    } else if (*finished == CURLE_OK) {
        reply.status = static_cast<int>(status);
        if (!sink.data.empty()) reply.body = std::move(sink.data);
    } else {
        reply.failure = failureOf(*finished, sink.overflowed);
        // Answered, but too long to keep: the status stands.
        if (reply.failure == HttpFailure::tooLarge) reply.status = static_cast<int>(status);
    }
    return reply;
}

}  // namespace ov
