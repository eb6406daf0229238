#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "Clock.h"
#include "MediaRelay.h"
#include "ServerLog.h"
#include "SessionStore.h"

namespace ov::server {

// The engineers' actions: each one a line of the server's log (time,
// engineer, session, action; never typed text, clipboard text or screen
// content) and an entry the engineer sees in their own console. Input is
// counted per engineer, session and minute of the clock: one line per
// minute with input, written once that minute is over (or on flush).
// Thread: every method may be called from any thread. One lock guards the
// input counts; it is never held while writing a line or asking the relay.
class AuditLog {
  public:
    // One line: its text form and its fields (time, engineer, session, action).
    using Writer =
        std::function<void(const std::string& text, const std::vector<LogField>& fields)>;
    // Runs a task once after a delay (the HTTP engine's timers).
    using After = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    // relay must outlive the log; so must whatever after's tasks run on.
    AuditLog(const Clock& clock, Writer write, MediaRelay& relay, After after);
    // Writes the minutes still counting.
    ~AuditLog();

    void record(const EngineerSignIn& engineer, const std::string& sessionId,
                const std::string& action);
    void countInput(const EngineerSignIn& engineer, const std::string& sessionId, long long events);
    // Writes the session's counted input now (control off, view end, end).
    void flushInput(const EngineerSignIn& engineer, const std::string& sessionId);
    // The engineer's own entries, newest first; none when they cannot be read.
    std::optional<nlohmann::json> entries(const EngineerSignIn& engineer);

  private:
    using Key =
        std::tuple<std::string, std::string, std::string>;  // engineer name, sign-in id, session
    struct Minute {
        Time start{};
        long long events = 0;
    };

    void write(const std::string& engineer, const std::string& sessionId, const std::string& action,
               Time at);
    void writeInput(const Key& key, const Minute& minute);
    // Writes key's count if its minute is still the one that began at start.
    void closeMinute(const Key& key, Time start);

    const Clock& clock_;
    Writer write_;
    MediaRelay& relay_;
    After after_;

    std::mutex lock_;
    std::map<Key, Minute> minutes_;  // guarded by lock_
};

}  // namespace ov::server
