// OvStreamer over the real webrtcbin, inside a network namespace of the
// test's own: answers, candidates, control, the feed's life and close().
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "ScriptedScreen.h"
#include "TestNetwork.h"
#include "TestOffers.h"
#include "webrtc/OfferAnswer.h"
#include "webrtc/OvStreamer.h"
#include "webrtc/StreamPipeline.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

class NoClipboard : public Clipboard {
  public:
    std::optional<std::string> text() override { return std::nullopt; }
    bool setText(const std::string&) override { return false; }
};

class StreamerTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::privateNetworkProblem().empty()) GTEST_SKIP() << test::privateNetworkProblem();
    }
    std::unique_ptr<OvStreamer> makeStreamer() {
        return std::make_unique<OvStreamer>([](const std::vector<JsonObject>&) {}, screen,
                                            std::make_shared<NoClipboard>());
    }
    // Polls until local candidates came, as the session does between polls.
    static JsonObject pollUntilIce(OvStreamer& streamer) {
        for (int i = 0; i < 100; ++i) {
            JsonObject rtc = streamer.pollRtc();
            if (rtc.contains("ice")) return rtc;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    std::shared_ptr<test::ScriptedScreen> screen = std::make_shared<test::ScriptedScreen>();
};

TEST_F(StreamerTest, AnswersEachOfferFormWithItsCodecBundledAndSendOnly) {
    struct Case {
        const char* name;
        std::string offer;
        std::string videoLine;
        std::string rtpmap;
        std::string extmap;  // the answer's one extmap line; "": none
        bool retransmits;    // the offer takes retransmissions of the codec
    };
    const Case cases[] = {
        {"SDP text, H.264 preferred", test::offerWithH264AndVp8(),
         "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000", "", true},
        {"session description JSON after blanks, VP8",
         "  " + JsonObject{{"type", "offer"}, {"sdp", test::offerWithVp8Only()}}.dump(),
         "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000", "", false},
        {"the playout-delay extension answered, no other",
         test::browserOffer("100",
                            "a=extmap:4 urn:ietf:params:rtp-hdrext:toffset\r\n"
                            "a=extmap:9 "
                            "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
                            "a=rtpmap:100 H264/90000\r\n"
                            "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n"),
         "m=video 9 UDP/TLS/RTP/SAVPF 100", "a=rtpmap:100 H264/90000",
         "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", false},
    };
    for (const auto& c : cases) {
        auto streamer = makeStreamer();
        ASSERT_TRUE(streamer->start({{"offer", c.offer}})) << c.name;
        const JsonObject rtc = streamer->pollRtc();
        ASSERT_TRUE(rtc.contains("answer")) << c.name;
        const std::string answer = rtc["answer"];
        EXPECT_NE(answer.find("a=group:BUNDLE 0 1"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.videoLine), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.rtpmap), std::string::npos) << answer;
        if (c.extmap.empty())
            EXPECT_EQ(answer.find("a=extmap"), std::string::npos) << answer;
        else
            EXPECT_NE(answer.find(c.extmap), std::string::npos) << answer;
        EXPECT_EQ(answer.find("toffset"), std::string::npos) << answer;
        // Lost packets are retransmitted, when the offer takes it, on a
        // stream the answer pairs with the video's own, which it names.
        const std::string pt = c.rtpmap.substr(9, c.rtpmap.find(' ') - 9);
        std::smatch pair;
        if (c.retransmits) {
            EXPECT_NE(answer.find(" apt=" + pt + "\r\n"), std::string::npos) << answer;
            ASSERT_TRUE(std::regex_search(answer, pair, std::regex("a=ssrc-group:FID (\\d+) \\d+")))
                << answer;
            EXPECT_NE(pair[1], "0") << answer;
            EXPECT_NE(answer.find("a=ssrc:" + pair[1].str() + " msid:"), std::string::npos)
                << answer;
        } else {
            EXPECT_EQ(answer.find("rtx/"), std::string::npos) << c.name << answer;
        }
        EXPECT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
        EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"),
                  std::string::npos);
        EXPECT_FALSE(streamer->pollRtc().contains("answer")) << "the answer goes out once";
        // The frames reach the encoder once answered.
        EXPECT_EQ(screen->subscribers(), 1);
        screen->emit(test::solidFrame(64, 48, 0xff2080c0, 16));
        streamer->close();
        EXPECT_EQ(screen->subscribers(), 0) << "no capture after close()";
    }
}

