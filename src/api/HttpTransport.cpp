#include "api/HttpTransport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace ov {
namespace {

// Extra CAs are parsed once per file and kept for the life of the process.
class ExtraAuthorities {
public:
    static ExtraAuthorities& instance() {
        // Never destroyed: the certificates stay in use until the process exits.
        static ExtraAuthorities* authorities = new ExtraAuthorities();
        return *authorities;
    }

    const std::vector<X509*>& load(const std::string& path) {
        std::lock_guard guard(lock_);
        auto found = byFile_.find(path);
        if (found != byFile_.end()) return found->second;
        std::vector<X509*>& certificates = byFile_[path];
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
                certificates.push_back(certificate);
            std::fclose(file);
        }
        ERR_clear_error();  // the read loop ends on an "no start line" error
        return certificates;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::vector<X509*>> byFile_;
};

CURLcode addExtraAuthorities(CURL*, void* sslContext, void* userData) {
    const auto* certificates = static_cast<const std::vector<X509*>*>(userData);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (X509* certificate : *certificates) X509_STORE_add_cert(store, certificate);
    ERR_clear_error();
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

// The process-wide curl share: connections, DNS answers and TLS sessions.
struct HttpTransport::Shared {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle = curl_share_init();
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[data].unlock();
    }
};

HttpTransport& HttpTransport::shared() {
    // Never destroyed: requests may still be finishing on other threads at exit.
    static HttpTransport* transport = new HttpTransport();
    return *transport;
}

HttpTransport::HttpTransport()
    : shared_(new Shared()), settings_(TransportSettings::fromEnvironment()) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setSettings(TransportSettings settings) {
    std::lock_guard guard(settingsLock_);
    settings_ = std::move(settings);
}

TransportSettings HttpTransport::settings() const {
    std::lock_guard guard(settingsLock_);
    return settings_;
}

HttpReply HttpTransport::perform(const HttpRequest& request) {
    if (!isHttpsUrl(request.url)) return {};
    const TransportSettings current = settings();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return {};
    CURL* curl = easy.get();

    std::vector<std::string> headerLines;
    for (const auto& [name, value] : request.headers) headerLines.push_back(name + ": " + value);
    headerLines.push_back("Expect:");  // no 100-continue round trip for larger bodies
    const Slist headers = makeSlist(headerLines);
    const Slist connectTo = makeSlist(current.connectTo);
    BodySink sink;
    sink.limit = request.maxBodyBytes;

    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->handle);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.waitLimit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // The request's own time-out counts idle time, like a stalled reply.
    const long idleSeconds = std::max<long>(1, (request.timeout.count() + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
    if (!current.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &addExtraAuthorities);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA,
                         &ExtraAuthorities::instance().load(current.caFile));
    }
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    HttpReply reply;
    if (code == CURLE_OK) {
        reply.status = static_cast<int>(status);
        if (!sink.data.empty()) reply.body = std::move(sink.data);
    } else if (code == CURLE_WRITE_ERROR && sink.overflowed) {
        reply.status = static_cast<int>(status);  // answered, but too long to keep
    }
    return reply;
}

}  // namespace ov
