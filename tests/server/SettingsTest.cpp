#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerSettings.h"

namespace ov::server {
namespace {

ParsedArguments parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvela-server");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(SettingsTest, BothRolesFromFlags) {
    const ParsedArguments parsed = parse({"--cert",
                                          "c.pem",
                                          "--key=k.pem",
                                          "--port",
                                          "0",
                                          "--origin-host",
                                          "Orvela.Brenmoor.com",
                                          "--vouch",
                                          "Support.Fernwick.test=Fernwick IT",
                                          "--vouch",
                                          "bare.example.test=",
                                          "--provider-host",
                                          "support.fernwick.test",
                                          "--brand-company",
                                          std::string(80, 'x'),
                                          "--brand-accent",
                                          "#1A7f5a",
                                          "--code-minutes",
                                          "5",
                                          "--register-limit",
                                          "7",
                                          "--accounts",
                                          "a.txt",
                                          "--threads",
                                          "3",
                                          "--max-connections-per-address",
                                          "9",
                                          "--register-net-limit",
                                          "50",
                                          "--register-wide-limit",
                                          "400",
                                          "--register-family-limit",
                                          "4000",
                                          "--max-waiting",
                                          "99"});
    ASSERT_EQ(parsed.error, "");
    const ServerSettings& s = parsed.settings;
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.keyFile, "k.pem");
    EXPECT_EQ(s.originHosts, std::vector<std::string>{"orvela.brenmoor.com"});
    EXPECT_EQ(s.vouched.at("support.fernwick.test"), "Fernwick IT");
    EXPECT_EQ(s.vouched.at("bare.example.test"), "");
    EXPECT_EQ(s.publicUrl, "https://support.fernwick.test");
    EXPECT_TRUE(s.customBrand);
    EXPECT_EQ(s.session.codeLifetime, Seconds(300));
    EXPECT_EQ(s.session.registerLimit, 7);
    EXPECT_EQ(s.session.registerNetLimit, 50);
    EXPECT_EQ(s.session.registerWideLimit, 400);
    EXPECT_EQ(s.session.registerFamilyLimit, 4000);
    EXPECT_EQ(s.session.maxWaiting, 99);
    EXPECT_EQ(s.accountsFile, "a.txt");
    EXPECT_EQ(s.http.threads, 3);
    EXPECT_EQ(s.http.maxConnectionsPerAddress, 9);
    EXPECT_TRUE(s.origin() && s.provider());
}

TEST(SettingsTest, UnusableArgumentsAreRefused) {
    const std::vector<std::string> base = {
        "--cert",          "c.pem",          "--key",      "k.pem",
        "--provider-host", "p.example.test", "--accounts", "a.txt"};
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--port", "http"},
        {"--port", "70000"},
        {"--vouch", "no-company-separator"},
        {"--brand-accent", "green"},
        {"--brand-accent", "#12345"},
        {"--brand-company", std::string(81, 'x')},
        {"--brand-company", ""},
        {"--public-url", "http://p.example.test"},
        {"--poll-ms", "500"},
        {"--code-minutes", "0"},
        {"--threads"},
        {"--threads", "0"},
        {"--engineer-token-file", "t.txt"},
        {"--metrics-listen", "9464"},
        {"--metrics-listen", "127.0.0.1:http"},
        {"--log-format", "xml"},
        {"--drain-seconds", "0"},
        {"--help=yes"},
    };
    for (const auto& extra : bad) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_NE(parse(args).error, "") << extra[0];
    }
    EXPECT_NE(parse({"--provider-host", "p.example.test"}).error, "") << "no certificate";
    EXPECT_NE(parse({"--cert", "c.pem", "--key", "k.pem"}).error, "") << "no role";
    EXPECT_NE(
        parse({"--cert", "c.pem", "--key", "k.pem", "--provider-host", "p.example.test"}).error, "")
        << "no accounts";
    EXPECT_TRUE(parse({"--help"}).help);
    std::vector<std::string> ops = base;
    ops.insert(ops.end(),
               {"--metrics-listen", "[::1]:0", "--log-format", "json", "--drain-seconds", "5"});
    const ParsedArguments parsed = parse(ops);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.settings.metricsListen, "::1");
    EXPECT_EQ(parsed.settings.metricsPort, 0);
    EXPECT_EQ(parsed.settings.logFormat, LogFormat::json);
    EXPECT_EQ(parsed.settings.drainTime, std::chrono::seconds(5));
    // "é" is two bytes but one character: 80 of them fit.
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += "\xc3\xa9";
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--brand-company", accented});
    EXPECT_EQ(parse(args).error, "");
}

}  // namespace
}  // namespace ov::server