TEST_F(StreamerTest, OffersThatCannotBeAnsweredStartNothing) {
    struct Case {
        const char* name;
        JsonObject live;
    };
    const Case cases[] = {
        {"no offer", {{"control", true}}},
        {"empty offer", {{"offer", ""}}},
        {"brace but not JSON", {{"offer", " {\"sdp\": "}}},
        {"not SDP", {{"offer", "hello"}}},
    };
    for (const auto& c : cases) {
        auto streamer = makeStreamer();
        EXPECT_FALSE(streamer->start(c.live)) << c.name;
        EXPECT_EQ(streamer->pollRtc(), JsonObject::object()) << c.name;
        EXPECT_EQ(screen->subscriptionsEver(), 0) << "no capture before an answer: " << c.name;
    }
}

TEST_F(StreamerTest, LocalCandidatesAreDrainedOnceWithMidZero) {
    auto streamer = makeStreamer();
    ASSERT_TRUE(streamer->start({{"offer", test::offerWithVp8Only()}}));
    const JsonObject rtc = pollUntilIce(*streamer);
    ASSERT_TRUE(rtc.contains("ice")) << "no local candidate within 2 s";
    bool testAddress = false;
    for (const auto& candidate : rtc["ice"]) {
        EXPECT_EQ(candidate.size(), 3u);
        EXPECT_EQ(candidate["sdpMid"], "0");
        EXPECT_EQ(candidate["sdpMLineIndex"], 0);
        testAddress |=
            candidate["candidate"].get<std::string>().find(" 10.231.0.1 ") != std::string::npos;
    }
    EXPECT_TRUE(testAddress) << rtc["ice"];
    for (const auto& again : streamer->pollRtc().value("ice", JsonObject::array()))
        for (const auto& first : rtc["ice"])
            EXPECT_NE(again, first) << "a candidate went out twice";
}

TEST_F(StreamerTest, ControlAndCandidatesFromTheLiveObject) {
    const JsonObject candidates = JsonObject::parse(R"([
        {"candidate":"candidate:1 1 udp 2122260223 10.231.0.9 40000 typ host","sdpMLineIndex":0,"sdpMid":"0"},
        {"candidate":""}
    ])");
    auto streamer = makeStreamer();
    streamer->setControlAllowed(true);
    streamer->setOwnWindows({{0x2a00005}});
    ASSERT_TRUE(streamer->start(
        {{"offer", test::offerWithVp8Only()}, {"control", "yes"}, {"b_ice", candidates}}));
    EXPECT_TRUE(streamer->controlAllowed()) << "a non-boolean control keeps the session's value";
    EXPECT_EQ(streamer->appliedRemoteIce(), 2u) << "the offer's candidates were taken with it";
    EXPECT_EQ(screen->lastExcluded(), (OwnWindows{{0x2a00005}}));

    JsonObject more = candidates;
    more.push_back({{"candidate", "candidate:2 1 udp 2122260223 10.231.0.9 40001 typ host"}});
    streamer->applyRemoteIce(more);
    streamer->applyRemoteIce(candidates);
    EXPECT_EQ(streamer->appliedRemoteIce(), 3u);

    auto withdrawn = makeStreamer();
    withdrawn->setControlAllowed(true);
    ASSERT_TRUE(withdrawn->start({{"offer", test::offerWithVp8Only()}, {"control", false}}));
    EXPECT_FALSE(withdrawn->controlAllowed());
}

