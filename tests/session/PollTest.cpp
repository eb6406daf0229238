#include "SessionFixture.h"

namespace ov::test {
namespace {

JsonObject state(const std::string& name, JsonObject extra = {}) {
    JsonObject reply = {{"ok", true}, {"state", name}};
    for (auto& [key, value] : extra.items()) reply[key] = value;
    return reply;
}

JsonObject asking(const std::string& id, const std::string& tech) {
    return state("asking", {{"consent", {{"id", id}, {"tech", tech}}}});
}

class PollTest : public SessionFixture {
  protected:
    // Registers with the given poll replies queued, the last one standing.
    void startWith(std::vector<JsonObject> polls, JsonObject extra = {{"poll_ms", 3000}}) {
        server_.reply("/ktrmm/ov/register",
                      ScriptedReply::json(registered("sec-1", "482913057", extra)));
        server_.reply("/ktrmm/ov/decide", ScriptedReply::json({{"ok", true}}));
        server_.reply("/ktrmm/ov/end", ScriptedReply::json({{"ok", true}}));
        for (std::size_t i = 0; i + 1 < polls.size(); ++i)
            server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(polls[i]));
        server_.reply("/ktrmm/ov/poll", ScriptedReply::json(polls.back()));
        start();
    }

    std::size_t polls() const { return server_.requestsTo("/ktrmm/ov/poll").size(); }

    // The limit of the wait that followed the n-th poll (0-based).
    std::optional<OvSession::Milliseconds> waitAfterPoll(std::size_t n) {
        const auto all = waits();
        return n < all.size() ? all[n] : std::optional<OvSession::Milliseconds>(0ms);
    }
};

TEST_F(PollTest, PacingFollowsStateHotAndFailures) {
    startWith({state("waiting"), state("waiting", {{"hot", true}}), asking("c1", "Milo"),
               state("live"), state("mystery"), JsonObject({{"ok", false}}), state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 7));
    const std::vector<std::optional<OvSession::Milliseconds>> expected = {3000ms, 1200ms, 1200ms,
                                                                          1200ms, 3000ms, 5000ms};
    const auto seen = waits();
    ASSERT_GE(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(seen[i], expected[i]) << "poll " << i;
    EXPECT_TRUE(ui_->waitFor("setStatus: Fernwick IT did not answer (error 200). Retrying…"));
}

TEST_F(PollTest, FailedPollsReportAndRetryWithTheSameSecret) {
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json({{"ok", false}}, 402));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::raw(std::string(5 * 1024 * 1024, '{')));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::raw("[1,2]"));
    // Deep nesting must not exhaust the session thread's 1 MiB stack.
    server_.replyOnce("/ktrmm/ov/poll",
                      ScriptedReply::raw(std::string(1 << 20, '[') + std::string(1 << 20, ']')));
    startWith({state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 5));
    EXPECT_TRUE(ui_->waitFor("setStatus: Fernwick IT did not answer (error 402). Retrying…"));
    EXPECT_TRUE(ui_->waitFor("setStatus: Fernwick IT did not answer (error 200). Retrying…", 3));
    for (const auto& request : server_.requestsTo("/ktrmm/ov/poll"))
        EXPECT_EQ(request.header("Authorization"), "Bearer sec-1");
    EXPECT_EQ(ui_->count("showEnded: This session has ended."), 0u);
}

TEST_F(PollTest, UnreachableServerShowsReconnectingAndKeepsPolling) {
    auto vanishing = std::make_unique<FakeSupportServer>(pki_);
    vanishing->reply("/ktrmm/ov/register", ScriptedReply::json(registered()));
    vanishing->reply("/ktrmm/ov/poll", ScriptedReply::json(state("waiting")));
    start(vanishing->baseUrl(), "");
    ASSERT_TRUE(vanishing->waitForRequests("/ktrmm/ov/poll", 1));
    vanishing.reset();  // connections are refused from now on
    EXPECT_TRUE(ui_->waitFor("setStatus: Reconnecting to your IT provider…", 2));
    const auto seen = waits();
    EXPECT_EQ(seen.back(), OvSession::Milliseconds(5000));
    EXPECT_EQ(ui_->count("showEnded: This session has ended."), 0u);
}

