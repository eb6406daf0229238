#include "MediaRelay.h"

namespace ov::server {

MemoryMediaRelay::MemoryMediaRelay(MediaLimits limits) : limits_(limits) {}

void MemoryMediaRelay::setWake(Wake wake) { wake_ = std::move(wake); }

MemoryMediaRelay::Stream& MemoryMediaRelay::touch(const std::string& sessionId, Time now) {
    std::erase_if(streams_,
                  [&](const auto& item) { return now - item.second.lastUse > limits_.forgetIdle; });
    Stream& stream = streams_[sessionId];
    stream.lastUse = now;
    return stream;
}

std::optional<AgentAsks> MemoryMediaRelay::agentFrame(const std::string& sessionId,
                                                      const PostedBundle& bundle, Time now) {
    AgentAsks asks;
    bool kept = false;
    {
        std::lock_guard guard(lock_);
        Stream& stream = touch(sessionId, now);
        if (bundle.whole) {
            stream.kept.clear();
            stream.keptBytes = 0;
            stream.w = bundle.w;
            stream.h = bundle.h;
        }
        // The same tiles again (the agent's keep-alive while nothing changes)
        // would change no viewer's picture: kept once, they cannot fill the caps.
        const bool repeated =
            !bundle.whole && !stream.kept.empty() && *stream.kept.back().bytes == bundle.bytes;
        // Tiles only draw on top of the picture they were cut from: without
        // it (or past the cap) they are dropped and a whole frame asked for.
        const bool fits = stream.keptBytes + bundle.bytes.size() <= limits_.maxKeptBytes &&
                          stream.kept.size() < limits_.maxKeptBundles;
        if (!repeated && !stream.kept.empty() && !bundle.whole &&
            (!fits || bundle.w != stream.w || bundle.h != stream.h)) {
            stream.kept.clear();
            stream.keptBytes = 0;
        }
        kept = !repeated && (bundle.whole || !stream.kept.empty());
        if (kept) {
            stream.kept.push_back({nextSeq_++, std::make_shared<const std::string>(bundle.bytes)});
            stream.keptBytes += bundle.bytes.size();
        } else if (!repeated) {
            stream.wantFull = true;
        }
        asks.full = stream.wantFull;
        stream.wantFull = false;
        asks.wantWidth = stream.wantWidth;
        asks.wantPerf = now < stream.perfWantedUntil;
        asks.control = stream.control;
        if (stream.control) {
            asks.input = freshItems(stream.input, now, limits_.inputMaxAge);
            asks.kills = freshItems(stream.kills, now, limits_.killMaxAge);
            stream.input.clear();
            stream.kills.clear();
        }
    }
    if (kept && wake_) wake_(sessionId, false);
    return asks;
}

bool MemoryMediaRelay::endMedia(const std::string& sessionId) {
    {
        std::lock_guard guard(lock_);
        streams_.erase(sessionId);
    }
    if (wake_) wake_(sessionId, true);
    return true;
}

bool MemoryMediaRelay::agentPerf(const std::string& sessionId, const nlohmann::json& entry,
                                 Time now) {
    std::lock_guard guard(lock_);
    Stream& stream = touch(sessionId, now);
    stream.perfHistory.push_back(entry);
    while (stream.perfHistory.size() > limits_.perfHistory) stream.perfHistory.pop_front();
    return true;
}

ViewerLook MemoryMediaRelay::look(const std::string& sessionId, std::uint64_t after, int width,
                                  bool askFull, Time now) {
    std::lock_guard guard(lock_);
    Stream& stream = touch(sessionId, now);
    if (width > 0) stream.wantWidth = width;
    if (askFull) stream.wantFull = true;
    ViewerLook out;
    if (stream.kept.empty()) return out;
    const std::uint64_t first = stream.kept.front().seq, last = stream.kept.back().seq;
    if (after < first || after > last)
        out.bundle = stream.kept.front();  // joining, or its picture is gone: whole frame first
    else if (after != last)
        out.bundle = stream.kept[after - first + 1];
    return out;
}

bool MemoryMediaRelay::setControl(const std::string& sessionId, bool on, Time now) {
    std::lock_guard guard(lock_);
    Stream& stream = touch(sessionId, now);
    stream.control = on;
    if (!on) {
        stream.input.clear();  // nothing queued is applied once control is off
        stream.kills.clear();
    }
    return true;
}

QueueOutcome MemoryMediaRelay::queueInput(const std::string& sessionId,
                                          const std::vector<nlohmann::json>& events, Time now) {
    std::lock_guard guard(lock_);
    Stream& stream = touch(sessionId, now);
    if (!stream.control) return QueueOutcome::NoControl;
    if (stream.input.size() + events.size() > limits_.maxQueuedInput) return QueueOutcome::Full;
    for (const auto& event : events) stream.input.push_back({now, event});
    return QueueOutcome::Queued;
}

QueueOutcome MemoryMediaRelay::queueKill(const std::string& sessionId, int pid, Time now) {
    std::lock_guard guard(lock_);
    Stream& stream = touch(sessionId, now);
    if (!stream.control) return QueueOutcome::NoControl;
    if (stream.kills.size() >= limits_.maxQueuedKills) return QueueOutcome::Full;
    stream.kills.push_back({now, pid});
    return QueueOutcome::Queued;
}

PerfView MemoryMediaRelay::perf(const std::string& sessionId, Time wantedUntil, Time now) {
    std::lock_guard guard(lock_);
    Stream& stream = touch(sessionId, now);
    stream.perfWantedUntil = wantedUntil;
    PerfView view;
    for (const auto& entry : stream.perfHistory) view.history.push_back(entry);
    if (!stream.perfHistory.empty()) view.latest = stream.perfHistory.back();
    return view;
}

MediaState MemoryMediaRelay::state(const std::string& sessionId) {
    std::lock_guard guard(lock_);
    auto stream = streams_.find(sessionId);
    MediaState out;
    out.control = stream != streams_.end() && stream->second.control;
    out.picture = stream != streams_.end() && !stream->second.kept.empty();
    return out;
}

bool MemoryMediaRelay::addAudit(const std::string& engineer, const nlohmann::json& entry,
                                Time now) {
    std::lock_guard guard(lock_);
    std::erase_if(audits_, [&](const auto& item) {
        return now - item.second.last > limits_.auditForgetIdle;
    });
    Trail& trail = audits_[engineer];
    trail.entries.push_front(entry);
    if (trail.entries.size() > limits_.auditKept) trail.entries.pop_back();
    trail.last = now;
    return true;
}

std::optional<nlohmann::json> MemoryMediaRelay::audit(const std::string& engineer, Time now) {
    std::lock_guard guard(lock_);
    nlohmann::json entries = nlohmann::json::array();
    auto trail = audits_.find(engineer);
    if (trail != audits_.end() && now - trail->second.last <= limits_.auditForgetIdle)
        for (const auto& entry : trail->second.entries) entries.push_back(entry);
    return entries;
}

}  // namespace ov::server
