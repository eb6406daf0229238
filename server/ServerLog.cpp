#include "ServerLog.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

namespace ov::server {

ServerLog::ServerLog(std::ostream* out, LogFormat format) : out_(out), format_(format) {}

std::string logTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

void ServerLog::write(std::string_view level, std::string_view event, const std::string& text,
                      const std::vector<LogField>& fields) {
    if (!out_) return;
    std::string line;
    if (format_ == LogFormat::text) {
        line = text;
    } else {
        nlohmann::ordered_json object = {
            {"time", logTimeNow()}, {"level", level}, {"event", event}};
        for (const auto& field : fields) {
            if (field.number)
                object[field.name] = std::stoll(field.value);
            else
                object[field.name] = field.value;
        }
        line = object.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
    line += "\n";
    std::lock_guard guard(lock_);
    *out_ << line;
    out_->flush();
}

void ServerLog::message(std::string_view level, const std::string& text) {
    write(level, "message", "orvela-server: " + text, {{"message", text}});
}

}  // namespace ov::server
