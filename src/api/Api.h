#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/HttpTransport.h"
#include "api/Json.h"

namespace ov {

// Client of the provider's support server: every exchange is a blocking HTTPS
// POST reduced to a status and an optional JSON object. Nothing is thrown or
// retried here; callers decide what a failure means.
// Each calling thread keeps its own connection to the server alive between
// calls. A request given a stop token is abandoned promptly once stop is
// requested, and then returns status 0.
// Thread: immutable; post() and postRaw() may run on any thread concurrently.
class Api {
  public:
    struct Result {
        int status = 0;                           // 0 when nothing arrived in time
        std::optional<JsonObject> data;           // the body, only when it is a JSON object
        HttpFailure failure = HttpFailure::none;  // why nothing usable arrived; for tests and logs
        // Status 200 with an object whose "ok" is the boolean true.
        bool ok() const;
    };

    // Replies of this size or more are not read.
    static constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

    explicit Api(std::string server);

    const std::string& server() const { return server_; }

    Result post(const std::string& path, const JsonObject& body = JsonObject::object(),
                const std::string& secret = "", double timeout = 20,
                std::stop_token stop = {}) const;
    // As post(), but never sent twice: on a connection of its own, which the
    // transport never resends on. For requests that change the session's state
    // (registration, a decision, an end), where a second copy would make a
    // second code or decision.
    Result postOnce(const std::string& path, const JsonObject& body = JsonObject::object(),
                    const std::string& secret = "", double timeout = 20,
                    std::stop_token stop = {}) const;
    Result postRaw(const std::string& path, std::string body,
                   const std::string& contentType = "application/octet-stream",
                   const std::string& secret = "", double timeout = 20,
                   std::stop_token stop = {}) const;

    // The request headers, in the order they are sent.
    static std::vector<std::pair<std::string, std::string>> headersFor(
        const std::string& contentType, const std::string& secret);

  private:
    enum class Connection { kept, fresh };
    Result send(const std::string& path, std::string body, const std::string& contentType,
                const std::string& secret, double timeout, std::stop_token stop,
                Connection connection = Connection::kept) const;
    static std::string jsonText(const JsonObject& body);

    const std::string server_;
};

}  // namespace ov
