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
        server_.reply("/ktrmm/ov/register", ScriptedReply::json(registered("sec-1", "482913057", extra)));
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
    const std::vector<std::optional<OvSession::Milliseconds>> expected = {
        3000ms, 1200ms, 1200ms, 1200ms, 3000ms, 5000ms};
    const auto seen = waits();
    ASSERT_GE(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "poll " << i;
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
    startWith({asking("c1", "Milo Brenmoor"), asking("c1", "Milo Brenmoor"), asking("c1", "Milo Brenmoor")});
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
        "showWaiting: Your engineer stopped asking. Give them the code again if you still need help.";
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
    main_->runSync([] {});
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/decide").empty());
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

TEST_F(PollTest, ShutdownSendsTheEndBeforeReturningAndStopsTheThread) {
    startWith({state("waiting")});
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    onMainThread([](OvSession& s) { s.shutdown(); });
    const auto ends = server_.requestsTo("/ktrmm/ov/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer sec-1");

    std::weak_ptr<OvSession> weak = session_;
    session_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/end").size(), 1u);
}

TEST_F(PollTest, ShutdownAfterAFailedRegistrationSendsNothing) {
    server_.reply("/ktrmm/ov/register", ScriptedReply::json({{"ok", false}}, 500));
    start();
    ASSERT_TRUE(ui_->waitFor("showError: Could not get a code (error 500)."));
    onMainThread([](OvSession& s) { s.shutdown(); });
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/end").empty());
}

TEST_F(PollTest, WindowCallsAreDroppedOnceTheWindowIsGone) {
    startWith({asking("c1", "Milo")});
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
    std::weak_ptr<RecordingUi> weakUi = ui_;
    auto keptForInspection = ui_;
    ui_ = std::make_shared<RecordingUi>();  // the fixture's window is a new one the session never saw
    keptForInspection.reset();
    main_->runSync([] {});  // a window call in progress holds the window until it returns
    EXPECT_TRUE(weakUi.expired());
    onMainThread([](OvSession& s) { s.decide(true); });
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/decide", 1));
    EXPECT_TRUE(ui_->calls().empty());
}

}  // namespace
}  // namespace ov::test
