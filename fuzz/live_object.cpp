// A poll reply's "live" object as the agent reads it before any WebRTC object
// exists: the viewer's offer (plain SDP or a session description), the ICE
// servers and the viewer's growing candidate list. Input that is no JSON is
// also tried as SDP text, so the offer parser sees raw bytes directly.
#include "FuzzSupport.h"
#include "api/Json.h"
#include "webrtc/OfferCodec.h"
#include "webrtc/RtcSignals.h"

namespace {

void readOffer(const std::string& sdp) {
    using namespace ov;
    (void)isOfferWithMedia(sdp);
    if (const std::optional<OfferCodec> codec = chooseOfferCodec(sdp)) {
        if (codec->kind == OfferCodec::Kind::H264)
            ov::fuzz::require(codec->profileLevelId.size() == 6,
                              "an H.264 choice without its profile");
        else
            ov::fuzz::require(codec->profileLevelId.empty(), "a VP8 choice with a profile");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    const std::string_view input = fuzz::text(data, size);
    const std::optional<JsonObject> reply = Json::parseObject(input);
    if (!reply) {
        readOffer(std::string(input));
        return 0;
    }
    const JsonObject* live = Json::objView(*reply, "live");
    if (!live) return 0;

    readOffer(offerSdp(*live));

    const std::vector<IceServer> servers = parseIce(live->value("ice_servers", JsonObject()));
    const IceAgentServers agent = iceAgentServers(servers);
    fuzz::require(agent.stun.empty() || agent.stun.rfind("stun://", 0) == 0,
                  "a STUN server of another scheme");
    for (const std::string& turn : agent.turn)
        fuzz::require(turn.rfind("turn://", 0) == 0 || turn.rfind("turns://", 0) == 0,
                      "a TURN server of another scheme");

    // The same list seen twice (as successive polls give it) hands over nothing new.
    const auto candidates = live->find("b_ice");
    const JsonObject list = candidates != live->end() ? *candidates : JsonObject();
    RemoteIceCursor cursor;
    std::size_t handed = 0;
    const auto count = [&](const RemoteCandidate& candidate) {
        fuzz::require(!candidate.candidate.empty(), "an empty candidate handed over");
        ++handed;
    };
    cursor.take(list, count);
    const std::size_t first = handed;
    cursor.take(list, count);
    fuzz::require(handed == first, "a candidate handed over twice");
    fuzz::require(cursor.applied() <= (list.is_array() ? list.size() : 0),
                  "more candidates taken than listed");
    return 0;
}
