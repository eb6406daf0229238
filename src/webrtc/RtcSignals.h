#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/Json.h"

namespace ov {

// The signalling that rides on the poll exchange: the viewer's offer, ICE
// servers and candidates in the "live" object, the answer and the agent's
// candidates in the next poll request. Plain rules, no WebRTC objects.

// The SDP text of the live object's "offer": the text itself, or, when it
// begins (after blanks) with "{" and parses as an object with a text "sdp",
// that text. "" when there is no offer text.
std::string offerSdp(const JsonObject& live);

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    bool operator==(const IceServer&) const = default;
};

// The servers of "ice_servers" (null when absent). Entries without a URL list
// are skipped; anything but a list of objects gives none.
std::vector<IceServer> parseIce(const JsonObject& value);

// The servers in the URI forms the ICE agent takes: one STUN server
// ("stun://host:port", the first one listed) and every TURN URL with its user
// name and credential ("turn://user:credential@host:port?transport=udp",
// percent-encoded). URLs of other schemes are left out.
struct IceAgentServers {
    std::string stun;
    std::vector<std::string> turn;

    bool operator==(const IceAgentServers&) const = default;
};
IceAgentServers iceAgentServers(const std::vector<IceServer>& servers);

// One of the viewer's candidates, ready to be added to the connection.
struct RemoteCandidate {
    std::string candidate;
    std::uint32_t mlineIndex = 0;
    std::optional<std::string> mid;
};

// Takes the viewer's growing candidate list ("b_ice") and hands over only the
// entries not taken before. Entries that cannot be used are counted as taken
// and never looked at again.
// Thread: any; take() calls are serialised by the cursor's own lock, and the
// sink runs under it.
class RemoteIceCursor {
  public:
    using Sink = std::function<void(const RemoteCandidate&)>;
    void take(const JsonObject& list, const Sink& sink);
    std::size_t applied() const;

  private:
    mutable std::mutex lock_;
    std::size_t applied_ = 0;  // guarded by lock_
};

// The answer and the local candidates waiting for the next poll request.
// Thread: filled from the WebRTC threads, drained on the session thread.
class RtcOutbox {
  public:
    void setAnswer(std::string sdp);
    // A candidate line as the ICE agent made it; empty lines are dropped.
    void addCandidate(std::string line, std::optional<std::string> mid, std::uint32_t mlineIndex);
    // {"answer": sdp, "ice": [...]}, each member only when there is something,
    // and forgets what it handed over.
    JsonObject drain();
    // Whether an answer or candidates wait to be drained.
    bool waiting();

  private:
    std::mutex lock_;
    std::optional<std::string> answer_;     // guarded by lock_
    JsonObject ice_ = JsonObject::array();  // guarded by lock_
};

}  // namespace ov
