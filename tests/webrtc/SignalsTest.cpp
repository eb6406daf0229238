// The signalling rules: offer forms, ICE servers, the viewer's candidate list
// and the drained answer and candidates.
#include <gtest/gtest.h>

#include "TestOffers.h"
#include "webrtc/OfferCodec.h"
#include "webrtc/RtcSignals.h"

namespace ov {
namespace {

using test::offerWithBaselineH264AndVp8;
using test::offerWithH264AndVp8;
using test::offerWithVp8Only;

TEST(OfferSdp, FormsOfTheOffer) {
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
    const std::string wrapped = JsonObject{{"type", "offer"}, {"sdp", sdp}}.dump();
    struct Case {
        const char* name;
        JsonObject live;
        std::string expected;
    };
    const Case cases[] = {
        {"plain SDP text", {{"offer", sdp}}, sdp},
        {"session description JSON", {{"offer", wrapped}}, sdp},
        {"JSON after spaces and tabs", {{"offer", " \t " + wrapped}}, sdp},
        {"brace but not JSON: kept whole", {{"offer", " {not json"}}, " {not json"},
        {"JSON without sdp: kept whole", {{"offer", R"({"type":"offer"})"}}, R"({"type":"offer"})"},
        {"JSON with a numeric sdp: kept whole", {{"offer", R"({"sdp":5})"}}, R"({"sdp":5})"},
        {"JSON list: kept whole", {{"offer", R"([{"sdp":"x"}])"}}, R"([{"sdp":"x"}])"},
        {"absent", JsonObject::object(), ""},
        {"not a text", {{"offer", 42}}, ""},
        {"empty", {{"offer", ""}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(offerSdp(c.live), c.expected) << c.name;
}

TEST(ParseIce, EntriesAndTheirFallbacks) {
    const JsonObject value = JsonObject::parse(R"([
        {"urls": "stun:stun.test:3478"},
        {"url": "turn:turn.test:3478?transport=udp", "username": "eng", "credential": "s3cret"},
        {"credential": "lonely"},
        {"urls": ["turn:a.test", "turns:b.test:5349"], "url": "stun:ignored.test", "username": 7},
        {"urls": [1, 2], "url": "stun:fallback.test", "credential": "c"}
    ])");
    const std::vector<IceServer> expected = {
        {{"stun:stun.test:3478"}, std::nullopt, std::nullopt},
        {{"turn:turn.test:3478?transport=udp"}, "eng", "s3cret"},
        {{"turn:a.test", "turns:b.test:5349"}, std::nullopt, std::nullopt},
        {{"stun:fallback.test"}, std::nullopt, "c"},
    };
    EXPECT_EQ(parseIce(value), expected);
}

TEST(ParseIce, AnythingButAListOfObjectsGivesNone) {
    for (const char* text : {"null", "{}", R"("stun:x")", R"([{"urls":"stun:x"}, 5])", "[]"})
        EXPECT_TRUE(parseIce(JsonObject::parse(text)).empty()) << text;
}

TEST(IceAgentServers, StunAndTurnInTheAgentsForm) {
    const std::vector<IceServer> servers = {
        {{"stun:one.test:3478", "stun:two.test"}, std::nullopt, std::nullopt},
        {{"turn:t.test:3478?transport=udp", "turns:t.test:5349"}, "eng@corp", "p:w/d"},
        {{"https://not-ice.test", "turn:"}, "u", "c"},
    };
    const IceAgentServers expected = {
        "stun://one.test:3478",
        {"turn://eng%40corp:p%3Aw%2Fd@t.test:3478?transport=udp",
         "turns://eng%40corp:p%3Aw%2Fd@t.test:5349"},
    };
    EXPECT_EQ(iceAgentServers(servers), expected);
}

TEST(RemoteIceCursor, TakesOnlyNewEntriesAndCountsUnusableOnes) {
    RemoteIceCursor cursor;
    std::vector<std::string> added;
    std::vector<std::uint32_t> lines;
    std::vector<std::optional<std::string>> mids;
    const auto sink = [&](const RemoteCandidate& c) {
        added.push_back(c.candidate);
        lines.push_back(c.mlineIndex);
        mids.push_back(c.mid);
    };
    auto entry = [](const std::string& line) {
        return JsonObject{{"candidate", line}, {"sdpMLineIndex", 0}, {"sdpMid", "0"}};
    };
    JsonObject list = JsonObject::array({entry("c1"), entry("c2")});
    cursor.take(list, sink);
    EXPECT_EQ(cursor.applied(), 2u);

    list.push_back(entry(""));  // empty: counted, never added
    list.push_back({{"candidate", "c4"}, {"sdpMLineIndex", "1"}, {"sdpMid", 3}});
    list.push_back({{"candidate", "c5"}, {"sdpMLineIndex", 1}});
    cursor.take(list, sink);
    EXPECT_EQ(added, (std::vector<std::string>{"c1", "c2", "c4", "c5"}));
    // A text index is not a number (0); a numeric mid is no mid.
    EXPECT_EQ(lines, (std::vector<std::uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ(mids[2], std::nullopt);
    EXPECT_EQ(cursor.applied(), 5u);

    // A shorter list adds nothing and keeps the count; so do lists of other shapes.
    cursor.take(JsonObject::array({entry("x1"), entry("x2"), entry("x3")}), sink);
    for (const char* bad : {"null", "{}", R"([{"candidate":"y"},1,2,3,4,5,6])"})
        cursor.take(JsonObject::parse(bad), sink);
    EXPECT_EQ(added.size(), 4u);
    EXPECT_EQ(cursor.applied(), 5u);

    // Filling the skipped entry in later does not bring it back.
    list[2] = entry("c3 late");
    list.push_back(entry("c6"));
    cursor.take(list, sink);
    EXPECT_EQ(added.back(), "c6");
    EXPECT_EQ(added.size(), 5u);
}

TEST(RemoteIceCursor, LineIndexOutsideTheSigned32BitRangeIsSkipped) {
    RemoteIceCursor cursor;
    std::vector<std::uint32_t> lines;
    cursor.take(JsonObject::parse(R"([
        {"candidate":"a","sdpMLineIndex":2147483647},
        {"candidate":"b","sdpMLineIndex":2147483648},
        {"candidate":"c","sdpMLineIndex":-1},
        {"candidate":"d","sdpMLineIndex":1e300},
        {"candidate":"e","sdpMLineIndex":1.9}
    ])"),
                [&](const RemoteCandidate& c) { lines.push_back(c.mlineIndex); });
    EXPECT_EQ(lines, (std::vector<std::uint32_t>{2147483647u, 1u}));
    EXPECT_EQ(cursor.applied(), 5u);
}

TEST(RtcOutbox, HandsEachAnswerAndCandidateOverOnce) {
    RtcOutbox outbox;
    EXPECT_EQ(outbox.drain(), JsonObject::object());
    outbox.addCandidate("candidate:1 1 UDP 1 10.231.0.1 5000 typ host", std::nullopt, 0);
    outbox.addCandidate("", "0", 0);  // the end-of-candidates marker is not a candidate
    outbox.setAnswer("v=0 answer");
    outbox.addCandidate("candidate:2 1 UDP 1 10.231.0.1 5001 typ host", "video", 1);
    const JsonObject expected = {
        {"answer", "v=0 answer"},
        {"ice",
         {{{"candidate", "candidate:1 1 UDP 1 10.231.0.1 5000 typ host"},
           {"sdpMid", "0"},
           {"sdpMLineIndex", 0}},
          {{"candidate", "candidate:2 1 UDP 1 10.231.0.1 5001 typ host"},
           {"sdpMid", "video"},
           {"sdpMLineIndex", 1}}}},
    };
    EXPECT_TRUE(outbox.waiting());
    EXPECT_EQ(outbox.drain(), expected);
    EXPECT_FALSE(outbox.waiting());
    EXPECT_EQ(outbox.drain(), JsonObject::object());
    outbox.addCandidate("", "0", 0);
    EXPECT_FALSE(outbox.waiting()) << "the marker is not worth a poll";
    outbox.addCandidate("candidate:3", std::nullopt, 0);
    EXPECT_TRUE(outbox.waiting()) << "a candidate alone waits for a poll too";
    EXPECT_EQ(
        outbox.drain(),
        (JsonObject{
            {"ice", {{{"candidate", "candidate:3"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}}}));
}

TEST(ChooseOfferCodec, PrefersConstrainedBaselineH264ElseVp8) {
    using Kind = OfferCodec::Kind;
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<OfferCodec> expected;
    };
    const Case cases[] = {
        {"H.264 constrained baseline offered after VP8", offerWithH264AndVp8(),
         OfferCodec{Kind::H264, 102, "42e01f"}},
        {"VP8 only", offerWithVp8Only(), OfferCodec{Kind::VP8, 96, ""}},
        {"plain baseline H.264 is not taken", offerWithBaselineH264AndVp8(),
         OfferCodec{Kind::VP8, 98, ""}},
        {"packetization mode 0 is not taken",
         test::browserOffer("97",
                            "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f\r\n"),
         std::nullopt},
        {"no video codec we send", test::browserOffer("45", "a=rtpmap:45 AV1/90000\r\n"),
         std::nullopt},
        {"the playout-delay extension's id, with a direction",
         test::browserOffer("100",
                            "a=extmap:4 urn:ietf:params:rtp-hdrext:toffset\r\n"
                            "a=extmap:9/recvonly "
                            "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
                            "a=rtpmap:100 H264/90000\r\n"
                            "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n"),
         OfferCodec{Kind::H264, 100, "42e01f", 9}},
        {"an extension id out of range counts as none",
         test::browserOffer(
             "96",
             "a=extmap:0 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
             "a=rtpmap:96 VP8/90000\r\n"),
         OfferCodec{Kind::VP8, 96, ""}},
        {"not SDP", "hello", std::nullopt},
        // Refused by the parser after it made the message: the ASan run sees a leak if it is kept.
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseOfferCodec(c.sdp), c.expected) << c.name;
}

}  // namespace
}  // namespace ov
