#include "SessionCodec.h"

#include <nlohmann/json.hpp>

namespace ov::server {
namespace {

using nlohmann::json;

json timeValue(Time time) { return time.time_since_epoch().count(); }

Time timeOf(const json& value) { return Time(Time::duration(value.get<Time::rep>())); }

std::string digestText(const Digest& digest) {
    return crypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Digest digestOf(const std::string& text) {
    Digest digest{};
    if (text.size() != digest.size() * 2) throw std::invalid_argument("digest");
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(std::stoi(text.substr(i * 2, 2), nullptr, 16));
    return digest;
}

std::optional<SessionState> stateOf(const std::string& name) {
    for (auto state : {SessionState::Waiting, SessionState::Asking, SessionState::Live,
                       SessionState::Declined, SessionState::Withdrawn, SessionState::Ended})
        if (stateName(state) == name) return state;
    return std::nullopt;
}

// Reads value's member key into target when present; an older text without it keeps the default.
template <typename T>
void read(const json& value, const char* key, T& target) {
    if (auto found = value.find(key); found != value.end()) target = found->get<T>();
}

void readTime(const json& value, const char* key, Time& target) {
    if (auto found = value.find(key); found != value.end()) target = timeOf(*found);
}

}  // namespace

std::string encodeSession(const SupportSession& s) {
    const json value = {{"id", s.id},
                        {"secretHash", digestText(s.secretHash)},
                        {"code", s.code},
                        {"created", timeValue(s.created)},
                        {"codeExpires", timeValue(s.codeExpires)},
                        {"forgetAt", timeValue(s.forgetAt)},
                        {"clientAddress", s.clientAddress},
                        {"agent",
                         {{"host", s.agent.host},
                          {"user", s.agent.user},
                          {"os", s.agent.os},
                          {"version", s.agent.version}}},
                        {"state", stateName(s.state)},
                        {"engineerId", s.engineerId},
                        {"engineerName", s.engineerName},
                        {"engineerSeen", timeValue(s.engineerSeen)},
                        {"consentId", s.consentId},
                        {"consentDelivered", s.consentDelivered},
                        {"liveId", s.liveId},
                        {"lastPoll", timeValue(s.lastPoll)},
                        {"polls", s.polls},
                        {"endedBy", s.endedBy},
                        {"endDelivered", s.endDelivered},
                        {"revision", s.revision},
                        {"rtcOffer", s.rtcOffer},
                        {"rtcGeneration", s.rtcGeneration},
                        {"rtcDelivered", s.rtcDelivered},
                        {"rtcViewerIce", s.rtcViewerIce},
                        {"rtcAnswer", s.rtcAnswer},
                        {"rtcAgentIce", s.rtcAgentIce},
                        {"rtcControl", s.rtcControl}};
    // Texts arrived as JSON, so they are UTF-8 already; a stray byte would be replaced, never
    // refused.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<SupportSession> decodeSession(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    try {
        SupportSession s;
        s.id = value.at("id").get<std::string>();
        s.secretHash = digestOf(value.at("secretHash").get<std::string>());
        read(value, "code", s.code);
        readTime(value, "created", s.created);
        readTime(value, "codeExpires", s.codeExpires);
        readTime(value, "forgetAt", s.forgetAt);
        read(value, "clientAddress", s.clientAddress);
        if (auto agent = value.find("agent"); agent != value.end()) {
            read(*agent, "host", s.agent.host);
            read(*agent, "user", s.agent.user);
            read(*agent, "os", s.agent.os);
            read(*agent, "version", s.agent.version);
        }
        auto state = stateOf(value.at("state").get<std::string>());
        if (!state) return std::nullopt;
        s.state = *state;
        read(value, "engineerId", s.engineerId);
        read(value, "engineerName", s.engineerName);
        readTime(value, "engineerSeen", s.engineerSeen);
        read(value, "consentId", s.consentId);
        read(value, "consentDelivered", s.consentDelivered);
        read(value, "liveId", s.liveId);
        readTime(value, "lastPoll", s.lastPoll);
        read(value, "polls", s.polls);
        read(value, "endedBy", s.endedBy);
        read(value, "endDelivered", s.endDelivered);
        read(value, "revision", s.revision);
        read(value, "rtcOffer", s.rtcOffer);
        read(value, "rtcGeneration", s.rtcGeneration);
        read(value, "rtcDelivered", s.rtcDelivered);
        read(value, "rtcViewerIce", s.rtcViewerIce);
        read(value, "rtcAnswer", s.rtcAnswer);
        read(value, "rtcAgentIce", s.rtcAgentIce);
        read(value, "rtcControl", s.rtcControl);
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string encodeSignIn(const EngineerSignIn& signIn) {
    const json value = {{"id", signIn.id},
                        {"secretHash", digestText(signIn.secretHash)},
                        {"name", signIn.name},
                        {"expires", timeValue(signIn.expires)},
                        {"account", signIn.accountStamp}};
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<EngineerSignIn> decodeSignIn(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    try {
        EngineerSignIn signIn;
        signIn.id = value.at("id").get<std::string>();
        signIn.secretHash = digestOf(value.at("secretHash").get<std::string>());
        signIn.name = value.at("name").get<std::string>();
        signIn.expires = timeOf(value.at("expires"));
        signIn.accountStamp = value.at("account").get<std::string>();
        return signIn;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ov::server