TEST_F(PollTest, ConsentIsAskedOnceAndAnsweredOnce) {
    startWith({asking("c1", "Milo Brenmoor"), asking("c1", "Milo Brenmoor"),
               asking("c1", "Milo Brenmoor")});
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo Brenmoor"));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 3));
    EXPECT_EQ(ui_->count("showAsking: Milo Brenmoor"), 1u);

    onMainThread([](OvSession& s) { s.decide(true); });
    onMainThread([](OvSession& s) { s.decide(true); });  // a second press answers nothing
    ASSERT_TRUE(ui_->waitFor("showConnecting: Milo Brenmoor"));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/decide", 1));
    const std::size_t pollsSoFar = polls();
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", pollsSoFar + 2));

    const auto decisions = server_.requestsTo("/ktrmm/ov/decide");
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].json(), JsonObject({{"id", "c1"}, {"decision", "allow"}}));
    EXPECT_EQ(decisions[0].header("Authorization"), "Bearer sec-1");
    EXPECT_EQ(ui_->count("showAsking: Milo Brenmoor"), 1u);
    EXPECT_EQ(ui_->count("showConnecting: Milo Brenmoor"), 1u);
}

TEST_F(PollTest, DeclineKeepsItsNoteAndWithdrawalIsNotedOnce) {
    startWith({asking("c1", ""), state("waiting")});
    ASSERT_TRUE(ui_->waitFor("showAsking: Your engineer"));
    onMainThread([](OvSession& s) { s.decide(false); });
    ASSERT_TRUE(ui_->waitFor("showWaiting: You said no. Your engineer can ask again."));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/decide", 1));
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/decide")[0].json()["decision"], "deny");

    // The engineer asks again and then gives up without an answer.
    const std::size_t before = polls();
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(asking("c2", "Ana")));
    ASSERT_TRUE(ui_->waitFor("showAsking: Ana"));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", before + 4));
    const std::string stopped =
        "showWaiting: Your engineer stopped asking. Give them the code again if you still need "
        "help.";
    EXPECT_EQ(ui_->count(stopped), 1u);
    EXPECT_EQ(ui_->count("showAsking: Your engineer"), 1u);
}

TEST_F(PollTest, DecideWithoutARequestSendsNothing) {
    startWith({state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 2));
    onMainThread([](OvSession& s) {
        s.decide(true);
        s.decide(false);
    });
    EXPECT_EQ(session_->state(), OvSession::State::waiting);
    // Requests go out in order on one queue: once a rightful answer has arrived,
    // any request the presses above had wrongly queued would have arrived before it.
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(asking("c1", "Milo")));
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
    onMainThread([](OvSession& s) { s.decide(false); });
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/decide", 1));
    main_->runSync([] {});
    const auto decisions = server_.requestsTo("/ktrmm/ov/decide");
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].json(), JsonObject({{"id", "c1"}, {"decision", "deny"}}));
    EXPECT_EQ(ui_->count("showConnecting: "), 0u);
}

