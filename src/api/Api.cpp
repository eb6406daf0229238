#include "api/Api.h"

#include <chrono>

#include "api/App.h"
#include "api/HttpTransport.h"

namespace ov {

bool Api::Result::ok() const {
    if (status != 200 || !data) return false;
    auto it = data->find("ok");
    return it != data->end() && it->is_boolean() && it->get<bool>();
}

Api::Api(std::string server) : server_(std::move(server)) {}

std::vector<std::pair<std::string, std::string>> Api::headersFor(const std::string& contentType,
                                                                 const std::string& secret) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", contentType},
        {"Accept", "application/json"},
        {"User-Agent", App::kUserAgent},
    };
    if (!secret.empty()) headers.emplace_back("Authorization", "Bearer " + secret);
    return headers;
}

std::string Api::jsonText(const JsonObject& body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";  // e.g. invalid UTF-8 in a string: send an empty object rather than fail
    }
}

Api::Result Api::post(const std::string& path, const JsonObject& body, const std::string& secret,
                      double timeout, std::stop_token stop) const {
    return send(path, jsonText(body), "application/json", secret, timeout, std::move(stop));
}

Api::Result Api::postOnce(const std::string& path, const JsonObject& body,
                          const std::string& secret, double timeout, std::stop_token stop) const {
    return send(path, jsonText(body), "application/json", secret, timeout, std::move(stop),
                Connection::fresh);
}

Api::Result Api::postRaw(const std::string& path, std::string body, const std::string& contentType,
                         const std::string& secret, double timeout, std::stop_token stop) const {
    return send(path, std::move(body), contentType, secret, timeout, std::move(stop));
}

Api::Result Api::send(const std::string& path, std::string body, const std::string& contentType,
                      const std::string& secret, double timeout, std::stop_token stop,
                      Connection connection) const {
    if (server_.rfind("https://", 0) != 0) return {0, std::nullopt, HttpFailure::refusedUrl};
    HttpRequest request;
    request.method = "POST";
    request.url = server_ + path;
    request.headers = headersFor(contentType, secret);
    request.body = std::move(body);
    const auto timeoutMs = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    request.timeout = timeoutMs;
    request.waitLimit = timeoutMs + std::chrono::seconds(3);
    request.maxBodyBytes = kBodyLimit - 1;
    request.freshConnection = connection == Connection::fresh;

    HttpReply reply = HttpTransport::shared().perform(request, std::move(stop));
    Result result;
    result.status = reply.status;
    result.failure = reply.failure;
    if (reply.body) result.data = Json::parseObject(*reply.body);
    return result;
}

}  // namespace ov
