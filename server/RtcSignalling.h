#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"

namespace ov::server {

// The ICE servers handed to the engineer's viewer and to the agent. TURN
// uses the shared-secret scheme of coturn (use-auth-secret): the user name
// is "<expiry unix time>:<engineer>" and the password the base64 HMAC-SHA1
// of that name under the secret, so only short-lived credentials ever reach
// a browser or an agent.
struct IceSettings {
    std::vector<std::string> stunUrls;  // "stun:host:port"
    std::vector<std::string> turnUrls;  // "turn:host:port?transport=udp", "turns:..."
    std::string turnSecret;             // the TURN server's static-auth-secret; never logged
    Seconds turnLifetime{3600};
};

// The rules of the WebRTC signalling the server carries: credentials,
// bounds, and the checks that turn untrusted JSON into what is stored.
// Thread: pure functions, any thread.
namespace rtc {

constexpr std::size_t kMaxDescription = 32 * 1024;  // offer or answer, as JSON text
constexpr std::size_t kMaxCandidate = 1024;         // one candidate line
constexpr std::size_t kMaxCandidates = 64;          // per side and offer

// base64(HMAC-SHA1(secret, user)).
std::string turnPassword(std::string_view secret, std::string_view user);

// The list for RTCPeerConnection's iceServers (and the agent's
// "ice_servers"): one entry with the STUN URLs, one with the TURN URLs and
// credentials valid until now + lifetime. Empty without settings.
nlohmann::json iceServers(const IceSettings& settings, const std::string& engineer, Time now);

// Why a description cannot be taken, or none when it can.
enum class Refusal { None, NotText, TooLarge, Malformed };

// value must be the JSON text of {"type": type, "sdp": text}. On success
// answers the compact JSON text of just those two members.
std::optional<std::string> description(const nlohmann::json& value, std::string_view type,
                                       Refusal& why);

// A candidate as RTCIceCandidate.toJSON() gives it, rebuilt from the known
// members ("candidate", "sdpMid", "sdpMLineIndex") as compact JSON text; none
// when a member has the wrong type or size or the line is empty.
std::optional<std::string> candidate(const nlohmann::json& value);

// The stored candidate texts as a JSON list.
nlohmann::json candidateList(const std::vector<std::string>& texts);

}  // namespace rtc
}  // namespace ov::server
