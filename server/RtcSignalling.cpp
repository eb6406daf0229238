#include "RtcSignalling.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ov::server::rtc {

using nlohmann::json;

std::string turnPassword(std::string_view secret, std::string_view user) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &macLength);
    std::string text(4 * ((macLength + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), mac,
                                        static_cast<int>(macLength));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

json iceServers(const IceSettings& settings, const std::string& engineer, Time now) {
    json servers = json::array();
    if (!settings.stunUrls.empty()) servers.push_back({{"urls", settings.stunUrls}});
    if (!settings.turnUrls.empty() && !settings.turnSecret.empty()) {
        const std::string user =
            std::to_string(unixSeconds(now + settings.turnLifetime)) + ":" + engineer;
        servers.push_back({{"urls", settings.turnUrls},
                           {"username", user},
                           {"credential", turnPassword(settings.turnSecret, user)}});
    }
    return servers;
}

std::optional<std::string> description(const json& value, std::string_view type, Refusal& why) {
    why = Refusal::NotText;
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    why = Refusal::TooLarge;
    if (text.size() > kMaxDescription) return std::nullopt;
    why = Refusal::Malformed;
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    auto typeMember = parsed.find("type");
    auto sdp = parsed.find("sdp");
    if (typeMember == parsed.end() || *typeMember != type || sdp == parsed.end() ||
        !sdp->is_string() || sdp->get_ref<const std::string&>().empty())
        return std::nullopt;
    why = Refusal::None;
    return json{{"type", type}, {"sdp", *sdp}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> candidate(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto line = value.find("candidate");
    if (line == value.end() || !line->is_string()) return std::nullopt;
    const auto& text = line->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxCandidate) return std::nullopt;
    json out = {{"candidate", text}};
    if (auto mid = value.find("sdpMid"); mid != value.end() && !mid->is_null()) {
        if (!mid->is_string() || mid->get_ref<const std::string&>().size() > 64)
            return std::nullopt;
        out["sdpMid"] = *mid;
    }
    if (auto index = value.find("sdpMLineIndex"); index != value.end() && !index->is_null()) {
        if (!index->is_number_integer() || index->get<long long>() < 0 ||
            index->get<long long>() > 255)
            return std::nullopt;
        out["sdpMLineIndex"] = *index;
    }
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

json candidateList(const std::vector<std::string>& texts) {
    json list = json::array();
    for (const auto& text : texts) list.push_back(json::parse(text, nullptr, false));
    return list;
}

}  // namespace ov::server::rtc