TEST_F(PollTest, ServerEndsStopPollingUntilANewCode) {
    const std::pair<const char*, ScriptedReply> endings[] = {
        {"state ended", ScriptedReply::json(state("ended"))},
        {"401", ScriptedReply::json({{"ok", false}}, 401)},
        {"403", ScriptedReply::raw("", 403)},
        {"404", ScriptedReply::json({{"ok", false}, {"error", "gone"}}, 404)},
    };
    startWith({state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    std::size_t round = 0;
    for (const auto& [name, ending] : endings) {
        server_.reply("/ktrmm/ov/poll", ending);
        ASSERT_TRUE(ui_->waitFor("showEnded: This session has ended.", round + 1)) << name;
        ASSERT_TRUE(waitForIdle()) << name;
        const std::size_t pollsAtEnd = polls();
        std::this_thread::sleep_for(150ms);  // room for a wrong extra poll to show up
        EXPECT_EQ(polls(), pollsAtEnd) << name;

        server_.reply("/ktrmm/ov/poll", ScriptedReply::json(state("waiting")));
        server_.replyOnce("/ktrmm/ov/register",
                          ScriptedReply::json(registered("sec-" + std::to_string(round + 2))));
        onMainThread([](OvSession& s) { s.newCode(); });
        ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", pollsAtEnd + 1)) << name;
        EXPECT_EQ(server_.requestsTo("/ktrmm/ov/poll").back().header("Authorization"),
                  "Bearer sec-" + std::to_string(round + 2))
            << name;
        ++round;
    }
    // An ended session has no secret left to end.
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/end").empty());
}

TEST_F(PollTest, PersonEndingSendsOneEndAndRegistersAgain) {
    startWith({state("live")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    server_.reply("/ktrmm/ov/register", ScriptedReply::json(registered("sec-2", "999888777")));
    onMainThread([](OvSession& s) { s.endByUser(); });
    ASSERT_TRUE(ui_->waitFor("showEnded: You ended the session."));
    ASSERT_TRUE(ui_->waitFor("setCode: 999888777 expires 4102444800"));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/end", 1));
    const auto ends = server_.requestsTo("/ktrmm/ov/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer sec-1");
    EXPECT_EQ(ends[0].body, "{}");
}

TEST_F(PollTest, ShutdownSendsTheEndAndFinishJoinsEverything) {
    startWith({state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    onMainThread([](OvSession& s) {
        s.shutdown();
        EXPECT_EQ(s.state(), OvSession::State::shutDown);
        s.finish();
    });
    const auto ends = server_.requestsTo("/ktrmm/ov/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer sec-1");
    const std::size_t pollsAtShutdown = polls();
    session_.reset();  // nothing left running: the threads were joined by finish()
    EXPECT_EQ(polls(), pollsAtShutdown);
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/end").size(), 1u);
}

TEST_F(PollTest, ShutdownAbandonsAPollInFlightAndFinishesWithinTheEndsTime) {
    // The first poll's reply is queued, so the silent reply set below cannot
    // catch it while it is still being answered.
    startWith({state("waiting"), state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::silent(30s));
    server_.reply("/ktrmm/ov/end", ScriptedReply::silent(30s));  // the server no longer answers
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 2));
    const auto started = std::chrono::steady_clock::now();
    onMainThread([](OvSession& s) { s.finish(); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/end").size(), 1u);
    EXPECT_GE(took, 3900ms);  // the end request had its 4 s
    EXPECT_LT(took, 5500ms);  // and nothing waited for the 20 s poll
}

TEST_F(PollTest, RegistrationCompletingAfterShutdownIsEndedOnce) {
    server_.reply("/ktrmm/ov/register",
                  ScriptedReply::json(registered("late-secret", "482913057")).after(300ms));
    server_.reply("/ktrmm/ov/end", ScriptedReply::json({{"ok", true}}));
    start();
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/register", 1));
    onMainThread([](OvSession& s) {
        s.shutdown();
        s.finish();
    });
    const auto ends = server_.requestsTo("/ktrmm/ov/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer late-secret");
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/poll").empty());
    main_->runSync([] {});
    EXPECT_EQ(ui_->count("setCode: 482913057 expires 4102444800"), 0u);
    EXPECT_EQ(server_.requests().size(), 2u);  // the registration and its end, nothing else
}

TEST_F(PollTest, AReplyFromAnEndedRegistrationChangesNothing) {
    struct Case {
        const char* name;
        void (OvSession::*action)();
        const char* screen;
    } const cases[] = {
        {"End", &OvSession::endByUser, "showEnded: You ended the session."},
        {"New code", &OvSession::newCode, "showBusy: Getting your code…"},
    };
    for (const auto& c : cases) {
        FakeSupportServer server(pki_);
        server.reply("/ktrmm/ov/register", ScriptedReply::json(registered("sec-1", "482913057")));
        server.reply("/ktrmm/ov/end", ScriptedReply::json({{"ok", true}}));
        server.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(state("waiting")));
        // The engineer's question arrives only after the person has acted.
        server.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(asking("c1", "Milo")).after(400ms));
        server.reply("/ktrmm/ov/poll", ScriptedReply::json(state("waiting")));
        auto ui = std::make_shared<RecordingUi>();
        OvSession::Options options;
        options.company = "Fernwick IT";
        options.waiter = [](std::counting_semaphore<>& wake,
                            std::optional<OvSession::Milliseconds> limit) {
            if (limit)
                (void)wake.try_acquire_for(std::max(OvSession::Milliseconds(1), *limit / 50));
            else
                wake.acquire();
        };
        auto session = OvSession::create(ui, server.baseUrl(), main_, options);
        main_->runSync([&] { session->start(); });
        ASSERT_TRUE(server.waitForRequests("/ktrmm/ov/poll", 2)) << c.name;
        main_->runSync([&] { ((*session).*(c.action))(); });
        ASSERT_TRUE(ui->waitFor(c.screen)) << c.name;
        // The late reply has been read and a new registration polled since.
        ASSERT_TRUE(server.waitForRequests("/ktrmm/ov/poll", 4)) << c.name;
        main_->runSync([] {});
        EXPECT_EQ(ui->count("showAsking: Milo"), 0u) << c.name;
        EXPECT_EQ(session->state(), OvSession::State::waiting) << c.name;
        main_->runSync([&] { session->shutdown(); });
    }
}

TEST_F(PollTest, OverDeepReplyIsMalformedAndPollingGoesOn) {
    // About 40 KB of nested lists in a member the consent step reads.
    const std::string deep = R"({"ok":true,"state":"asking","consent":)" + std::string(20000, '[') +
                             std::string(20000, ']') + "}";
    server_.reply("/ktrmm/ov/register", ScriptedReply::json(registered()));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::raw(deep));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json(asking("c1", "Milo")));
    start();
    EXPECT_TRUE(ui_->waitFor("setStatus: Fernwick IT did not answer (error 200). Retrying…"));
    EXPECT_TRUE(ui_->waitFor("showAsking: Milo"));
}

TEST_F(PollTest, ShutdownAfterAFailedRegistrationSendsNothing) {
    server_.reply("/ktrmm/ov/register", ScriptedReply::json({{"ok", false}}, 500));
    start();
    ASSERT_TRUE(ui_->waitFor("showError: Could not get a code (error 500)."));
    onMainThread([](OvSession& s) { s.shutdown(); });
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/end").empty());
}

TEST_F(PollTest, LiveActsOnlyOnceThePersonHasAllowed) {
    const JsonObject live = state("live", {{"live", {{"id", "L1"}, {"mode", "tiles"}}},
                                           {"consent", {{"id", "c1"}, {"tech", "Milo"}}}});
    startWith({live});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 3));
    main_->runSync([] {});
    // Before consent: nothing shown, nothing started.
    EXPECT_EQ(ui_->calls().back(), "showWaiting");
    EXPECT_EQ(session_->state(), OvSession::State::waiting);

    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(asking("c1", "Milo")));
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
    onMainThread([](OvSession& s) { s.decide(true); });
    // Allowed, and live without a WebRTC offer: the connecting screen again from the live reply.
    ASSERT_TRUE(ui_->waitFor("showConnecting: Milo", 2));
    EXPECT_EQ(session_->state(), OvSession::State::connecting);
    EXPECT_EQ(ui_->count("showLive: Milo"), 0u);
}

