#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "RawTlsClient.h"
#include "ServerFixture.h"

namespace ov::server::test {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AccountsTest : public ::testing::Test {
  protected:
    ov::test::TestPki pki_{{"localhost"}};
    const std::string file_ = pki_.directory() + "/engineers";
};

TEST_F(AccountsTest, PasswordsAreKeptOnlyAsSaltedScryptKeys) {
    EngineerAccounts accounts(file_, 0ms);
    ASSERT_EQ(accounts.add("  Sam Okafor ", "first password here", 10), "");
    ASSERT_EQ(accounts.add("Kit", "first password here", 10), "");
    EXPECT_TRUE(accounts.verify("Sam Okafor", "first password here"));
    EXPECT_FALSE(accounts.verify("Sam Okafor", "first password her"));
    EXPECT_FALSE(accounts.verify("Nobody", "first password here"));
    EXPECT_EQ(accounts.names(), (std::vector<std::string>{"Kit", "Sam Okafor"}));

    const std::string text = readAll(file_);
    EXPECT_EQ(text.find("first password"), std::string::npos);
    const auto sam = text.find("\tSam Okafor\n");
    const auto kit = text.find("\tKit\n");
    ASSERT_NE(sam, std::string::npos);
    ASSERT_NE(kit, std::string::npos);
    EXPECT_NE(text.substr(text.rfind('\n', sam) + 1, 80),
              text.substr(text.rfind('\n', kit) + 1, 80))
        << "the same password gives the same key: no salt";
    EXPECT_EQ(text.substr(text.rfind('\n', sam) + 1, 12), "scrypt$10$8$");
    struct stat info {};
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The stored form is the one hashPassword gives at the default cost.
    EXPECT_TRUE(EngineerAccounts::checkPassword("pw pw pw pw",
                                                EngineerAccounts::hashPassword("pw pw pw pw")));
    EXPECT_EQ(EngineerAccounts::hashPassword("pw pw pw pw").rfind("scrypt$15$8$1$", 0), 0u);
    EXPECT_FALSE(EngineerAccounts::checkPassword("pw", "scrypt$15$8$1$zz$00"));
}

TEST_F(AccountsTest, ChangesAreRefusedOrAppliedAndSeenByTheServer) {
    EngineerAccounts tool(file_, 0ms);
    EngineerAccounts server(file_, 0ms);
    ASSERT_EQ(tool.add("Sam", "first password here", 10), "");
    ASSERT_EQ(server.load(), "");
    EXPECT_TRUE(server.verify("Sam", "first password here"));

    EXPECT_NE(tool.add("Sam", "another password", 10), "") << "a name is taken once";
    EXPECT_NE(tool.add("Ann", "short", 10), "") << "too short a password";
    EXPECT_NE(tool.add("Ann\tLee", "long enough password", 10), "")
        << "a control character in the name";
    EXPECT_NE(tool.add(std::string(65, 'x'), "long enough password", 10), "");
    EXPECT_NE(tool.setPassword("Nobody", "long enough password", 10), "");
    EXPECT_NE(tool.remove("Nobody"), "");

    ASSERT_EQ(tool.setPassword("Sam", "second password here", 10), "");
    EXPECT_FALSE(server.verify("Sam", "first password here"));
    EXPECT_TRUE(server.verify("Sam", "second password here"));
    ASSERT_EQ(tool.remove("Sam"), "");
    EXPECT_FALSE(server.exists("Sam"));
    EXPECT_FALSE(server.verify("Sam", "second password here"));

    std::ofstream(file_) << "not an account line\n";
    EXPECT_NE(EngineerAccounts(file_).load(), "");
}

TEST_F(AccountsTest, AnUnknownNameCostsWhatSomeAccountCosts) {
    EngineerAccounts accounts(file_, 0ms);
    ASSERT_EQ(accounts.add("Ann", "first password here", 10), "");
    ASSERT_EQ(accounts.add("Zed", "first password here", 13), "");
    EXPECT_EQ(accounts.costLog2For("Ann"), 10);
    EXPECT_EQ(accounts.costLog2For("Zed"), 13);
    std::set<int> costs;
    for (int i = 0; i < 64; ++i) {
        const std::string unknown = "Nobody " + std::to_string(i);
        costs.insert(accounts.costLog2For(unknown));
        EXPECT_EQ(accounts.costLog2For(unknown), accounts.costLog2For(unknown))
            << "one name, one cost";
    }
    EXPECT_EQ(costs, (std::set<int>{10, 13})) << "unknown names take the costs real ones do";
    EXPECT_EQ(EngineerAccounts(pki_.directory() + "/none", 0ms).costLog2For("Ann"), 0);
}

TEST_F(AccountsTest, TheSubcommandTakesThePasswordOnStandardInput) {
    const std::string command = std::string(ORVELA_TEST_SERVER_BINARY) +
                                " account add 'Ann Lee' --accounts " + file_ + " --cost 10";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs("password from a script\n", pipe);
    ASSERT_EQ(pclose(pipe), 0);
    EngineerAccounts accounts(file_, 0ms);
    EXPECT_TRUE(accounts.verify("Ann Lee", "password from a script"));

    FILE* list = popen(
        (std::string(ORVELA_TEST_SERVER_BINARY) + " account list --accounts " + file_).c_str(),
        "r");
    ASSERT_NE(list, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, list), nullptr);
    EXPECT_STREQ(line, "Ann Lee\n");
    EXPECT_EQ(pclose(list), 0);
    EXPECT_NE(std::system((std::string(ORVELA_TEST_SERVER_BINARY) +
                           " account remove Nobody --accounts " + file_ + " 2>/dev/null")
                              .c_str()),
              0);
}

