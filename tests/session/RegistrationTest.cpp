#include <map>

#include "SessionFixture.h"
#include "api/App.h"
#include "session/Host.h"

namespace ov::test {
namespace {

using RegistrationTest = SessionFixture;

TEST_F(RegistrationTest, ShowsTheCodeWithItsExpiryThenPollsWithTheSecret) {
    server_.reply("/ktrmm/ov/register", ScriptedReply::json(registered("sec-1", "482913057")));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    start();

    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    ASSERT_TRUE(ui_->waitFor("showWaiting"));
    const auto calls = ui_->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "showBusy: Getting your code…");
    EXPECT_EQ(calls[1], "setCode: 482913057 expires 4102444800");
    EXPECT_EQ(calls[2], "showWaiting");

    const auto registration = server_.requestsTo("/ktrmm/ov/register").at(0);
    EXPECT_FALSE(registration.hasHeader("Authorization"));
    EXPECT_EQ(registration.header("User-Agent"), "Orvela/1.0.2");
    const JsonObject body = registration.json();
    EXPECT_EQ(body["host"], Host::current().name);
    EXPECT_EQ(body["user"], Host::personName());
    EXPECT_EQ(body["os"], Host::current().os);
    EXPECT_EQ(body["version"], "1.0.2");
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/poll").at(0).header("Authorization"), "Bearer sec-1");
}

TEST_F(RegistrationTest, MissingOrAbsurdExpiryIsHandled) {
    server_.replyOnce("/ktrmm/ov/register",
                      ScriptedReply::json(registered("s", "123456", {{"expires", 0}})));
    server_.replyOnce("/ktrmm/ov/register",
                      ScriptedReply::json(registered("s", "123456", {{"expires", 9e18}})));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    start();
    ASSERT_TRUE(ui_->waitFor("setCode: 123456"));  // no expiry at all
    onMainThread([](OvSession& s) { s.newCode(); });
    // Clamped to the clock's last second (in 2262) instead of overflowing it.
    EXPECT_TRUE(ui_->waitFor("setCode: 123456 expires 9223372036"));
}

std::string errorLine(const char* message) {
    std::string line = "showError: ";
    line += message;
    return line;
}

struct FailureCase {
    const char* name;
    ScriptedReply reply;
    const char* company;
    const char* message;
};

TEST_F(RegistrationTest, FailuresShowThePersonsMessageAndWaitForTryAgain) {
    const FailureCase cases[] = {
        {"rate limit wins over error text",
         ScriptedReply::json({{"ok", false}, {"error", "slow down"}}, 429), "Fernwick IT",
         "Too many codes have been asked for from this network. Please wait a few minutes and try "
         "again."},
        {"error text", ScriptedReply::json({{"ok", false}, {"error", "Provider is closed."}}, 500),
         "Fernwick IT", "Provider is closed."},
        {"no error text", ScriptedReply::json({{"ok", false}, {"error", ""}}, 500), "Fernwick IT",
         "Could not get a code (error 500)."},
        {"ok false", ScriptedReply::json({{"ok", false}}), "Fernwick IT",
         "Could not get a code (error 200)."},
        {"not an object", ScriptedReply::raw("<html>oops</html>", 502), "Fernwick IT",
         "Could not get a code (error 502)."},
        {"truncated", ScriptedReply::raw(R"({"ok":true,"secret":"a)"), "Fernwick IT",
         "Could not get a code (error 200)."},
        {"redirect", ScriptedReply::redirect("https://elsewhere.test/"), "Fernwick IT",
         "Could not get a code (error 302)."},
        {"short code", ScriptedReply::json(registered("s", "12345")), "Fernwick IT",
         "Fernwick IT sent back an unexpected answer. Please try again."},
        {"no secret", ScriptedReply::json(registered("", "123456")), "",
         "your IT provider sent back an unexpected answer. Please try again."},
        {"wrong types", ScriptedReply::json({{"ok", true}, {"secret", {1}}, {"code", nullptr}}),
         "Acme", "Acme sent back an unexpected answer. Please try again."},
    };
    std::size_t expectedErrors = 0;
    std::map<std::string, std::size_t> shown;  // rows may share a message: count each showing
    start("", "Fernwick IT");
    for (const auto& c : cases) {
        if (std::string(c.company) != "Fernwick IT") continue;
        server_.replyOnce("/ktrmm/ov/register", c.reply);
        if (expectedErrors > 0) onMainThread([](OvSession& s) { s.newCode(); });
        ++expectedErrors;
        const std::string line = errorLine(c.message);
        EXPECT_TRUE(ui_->waitFor(line, ++shown[line])) << c.name;
        EXPECT_TRUE(waitForIdle()) << c.name;
        // The row's own registration was answered with this line, and no other error came.
        main_->runSync([] {});
        std::size_t errors = 0;
        for (const auto& call : ui_->calls()) errors += call.rfind("showError: ", 0) == 0;
        EXPECT_EQ(errors, expectedErrors) << c.name;
    }
    EXPECT_TRUE(waitForIdle());
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/poll").empty());
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/end").size(), 0u);

    // The cases named for another company run in sessions of their own.
    for (const auto& c : cases) {
        if (std::string(c.company) == "Fernwick IT") continue;
        FakeSupportServer other(pki_);
        other.reply("/ktrmm/ov/register", c.reply);
        auto ui = std::make_shared<RecordingUi>();
        OvSession::Options options;
        options.company = c.company;
        auto session = OvSession::create(ui, other.baseUrl(), main_, options);
        main_->runSync([&] { session->start(); });
        EXPECT_TRUE(ui->waitFor(errorLine(c.message))) << c.name;
        session->shutdown();
    }
}

TEST_F(RegistrationTest, UnreachableServerNamesTheProvider) {
    start("https://localhost:1", "");
    EXPECT_TRUE(
        ui_->waitFor("showError: Could not reach your IT provider. Check this computer is online, "
                     "then try again."));
}

TEST_F(RegistrationTest, PollIntervalIsTakenFromEveryOkReply) {
    struct Case {
        JsonObject pollMs;
        int expected;
    };
    const Case cases[] = {{nullptr, 2000}, {0, 2000},      {-5, 2000},     {1, 1000},
                          {999, 1000},     {1000, 1000},   {1001, 1001},   {9999, 9999},
                          {10000, 10000},  {50000, 10000}, {"1500", 1500}, {"15x", 2000}};
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    start();
    int attempt = 0;
    for (const auto& c : cases) {
        JsonObject reply =
            registered("s" + std::to_string(attempt), "12345" + std::to_string(attempt));
        if (!c.pollMs.is_null()) reply["poll_ms"] = c.pollMs;
        server_.replyOnce("/ktrmm/ov/register", ScriptedReply::json(reply));
        if (attempt > 0) onMainThread([](OvSession& s) { s.newCode(); });
        ASSERT_TRUE(
            ui_->waitFor("setCode: 12345" + std::to_string(attempt) + " expires 4102444800"));
        EXPECT_EQ(session_->pollMs(), c.expected) << c.pollMs.dump();
        ++attempt;
    }
    // A reply with a code too short is refused, but its interval still counts.
    server_.replyOnce("/ktrmm/ov/register",
                      ScriptedReply::json(registered("s", "1234", {{"poll_ms", 4321}})));
    onMainThread([](OvSession& s) { s.newCode(); });
    ASSERT_TRUE(
        ui_->waitFor("showError: Fernwick IT sent back an unexpected answer. Please try again."));
    EXPECT_EQ(session_->pollMs(), 4321);
}

TEST_F(RegistrationTest, NewCodeEndsTheOldRegistrationBeforeRegisteringAgain) {
    server_.replyOnce("/ktrmm/ov/register",
                      ScriptedReply::json(registered("old-secret", "111111")));
    server_.replyOnce("/ktrmm/ov/register",
                      ScriptedReply::json(registered("new-secret", "222222")).after(300ms));
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    server_.reply("/ktrmm/ov/end", ScriptedReply::json({{"ok", true}}));
    start();
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 1));
    onMainThread([](OvSession& s) { s.newCode(); });
    ASSERT_TRUE(ui_->waitFor("setCode: 222222 expires 4102444800"));
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/poll", 2));

    std::vector<std::string> order;
    for (const auto& request : server_.requests())
        order.push_back(request.path + " " + request.header("Authorization"));
    const auto end = std::find(order.begin(), order.end(), "/ktrmm/ov/end Bearer old-secret");
    ASSERT_NE(end, order.end());
    ASSERT_NE(end + 1, order.end());
    EXPECT_EQ(*(end + 1), "/ktrmm/ov/register ");
    ASSERT_NE(end + 2, order.end());
    EXPECT_EQ(*(end + 2), "/ktrmm/ov/poll Bearer new-secret");
    EXPECT_EQ(ui_->count("showBusy: Getting your code…"), 2u);
}

}  // namespace
}  // namespace ov::test
