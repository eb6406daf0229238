#include "webrtc/RtcSignals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "platform/PercentEncoding.h"
#include "webrtc/TextMember.h"

namespace ov {

namespace {

bool isListOfObjects(const JsonObject& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

std::optional<std::vector<std::string>> textList(const JsonObject& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : value) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace

std::string offerSdp(const JsonObject& live) {
    std::string offer = textMember(live, "offer").value_or("");
    const auto first = offer.find_first_not_of(" \t");
    if (first == std::string::npos || offer[first] != '{') return offer;
    const JsonObject parsed = Json::parse(offer);
    if (auto sdp = textMember(parsed, "sdp")) return *sdp;
    return offer;
}

std::vector<IceServer> parseIce(const JsonObject& value) {
    std::vector<IceServer> servers;
    if (!isListOfObjects(value)) return servers;
    for (const auto& entry : value) {
        IceServer server;
        const auto urls = entry.find("urls");
        if (auto list = urls != entry.end() ? textList(*urls) : std::nullopt) {
            server.urls = std::move(*list);
        } else if (auto one = textMember(entry, "urls")) {
            server.urls = {std::move(*one)};
        } else if (auto url = textMember(entry, "url")) {
            server.urls = {std::move(*url)};
        } else {
            continue;
        }
        server.username = textMember(entry, "username");
        server.credential = textMember(entry, "credential");
        servers.push_back(std::move(server));
    }
    return servers;
}

IceAgentServers iceAgentServers(const std::vector<IceServer>& servers) {
    IceAgentServers result;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            const auto colon = url.find(':');
            if (colon == std::string::npos || colon + 1 == url.size()) continue;
            const std::string scheme = url.substr(0, colon);
            const std::string rest = url.substr(colon + 1);
            if (scheme == "stun") {
                if (result.stun.empty()) result.stun = "stun://" + rest;
            } else if (scheme == "turn" || scheme == "turns") {
                std::string user;
                if (server.username || server.credential)
                    user = percentEncoded(server.username.value_or("")) + ":" +
                           percentEncoded(server.credential.value_or("")) + "@";
                result.turn.push_back(scheme + "://" + user + rest);
            }
        }
    }
    return result;
}

void RemoteIceCursor::take(const JsonObject& list, const Sink& sink) {
    if (!isListOfObjects(list)) return;
    std::lock_guard guard(lock_);
    for (std::size_t i = applied_; i < list.size(); ++i) {
        const JsonObject& entry = list[i];
        const std::string line = textMember(entry, "candidate").value_or("");
        if (line.empty()) continue;
        // The index is a signed 32-bit value on the wire, and the agent knows
        // no negative lines: such an entry is skipped rather than clamped onto
        // another line.
        double index = 0;
        if (auto found = entry.find("sdpMLineIndex"); found != entry.end() && found->is_number())
            index = std::trunc(found->get<double>());
        if (!(index >= 0 && index <= std::numeric_limits<std::int32_t>::max())) continue;
        sink(RemoteCandidate{line, static_cast<std::uint32_t>(index), textMember(entry, "sdpMid")});
    }
    applied_ = std::max(applied_, list.size());
}

std::size_t RemoteIceCursor::applied() const {
    std::lock_guard guard(lock_);
    return applied_;
}

void RtcOutbox::setAnswer(std::string sdp) {
    std::lock_guard guard(lock_);
    answer_ = std::move(sdp);
}

void RtcOutbox::addCandidate(std::string line, std::optional<std::string> mid,
                             std::uint32_t mlineIndex) {
    if (line.empty()) return;
    std::lock_guard guard(lock_);
    ice_.push_back({{"candidate", std::move(line)},
                    {"sdpMid", mid.value_or("0")},
                    {"sdpMLineIndex", mlineIndex}});
}

bool RtcOutbox::waiting() {
    std::lock_guard guard(lock_);
    return answer_.has_value() || !ice_.empty();
}

JsonObject RtcOutbox::drain() {
    JsonObject result = JsonObject::object();
    std::lock_guard guard(lock_);
    if (answer_) {
        result["answer"] = std::move(*answer_);
        answer_.reset();
    }
    if (!ice_.empty()) {
        result["ice"] = std::move(ice_);
        ice_ = JsonObject::array();
    }
    return result;
}

}  // namespace ov