TEST_F(PollTest, AFreshLiveSessionPollsQuicklyUntilTheViewersOfferComes) {
    const JsonObject consent = {{"id", "c1"}, {"tech", "Milo"}};
    const JsonObject live =
        state("live", {{"live", {{"id", "L1"}, {"mode", "tiles"}}}, {"consent", consent}});
    // An offer the agent cannot answer still counts as the viewer's offer.
    const JsonObject offered = state(
        "live",
        {{"live", {{"id", "L1"}, {"mode", "webrtc"}, {"offer", "v=0"}}}, {"consent", consent}});
    startWith({asking("c1", "Milo")});
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
    onMainThread([](OvSession& s) { s.decide(true); });
    const std::size_t before = waits().size();
    const std::size_t pollsBefore = polls();
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(live));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(live));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json(offered));
    ASSERT_TRUE(ui_->waitFor(
        "setStatus: Your engineer’s viewer could not be answered. They can try again.", 3));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", polls() + 2));
    std::vector<std::optional<OvSession::Milliseconds>> after;
    const auto all = waits();
    for (std::size_t i = before; i < all.size(); ++i)
        if (!after.empty() || all[i] == 200ms) after.push_back(all[i]);
    ASSERT_GE(after.size(), 4u);
    const std::vector<std::optional<OvSession::Milliseconds>> expected = {200ms, 200ms, 1200ms,
                                                                          1200ms};
    EXPECT_EQ(std::vector(after.begin(), after.begin() + 4), expected)
        << "quick while live without an offer, the live pace once it came";
    // Each poll after a live reply asks to be held, the quick ones too: a
    // server that holds brings the offer within a round trip. Before the
    // first asking poll go the first live reply's poll (and an asking
    // reply's, when a poll was on its way as the replies were scripted).
    const auto requests = server_.requestsTo("/ktrmm/ov/poll");
    std::size_t unasked = 0;
    for (std::size_t i = pollsBefore;
         i < requests.size() && !JsonObject::parse(requests[i].body).contains("wait_ms"); ++i)
        ++unasked;
    EXPECT_GE(unasked, 1u);
    EXPECT_LE(unasked, 2u);
}

