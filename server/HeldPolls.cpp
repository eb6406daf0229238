#include "HeldPolls.h"

#include <algorithm>
#include <utility>

#include "HttpEngine.h"

namespace ov::server {

void HeldPolls::hold(const std::string& sessionId, std::chrono::milliseconds limit, Answer answer) {
    Answer older;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (!releasing_) {
            id = next_++;
            Held& slot = held_[sessionId];
            older = std::move(slot.answer);
            slot = {id, std::move(answer)};
        }
    }
    if (older) older();
    if (id == 0) return answer();  // draining: nothing is held
    engine_.after(std::min(limit, kLongest), [this, sessionId, id] {
        if (Answer due = take(sessionId, id)) due();
    });
}

void HeldPolls::wake(const std::string& sessionId) {
    // Not on the caller's thread: the answer reads the store, and the caller
    // is another request whose own answer should not wait for it.
    if (Answer due = take(sessionId, 0))
        engine_.after(std::chrono::milliseconds(0), std::move(due));
}

void HeldPolls::release() {
    std::map<std::string, Held> all;
    {
        std::lock_guard guard(lock_);
        releasing_ = true;
        all.swap(held_);
    }
    for (auto& [session, held] : all) held.answer();
}

std::size_t HeldPolls::held() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

HeldPolls::Answer HeldPolls::take(const std::string& sessionId, std::uint64_t id) {
    std::lock_guard guard(lock_);
    const auto found = held_.find(sessionId);
    if (found == held_.end() || (id != 0 && found->second.id != id)) return {};
    Answer answer = std::move(found->second.answer);
    held_.erase(found);
    return answer;
}

}  // namespace ov::server
