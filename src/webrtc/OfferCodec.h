#pragma once

#include <optional>
#include <string>

namespace ov {

// The video codec the agent sends, chosen from what the viewer's offer
// receives: H.264 constrained baseline (packetization mode 1) when offered,
// since it is cheapest to encode, else VP8.
struct OfferCodec {
    enum class Kind { H264, VP8 };
    Kind kind = Kind::VP8;
    int payloadType = 0;
    std::string profileLevelId;  // H.264 only, as offered (for example "42e01f")
    int playoutDelayId = 0;      // the offer's extmap id for playout delay; 0: not offered

    bool operator==(const OfferCodec&) const = default;
};

// Whether the text is an SDP session with at least one media line. The
// WebRTC stack would answer any text (garbage parses as an empty session); an
// offer without media is refused as a malformed one.
bool isOfferWithMedia(const std::string& sdp);

// None when the SDP text has no video line that receives either codec.
// Thread: any.
std::optional<OfferCodec> chooseOfferCodec(const std::string& sdp);

}  // namespace ov