TEST_F(PollTest, ALiveAgentAsksToBeHeldAndPollsAgainAtOnceAfterAHeldReply) {
    const JsonObject consent = {{"id", "c1"}, {"tech", "Milo"}};
    // An offer it cannot answer ends the quick polls of a fresh live session.
    const JsonObject offered = state(
        "live",
        {{"live", {{"id", "L1"}, {"mode", "webrtc"}, {"offer", "v=0"}}}, {"consent", consent}});
    JsonObject held = offered;
    held["held"] = true;
    startWith({asking("c1", "Milo")});
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
    onMainThread([](OvSession& s) { s.decide(true); });
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(offered));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(offered));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(held));
    server_.replyOnce("/ktrmm/ov/poll", ScriptedReply::json(held));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json(state("waiting")));
    const std::size_t pollsBefore = polls();
    const std::size_t waitsBefore = waits().size();
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", pollsBefore + 6));

    // The first live poll follows an asking reply; each after a live one asks to be held.
    const auto requests = server_.requestsTo("/ktrmm/ov/poll");
    std::vector<int> askedWait;
    for (std::size_t i = pollsBefore; i < pollsBefore + 6; ++i)
        askedWait.push_back(JsonObject::parse(requests[i].body).value("wait_ms", 0));
    EXPECT_EQ(askedWait, (std::vector<int>{0, 1200, 1200, 1200, 1200, 0}));
    // The held replies are followed by no wait: the server waited already.
    // Before the waiting reply's pace come the two unheld live replies' waits
    // (and an asking reply's, when a poll was on its way as the replies were
    // scripted); waits after the held replies would make four or five.
    const auto all = waits();
    const auto waiting = std::find(all.begin() + static_cast<std::ptrdiff_t>(waitsBefore),
                                   all.end(), OvSession::Milliseconds(session_->pollMs()));
    ASSERT_NE(waiting, all.end());
    const auto livePace = std::find_if(std::make_reverse_iterator(waiting), all.rend(),
                                       [](const auto& wait) { return wait != 1200ms; });
    const auto livePaceWaits = livePace - std::make_reverse_iterator(waiting);
    EXPECT_GE(livePaceWaits, 2);
    EXPECT_LE(livePaceWaits, 3);
}

TEST_F(PollTest, WindowCallsAreDroppedOnceTheWindowIsGone) {
    startWith({asking("c1", "Milo")});
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
    std::weak_ptr<RecordingUi> weakUi = ui_;
    auto keptForInspection = ui_;
    ui_ =
        std::make_shared<RecordingUi>();  // the fixture's window is a new one the session never saw
    keptForInspection.reset();
    main_->runSync([] {});  // a window call in progress holds the window until it returns
    EXPECT_TRUE(weakUi.expired());
    onMainThread([](OvSession& s) { s.decide(true); });
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/decide", 1));
    EXPECT_TRUE(ui_->calls().empty());
}

}  // namespace
}  // namespace ov::test
