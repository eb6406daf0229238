#include "AuditLog.h"

#include <ctime>

#include "SupportServer.h"

namespace ov::server {
namespace {

using nlohmann::json;

constexpr auto kMinute = std::chrono::minutes(1);

std::string isoTime(Time at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Time minuteOf(Time at) { return std::chrono::floor<std::chrono::minutes>(at); }

}  // namespace

AuditLog::AuditLog(const Clock& clock, Writer write, MediaRelay& relay, After after)
    : clock_(clock), write_(std::move(write)), relay_(relay), after_(std::move(after)) {}

AuditLog::~AuditLog() {
    std::map<Key, Minute> open;
    {
        std::lock_guard guard(lock_);
        open.swap(minutes_);
    }
    for (const auto& [key, minute] : open) writeInput(key, minute);
}

void AuditLog::write(const std::string& engineer, const std::string& sessionId,
                     const std::string& action, Time at) {
    if (write_)
        write_("audit " + isoTime(at) + " engineer=\"" + escapedForLog(engineer) +
                   "\" session=" + escapedForLog(sessionId) + " action=" + action,
               {{"at", isoTime(at)},
                {"engineer", engineer},
                {"session", sessionId},
                {"action", action}});
    // The console's copy is a convenience: the log line above is the record.
    relay_.addAudit(engineer, {{"at", isoTime(at)}, {"session", sessionId}, {"action", action}},
                    clock_.now());
}

void AuditLog::record(const EngineerSignIn& engineer, const std::string& sessionId,
                      const std::string& action) {
    write(engineer.name, sessionId, action, clock_.now());
}

void AuditLog::writeInput(const Key& key, const Minute& minute) {
    write(std::get<0>(key), std::get<2>(key), "input events=" + std::to_string(minute.events),
          minute.start);
}

void AuditLog::countInput(const EngineerSignIn& engineer, const std::string& sessionId,
                          long long events) {
    if (events <= 0) return;
    const Time now = clock_.now();
    const Time start = minuteOf(now);
    const Key key{engineer.name, engineer.id, sessionId};
    std::optional<Minute> over;
    bool opened = false;
    {
        std::lock_guard guard(lock_);
        auto found = minutes_.find(key);
        if (found != minutes_.end() && found->second.start != start) {
            over = found->second;
            minutes_.erase(found);
            found = minutes_.end();
        }
        if (found == minutes_.end()) {
            found = minutes_.emplace(key, Minute{start, 0}).first;
            opened = true;
        }
        found->second.events += events;
    }
    if (over) writeInput(key, *over);
    if (opened && after_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + kMinute - now);
        after_(left, [this, key, start] { closeMinute(key, start); });
    }
}

void AuditLog::closeMinute(const Key& key, Time start) {
    std::optional<Minute> over;
    {
        std::lock_guard guard(lock_);
        auto found = minutes_.find(key);
        if (found == minutes_.end() || found->second.start != start) return;
        over = found->second;
        minutes_.erase(found);
    }
    writeInput(key, *over);
}

void AuditLog::flushInput(const EngineerSignIn& engineer, const std::string& sessionId) {
    std::optional<Minute> open;
    {
        std::lock_guard guard(lock_);
        auto found = minutes_.find(Key{engineer.name, engineer.id, sessionId});
        if (found == minutes_.end()) return;
        open = found->second;
        minutes_.erase(found);
    }
    writeInput(Key{engineer.name, engineer.id, sessionId}, *open);
}

std::optional<json> AuditLog::entries(const EngineerSignIn& engineer) {
    return relay_.audit(engineer.name, clock_.now());
}

}  // namespace ov::server
