#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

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
    EXPECT_NE(text.substr(text.rfind('\n', sam) + 1, 80), text.substr(text.rfind('\n', kit) + 1, 80))
        << "the same password gives the same key: no salt";
    EXPECT_EQ(text.substr(text.rfind('\n', sam) + 1, 12), "scrypt$10$8$");
    struct stat info {};
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The stored form is the one hashPassword gives at the default cost.
    EXPECT_TRUE(EngineerAccounts::checkPassword("pw pw pw pw", EngineerAccounts::hashPassword("pw pw pw pw")));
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
    EXPECT_NE(tool.add("Ann\tLee", "long enough password", 10), "") << "a control character in the name";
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

TEST_F(AccountsTest, TheSubcommandTakesThePasswordOnStandardInput) {
    const std::string command = std::string(ORVELA_TEST_SERVER_BINARY) + " account add 'Ann Lee' --accounts " + file_ + " --cost 10";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs("password from a script\n", pipe);
    ASSERT_EQ(pclose(pipe), 0);
    EngineerAccounts accounts(file_, 0ms);
    EXPECT_TRUE(accounts.verify("Ann Lee", "password from a script"));

    FILE* list = popen((std::string(ORVELA_TEST_SERVER_BINARY) + " account list --accounts " + file_).c_str(), "r");
    ASSERT_NE(list, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, list), nullptr);
    EXPECT_STREQ(line, "Ann Lee\n");
    EXPECT_EQ(pclose(list), 0);
    EXPECT_NE(std::system((std::string(ORVELA_TEST_SERVER_BINARY) + " account remove Nobody --accounts " + file_ + " 2>/dev/null").c_str()), 0);
}

class SignInTest : public ::testing::Test, public ServerFixture {
protected:
    HttpReply attempt(const std::string& name, const std::string& password) {
        return request("POST", "/console/api/signin", json{{"name", name}, {"password", password}}.dump());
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
        EXPECT_EQ(delay("198.51.100.7", "Sam").count(), expected[failures]) << failures << " failures";
        EXPECT_EQ(delay("203.0.113.9", "Sam").count(), expected[failures]) << "the account, from anywhere";
        EXPECT_EQ(delay("198.51.100.7", "Kit").count(), expected[failures]) << "the address, for any account";
        EXPECT_EQ(service_.signIn("198.51.100.7", json{{"name", "Sam"}, {"password", "wrong password"}}, cookie).status, 401);
    }
    EXPECT_EQ(delay("203.0.113.9", "Kit").count(), 0) << "another account from another address";
    clock_.advance(10min);
    EXPECT_EQ(delay("198.51.100.7", "Sam").count(), 0) << "failures leave the window";
}

TEST_F(SignInTest, TheRightPasswordIsHeldBackButNeverLockedOut) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt("Sam", "a wrong password").status, 401);
    EXPECT_EQ(delay("127.0.0.1", "Kit").count(), 160);
    // Everyone behind this address is slowed, not refused.
    EXPECT_EQ(attempt("Kit", kPassword).status, 200);
    EXPECT_EQ(attempt("Sam", kPassword).status, 200);
}

TEST_F(SignInTest, ARemovedAccountsSignInsStopWorking) {
    const std::string cookie = signIn("Kit");
    EXPECT_EQ(console("me", cookie).status, 200);
    EngineerAccounts tool(pki_.directory() + "/accounts", 0ms);
    ASSERT_EQ(tool.remove("Kit"), "");
    EXPECT_EQ(console("me", cookie).status, 401);
    EXPECT_EQ(attempt("Kit", kPassword).status, 401);
}

}  // namespace
}  // namespace ov::server::test