TEST_F(AccountsTest, CommandsRunAtTheSameTimeEachApply) {
    constexpr int kCommands = 8;
    std::vector<FILE*> pipes;
    for (int i = 0; i < kCommands; ++i) {
        // At 2^14 each key takes tens of milliseconds, so the commands' reads and writes overlap.
        const std::string command = std::string(ORVELA_TEST_SERVER_BINARY) +
                                    " account add Engineer" + std::to_string(i) + " --accounts " +
                                    file_ + " --cost 14";
        pipes.push_back(popen(command.c_str(), "w"));
        ASSERT_NE(pipes.back(), nullptr);
    }
    // Every command has its password before any finishes, so their edits overlap.
    for (FILE* pipe : pipes) {
        std::fputs("password from a script\n", pipe);
        std::fflush(pipe);
    }
    for (FILE* pipe : pipes) EXPECT_EQ(pclose(pipe), 0);
    EngineerAccounts accounts(file_, 0ms);
    EXPECT_EQ(accounts.names().size(), static_cast<std::size_t>(kCommands)) << readAll(file_);
    for (const auto& entry : std::filesystem::directory_iterator(pki_.directory())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("engineers.", 0) != 0 || name == "engineers.lock")
            << "a temporary file is left: " << name;
    }
}

class SignInTest : public ::testing::Test, public ServerFixture {
  protected:
    explicit SignInTest(SupportService::Options options = defaults()) : ServerFixture(options) {}

    HttpReply attempt(const std::string& name, const std::string& password) {
        return request("POST", "/console/api/signin",
                       json{{"name", name}, {"password", password}}.dump());
    }
    std::chrono::milliseconds delay(const std::string& address, const std::string& name) {
        return service_.signInDelay(address, json{{"name", name}});
    }
};

TEST_F(SignInTest, WrongPasswordsSlowDownTheAccountAndTheAddress) {
    std::string cookie;
    // Three free failures, then 20, 40, 80 ms and no more than 160 ms.
    for (int failures = 0; failures < 8; ++failures) {
        const std::vector<long> expected = {0, 0, 0, 20, 40, 80, 160, 160};
        EXPECT_EQ(delay("198.51.100.7", "Sam").count(), expected[failures])
            << failures << " failures";
        EXPECT_EQ(delay("203.0.113.9", "Sam").count(), expected[failures])
            << "the account, from anywhere";
        EXPECT_EQ(delay("198.51.100.7", "Kit").count(), expected[failures])
            << "the address, for any account";
        EXPECT_EQ(service_
                      .signIn("198.51.100.7", json{{"name", "Sam"}, {"password", "wrong password"}},
                              cookie)
                      .status,
                  401);
    }
    EXPECT_EQ(delay("203.0.113.9", "Kit").count(), 0) << "another account from another address";
    clock_.advance(10min);
    EXPECT_EQ(delay("198.51.100.7", "Sam").count(), 0) << "failures leave the window";
}

