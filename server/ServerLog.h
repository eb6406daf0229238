#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ov::server {

enum class LogFormat { text, json };

// One named value of a log event. Text, unless number is set.
struct LogField {
    std::string name;
    std::string value;
    bool number = false;
};

// The server's log: one line per event, as text (the line the caller
// wrote, already escaped) or as a JSON object with time, level, event and
// the fields (JSON escapes control characters; bytes that are not UTF-8
// become U+FFFD). Callers put no secret, code, header or body in either.
// Thread: write() from any thread; one lock keeps lines whole.
class ServerLog {
  public:
    // out may be null: nothing is written.
    ServerLog(std::ostream* out, LogFormat format);

    void write(std::string_view level, std::string_view event, const std::string& text,
               const std::vector<LogField>& fields);
    // A message of the server itself ("orvela-server: ..." in text).
    void message(std::string_view level, const std::string& text);

    LogFormat format() const { return format_; }

  private:
    std::ostream* out_;
    LogFormat format_;
    std::mutex lock_;
};

// The UTC time of now with milliseconds, as in 2026-12-17T05:30:00.123Z.
std::string logTimeNow();

}  // namespace ov::server
