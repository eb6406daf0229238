#include "MemoryStore.h"

#include <algorithm>

namespace ov::server {

std::string_view stateName(SessionState state) {
    switch (state) {
        case SessionState::Waiting:
            return "waiting";
        case SessionState::Asking:
            return "asking";
        case SessionState::Live:
            return "live";
        case SessionState::Declined:
            return "declined";
        case SessionState::Withdrawn:
            return "withdrawn";
        case SessionState::Ended:
            return "ended";
    }
    return "ended";
}

bool MemoryStore::insert(const SupportSession& session) {
    std::lock_guard guard(lock_);
    if (session.id.empty() || sessions_.count(session.id) > 0) return false;
    if (!session.code.empty() && codes_.count(session.code) > 0) return false;
    sessions_.emplace(session.id, session);
    if (!session.code.empty()) codes_.emplace(session.code, session.id);
    return true;
}

std::optional<SupportSession> MemoryStore::find(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

std::optional<SupportSession> MemoryStore::findByCode(const std::string& code) const {
    std::lock_guard guard(lock_);
    auto id = codes_.find(code);
    if (id == codes_.end()) return std::nullopt;
    auto found = sessions_.find(id->second);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

std::optional<SupportSession> MemoryStore::update(const std::string& id, const Change& change) {
    std::lock_guard guard(lock_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    SupportSession copy = found->second;
    if (!change(copy)) return found->second;
    copy.id = found->second.id;  // the key never moves
    if (copy.code != found->second.code) {
        // A code may only be taken over when no other session holds it.
        if (!copy.code.empty() && codes_.count(copy.code) > 0) return found->second;
        if (!found->second.code.empty()) codes_.erase(found->second.code);
        if (!copy.code.empty()) codes_.emplace(copy.code, copy.id);
    }
    copy.revision = found->second.revision + 1;
    found->second = std::move(copy);
    return found->second;
}

std::vector<SupportSession> MemoryStore::unclaimed() const {
    std::lock_guard guard(lock_);
    std::vector<SupportSession> out;
    for (const auto& [id, session] : sessions_)
        if (session.engineerId.empty() && session.state != SessionState::Ended)
            out.push_back(session);
    return out;
}

std::size_t MemoryStore::unclaimedCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) {
            return entry.second.engineerId.empty() && entry.second.state != SessionState::Ended;
        }));
}

void MemoryStore::putSignIn(const EngineerSignIn& signIn) {
    std::lock_guard guard(lock_);
    signIns_[signIn.id] = signIn;
}

std::optional<EngineerSignIn> MemoryStore::findSignIn(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto found = signIns_.find(id);
    if (found == signIns_.end()) return std::nullopt;
    return found->second;
}

void MemoryStore::removeSignIn(const std::string& id) {
    std::lock_guard guard(lock_);
    signIns_.erase(id);
}

void MemoryStore::trim(std::deque<Time>& times, Time now, Seconds window) {
    while (!times.empty() && times.front() <= now - window) times.pop_front();
}

bool MemoryStore::tryHitAll(const std::vector<HitLimit>& limits, Time now, Seconds window) {
    std::lock_guard guard(lock_);
    for (const auto& [key, limit] : limits) {
        auto& times = hits_[key];
        trim(times, now, window);
        if (static_cast<int>(times.size()) >= limit) return false;
    }
    for (const auto& hit : limits) hits_[hit.key].push_back(now);
    return true;
}

int MemoryStore::hits(const std::string& key, Time now, Seconds window) {
    std::lock_guard guard(lock_);
    auto found = hits_.find(key);
    if (found == hits_.end()) return 0;
    trim(found->second, now, window);
    return static_cast<int>(found->second.size());
}

void MemoryStore::purge(Time now, Seconds window) {
    std::lock_guard guard(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.forgetAt <= now) {
            if (!it->second.code.empty()) codes_.erase(it->second.code);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(signIns_, [now](const auto& entry) { return entry.second.expires <= now; });
    for (auto it = hits_.begin(); it != hits_.end();) {
        trim(it->second, now, window);
        it = it->second.empty() ? hits_.erase(it) : std::next(it);
    }
}

std::vector<SupportSession> MemoryStore::claimedBy(const std::string& engineerId) const {
    std::lock_guard guard(lock_);
    std::vector<SupportSession> out;
    if (engineerId.empty()) return out;
    for (const auto& [id, session] : sessions_)
        if (session.engineerId == engineerId) out.push_back(session);
    return out;
}

}  // namespace ov::server