TEST_F(SignInTest, WrongPasswordsNeverLockTheRightOneOut) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt("Sam", "a wrong password").status, 401);
    EXPECT_EQ(delay("127.0.0.1", "Kit").count(), 160);
    // Everyone behind this address is slowed, not refused.
    EXPECT_EQ(attempt("Kit", kPassword).status, 200);
    EXPECT_EQ(attempt("Sam", kPassword).status, 200);
}

TEST_F(SignInTest, ANewPasswordOrARemovalEndsEverySignInOfThatAccount) {
    EngineerAccounts tool(pki_.directory() + "/accounts", 0ms);
    const std::string other = signIn("Sam");
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a new password", [&] { ASSERT_EQ(tool.setPassword("Kit", kPassword, kTestCost), ""); }},
        {"removed", [&] { ASSERT_EQ(tool.remove("Kit"), ""); }},
        {"removed and added again",
         [&] {
             ASSERT_EQ(tool.remove("Kit"), "");
             ASSERT_EQ(tool.add("Kit", kPassword, kTestCost), "");
         }},
    };
    for (const auto& [name, change] : cases) {
        if (!accounts_.exists("Kit")) {
            ASSERT_EQ(tool.add("Kit", kPassword, kTestCost), "");
        }
        const std::vector<std::string> cookies = {signIn("Kit"), signIn("Kit")};
        for (const auto& cookie : cookies) ASSERT_EQ(console("me", cookie).status, 200) << name;
        change();
        for (const auto& cookie : cookies) EXPECT_EQ(console("me", cookie).status, 401) << name;
        EXPECT_EQ(console("me", other).status, 200) << name << ": another account's sign-in";
    }
    EXPECT_EQ(attempt("Kit", kPassword).status, 200) << "the account as it is now";
    ASSERT_EQ(tool.remove("Kit"), "");
    EXPECT_EQ(attempt("Kit", kPassword).status, 401);
}

// Every wrong sign-in held back for seconds, so an attacker's stay in flight
// while someone else signs in.
SupportService::Options slowFailures() {
    SupportService::Options options = ServerFixture::defaults();
    options.signInFreeFailures = 0;
    options.signInDelayStep = 3s;
    options.signInDelayMax = 3s;
    return options;
}

class SignInLockOutTest : public SignInTest {
  protected:
    SignInLockOutTest() : SignInTest(slowFailures()) {}

    // A wrong sign-in from source, sent without waiting for its answer.
    std::unique_ptr<RawTlsClient> wrongSignIn(const std::string& source,
                                              const std::string& name) const {
        auto client = std::make_unique<RawTlsClient>(port_, pki_.caFile(), source);
        const std::string body = json{{"name", name}, {"password", "a wrong password"}}.dump();
        if (!client->handshake() || !client->send("POST /console/api/signin HTTP/1.1\r\nHost: "
                                                  "localhost\r\nContent-Type: application/json\r\n"
                                                  "Content-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body))
            throw std::runtime_error("cannot send a sign-in");
        return client;
    }
};

TEST_F(SignInLockOutTest, OthersWrongSignInsNeverRefuseTheRightPassword) {
    struct Case {
        std::string name;
        std::vector<std::string> sources;  // each sends three wrong sign-ins
        bool randomNames;                  // or all naming the victim
        std::string victim;
    };
    std::vector<std::string> many;
    for (int i = 1; i <= 24; ++i) many.push_back("127.0.2." + std::to_string(i));
    const std::vector<Case> cases = {
        {"wrong sign-ins naming the account", {"127.0.1.1", "127.0.1.2"}, false, "Sam"},
        {"24 addresses with random names", many, true, "Kit"},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<RawTlsClient>> attackers;
        for (const auto& source : c.sources)
            for (int i = 0; i < 3; ++i)
                attackers.push_back(
                    wrongSignIn(source, c.randomNames ? crypto::randomHex(6) : c.victim));
        std::this_thread::sleep_for(
            300ms);  // the server has read them; their answers are held for seconds
        EXPECT_EQ(attempt(c.victim, kPassword).status, 200) << c.name;
        for (auto& attacker : attackers) {
            const std::string answer = attacker->receive("\"ok\":false");
            EXPECT_TRUE(answer.rfind("HTTP/1.1 401", 0) == 0 ||
                        answer.rfind("HTTP/1.1 429", 0) == 0)
                << c.name << ": " << answer.substr(0, 40);
        }
    }
}

}  // namespace
}  // namespace ov::server::test
