#include <gtest/gtest.h>

#include "api/Json.h"
#include "session/Host.h"

namespace ov {
namespace {

TEST(HostTest, OsTextHasThreeNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "Linux 6.1.0"}, {"5.15", "Linux 5.15.0"},      {"6", "Linux 6.0.0"},
        {"6.8.12.4", "Linux 6.8.12"},      {"4.19.0rc1", "Linux 4.19.0"}, {"", "Linux 0.0.0"},
        {"06.01.002", "Linux 6.1.2"},
    };
    for (const auto& [release, expected] : cases)
        EXPECT_EQ(Host::osText("Linux", release), expected) << release;
}

TEST(HostTest, CurrentDescribesThisMachineOnce) {
    const Host& host = Host::current();
    EXPECT_FALSE(host.name.empty());
    EXPECT_EQ(host.os.rfind("Linux ", 0), 0u);
    EXPECT_EQ(&Host::current(), &host);
    EXPECT_FALSE(Host::personName().empty());
}

TEST(HostTest, PersonNameIsTheFullNameElseTheLoginAlwaysValidUtf8) {
    struct Case {
        const char* gecos;
        const char* login;
        std::string expected;
    } const cases[] = {
        {"Ana Lind,Room 4,,", "ana", "Ana Lind"},
        {",Room 4", "ana", "ana"},
        {nullptr, "ana", "ana"},
        {nullptr, nullptr, ""},
        {"Jos\xe9 Ruiz", "jose", "Jos\xef\xbf\xbd Ruiz"},  // Latin-1 é becomes U+FFFD
        {"Jos\xc3\xa9", "jose", "Jos\xc3\xa9"},            // UTF-8 é stays
        {"", "b\xff", "b\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        const std::string name = Host::personNameFrom(c.gecos, c.login);
        EXPECT_EQ(name, c.expected) << (c.gecos ? c.gecos : "(none)");
        // The registration body must be writable, or it would go out as "{}".
        EXPECT_NO_THROW((void)JsonObject({{"user", name}}).dump());
    }
}

}  // namespace
}  // namespace ov