TEST_F(StreamerTest, CloseIsIdempotentAndReleasesEveryFrame) {
    auto streamer = makeStreamer();
    ASSERT_TRUE(streamer->start({{"offer", test::offerWithH264AndVp8()}}));
    std::weak_ptr<const Frame> watched;
    {
        FramePtr frame = test::solidFrame(320, 240, 0xff00ff00);
        watched = frame;
        for (int i = 0; i < 5; ++i) screen->emit(frame);
    }
    streamer->close();
    EXPECT_TRUE(streamer->closed());
    streamer->close();
    EXPECT_TRUE(streamer->closed());
    EXPECT_EQ(screen->subscribers(), 0);
    screen->emit(test::solidFrame(320, 240, 0xffff0000));  // nobody listens any more
    streamer.reset();
    EXPECT_TRUE(watched.expired()) << "a wrapped frame outlived the pipeline";
}

// A settled still screen drops the encoder to a trickle of bits; a change
// brings the full rate back. Each codec names its rate its own way.
TEST_F(StreamerTest, ASettledStillScreenLowersTheEncodersRateUntilTheNextChange) {
    const struct {
        const char* codec;
        std::string offer;
        const char* property;
        guint full, settled;
    } cases[] = {
        {"H.264", test::offerWithH264AndVp8(), "bitrate", 2500, 20},
        {"VP8", test::offerWithVp8Only(), "target-bitrate", 2'500'000, 20'000},
    };
    gst_init(nullptr, nullptr);  // the streamer would have; the pipeline alone does not
    for (const auto& c : cases) {
        const auto stream = StreamPipeline::build(c.offer, JsonObject::object(), 33ms);
        ASSERT_TRUE(stream && stream->encoder()) << c.codec;
        const auto rate = [&] {
            gint value = 0;
            g_object_get(stream->encoder(), c.property, &value, nullptr);
            return static_cast<guint>(value);
        };
        EXPECT_EQ(rate(), c.full) << c.codec;
        stream->setSettled(true);
        EXPECT_EQ(rate(), c.settled) << c.codec;
        stream->setSettled(false);
        EXPECT_EQ(rate(), c.full) << c.codec;
    }
}

// The viewer's requests for lost packets pass the retransmission budget,
// which follows the video's rate, before webrtcbin's retransmission element
// sees them.
TEST_F(StreamerTest, RequestsForLostPacketsOverTheVideosRateAreNotAnswered) {
    gst_init(nullptr, nullptr);
    const auto stream =
        StreamPipeline::build(test::offerWithH264AndVp8(), JsonObject::object(), 33ms);
    ASSERT_TRUE(stream && stream->play());
    ASSERT_TRUE(answerOffer(
        stream->webrtc(), test::offerWithH264AndVp8(), [] {}, 5000ms));
    gst::Object<GstElement> resender;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(stream->pipeline()));
    GValue item = G_VALUE_INIT;
    while (!resender && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);  // none for a plain bin
        if (factory && std::string(GST_OBJECT_NAME(factory)) == "rtprtxsend")
            resender.reset(GST_ELEMENT(gst_object_ref(element)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    ASSERT_TRUE(resender) << "webrtcbin made no retransmission element";

    // Probes run in the order they were added: this one sees what the
    // budget's lets through.
    gst::Object<GstPad> pad(gst_element_get_static_pad(resender.get(), "src"));
    std::vector<guint> passed;
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            const GstStructure* request = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
            guint sequence = 0;
            if (request && gst_structure_has_name(request, "GstRTPRetransmissionRequest") &&
                gst_structure_get_uint(request, "seqnum", &sequence))
                static_cast<std::vector<guint>*>(data)->push_back(sequence);
            return GST_PAD_PROBE_OK;
        },
        &passed, nullptr);
    // 10 kbit/s saves up one packet, and earns the next after about a second.
    stream->setTargetKbps(10);
    for (guint sequence : {7u, 8u, 9u})
        gst_pad_send_event(
            pad.get(), gst_event_new_custom(
                           GST_EVENT_CUSTOM_UPSTREAM,
                           gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                             sequence, "ssrc", G_TYPE_UINT, 1u, nullptr)));
    EXPECT_EQ(passed, (std::vector<guint>{7}));
    stream->stop();
}

}  // namespace
}  // namespace ov

int main(int argc, char** argv) {
    ov::test::enterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
