#include "webrtc/OfferCodec.h"

#include <gst/sdp/sdp.h>
#include <strings.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "webrtc/PlayoutDelayExtension.h"

namespace ov {

namespace {

struct SdpDeleter {
    void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};

// The value of `key` in an fmtp parameter list "a=1;b=2".
std::string fmtpValue(std::string_view params, std::string_view key) {
    while (!params.empty()) {
        const auto end = params.find(';');
        std::string_view item = params.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == key)
            return std::string(item.substr(eq + 1));
        if (end == std::string_view::npos) break;
        params.remove_prefix(end + 1);
    }
    return "";
}

// profile_idc 66 (baseline) with constraint_set1 set is constrained baseline.
bool isConstrainedBaseline(const std::string& profileLevelId) {
    if (profileLevelId.size() != 6) return false;
    const long profile = std::strtol(profileLevelId.substr(0, 2).c_str(), nullptr, 16);
    const long constraints = std::strtol(profileLevelId.substr(2, 2).c_str(), nullptr, 16);
    return profile == 0x42 && (constraints & 0x40) != 0;
}

// The id the media maps `uri` to ("a=extmap:ID[/direction] URI"), or 0.
int extmapId(const GstSDPMedia* media, std::string_view uri) {
    for (guint a = 0;; ++a) {
        const gchar* value = gst_sdp_media_get_attribute_val_n(media, "extmap", a);
        if (!value) return 0;
        std::string_view line(value);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view rest = line.substr(space + 1);
        if (rest.substr(0, rest.find(' ')) != uri) continue;
        const int id = std::atoi(std::string(line.substr(0, line.find_first_of("/ "))).c_str());
        return id >= 1 && id <= 255 ? id : 0;
    }
}

}  // namespace

bool isOfferWithMedia(const std::string& sdp) {
    if (sdp.rfind("v=0", 0) != 0) return false;
    GstSDPMessage* raw = nullptr;
    const GstSDPResult parsed = gst_sdp_message_new_from_text(sdp.c_str(), &raw);
    // The message is made before the text is parsed: it is freed on failure too.
    std::unique_ptr<GstSDPMessage, SdpDeleter> message(raw);
    if (parsed != GST_SDP_OK) return false;
    return gst_sdp_message_medias_len(message.get()) > 0;
}

std::optional<OfferCodec> chooseOfferCodec(const std::string& sdp) {
    GstSDPMessage* raw = nullptr;
    const GstSDPResult parsed = gst_sdp_message_new_from_text(sdp.c_str(), &raw);
    std::unique_ptr<GstSDPMessage, SdpDeleter> message(raw);  // freed on failure too
    if (parsed != GST_SDP_OK) return std::nullopt;

    for (guint m = 0; m < gst_sdp_message_medias_len(message.get()); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message.get(), m);
        if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
        if (gst_sdp_media_get_port(media) == 0) continue;  // a rejected line
        if (gst_sdp_media_get_attribute_val(media, "sendonly") ||
            gst_sdp_media_get_attribute_val(media, "inactive"))
            continue;

        std::map<int, std::string> fmtp;
        std::optional<OfferCodec> vp8;
        std::optional<OfferCodec> h264;
        for (guint a = 0;; ++a) {
            const gchar* value = gst_sdp_media_get_attribute_val_n(media, "fmtp", a);
            if (!value) break;
            std::string_view line(value);
            const auto space = line.find(' ');
            if (space == std::string_view::npos) continue;
            fmtp[std::atoi(std::string(line.substr(0, space)).c_str())] =
                std::string(line.substr(space + 1));
        }
        for (guint a = 0;; ++a) {
            const gchar* value = gst_sdp_media_get_attribute_val_n(media, "rtpmap", a);
            if (!value) break;
            std::string_view line(value);
            const auto space = line.find(' ');
            if (space == std::string_view::npos) continue;
            const int pt = std::atoi(std::string(line.substr(0, space)).c_str());
            const std::string encoding(line.substr(space + 1));
            if (strncasecmp(encoding.c_str(), "VP8/90000", 9) == 0) {
                if (!vp8) vp8 = OfferCodec{OfferCodec::Kind::VP8, pt, ""};
            } else if (strncasecmp(encoding.c_str(), "H264/90000", 10) == 0 && !h264) {
                const std::string params = fmtp[pt];
                const std::string profile = fmtpValue(params, "profile-level-id");
                if (fmtpValue(params, "packetization-mode") == "1" &&
                    isConstrainedBaseline(profile))
                    h264 = OfferCodec{OfferCodec::Kind::H264, pt, profile};
            }
        }
        std::optional<OfferCodec> chosen = h264 ? h264 : vp8;
        if (!chosen) continue;
        chosen->playoutDelayId = extmapId(media, kPlayoutDelayUri);
        return chosen;
    }
    return std::nullopt;
}

}  // namespace ov
