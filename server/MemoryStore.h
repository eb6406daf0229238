#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "SessionStore.h"

namespace ov::server {

// The embedded store: everything in this process's memory, behind one mutex.
// Lost on restart, which costs the people waiting a new code and nothing more.
class MemoryStore final : public SessionStore {
  public:
    bool insert(const SupportSession& session) override;
    std::optional<SupportSession> find(const std::string& id) const override;
    std::optional<SupportSession> findByCode(const std::string& code) const override;
    std::optional<SupportSession> update(const std::string& id, const Change& change) override;
    std::vector<SupportSession> unclaimed() const override;
    std::size_t unclaimedCount() const override;

    void putSignIn(const EngineerSignIn& signIn) override;
    std::optional<EngineerSignIn> findSignIn(const std::string& id) const override;
    void removeSignIn(const std::string& id) override;

    bool tryHitAll(const std::vector<HitLimit>& limits, Time now, Seconds window) override;
    int hits(const std::string& key, Time now, Seconds window) override;

    void purge(Time now, Seconds window) override;
    std::vector<SupportSession> claimedBy(const std::string& engineerId) const override;

  private:
    static void trim(std::deque<Time>& times, Time now, Seconds window);

    mutable std::mutex lock_;
    std::unordered_map<std::string, SupportSession> sessions_;  // by id
    std::unordered_map<std::string, std::string> codes_;        // code -> session id
    std::unordered_map<std::string, EngineerSignIn> signIns_;   // by id
    std::unordered_map<std::string, std::deque<Time>> hits_;    // by key, oldest first
};

}  // namespace ov::server
