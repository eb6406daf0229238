#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ov::server {

class HttpEngine;

// Polls held per session until what they wait for comes, so that it
// reaches the poller at once rather than at its next poll: an agent's poll
// while its session is live (the engineer's offer, control, the end), and the
// viewer's poll for the agent's WebRTC answer. One poll per session: a newer
// one answers the older at once. Holds are this node's own; a change made
// through another node reaches the poller when the hold runs out, as it
// would at the poller's usual pace.
// Thread: any. Outlives the engine's timers (destroy the engine first).
class HeldPolls {
  public:
    // Works out the poll's reply and sends it; runs once.
    using Answer = std::function<void()>;
    static constexpr std::chrono::milliseconds kLongest{5000};

    explicit HeldPolls(HttpEngine& engine) : engine_(engine) {}
    HeldPolls(const HeldPolls&) = delete;
    HeldPolls& operator=(const HeldPolls&) = delete;

    // Holds answer until wake(sessionId), release() or limit (at most kLongest).
    void hold(const std::string& sessionId, std::chrono::milliseconds limit, Answer answer);
    // Answers the session's held poll soon, on a serving thread of its own,
    // when there is one.
    void wake(const std::string& sessionId);
    // Answers every held poll now, and each later one at once: the node drains.
    void release();
    std::size_t held() const;

  private:
    struct Held {
        std::uint64_t id = 0;
        Answer answer;
    };
    // The session's held answer, if it is still the one numbered id (0: any).
    Answer take(const std::string& sessionId, std::uint64_t id);

    HttpEngine& engine_;
    mutable std::mutex lock_;
    std::map<std::string, Held> held_;  // by session id; guarded by lock_
    std::uint64_t next_ = 1;            // guarded by lock_
    bool releasing_ = false;            // guarded by lock_
};

}  // namespace ov::server
