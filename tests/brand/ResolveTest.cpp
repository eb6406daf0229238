#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrandFixture.h"
#include "api/Json.h"

namespace ov {
namespace {

using test::kProviderHost;
using test::ScriptedReply;

const std::string kNotLinked =
    "This copy of Orvela isn’t linked to a recognised provider. Download it again from your IT "
    "provider’s website.";
const std::string kNotAvailable = "Orvela isn’t available from this provider.";
const std::string kTaggedName = "Fernwick Support@support.fernwick.test (2).app";

// A JSON object of exactly `size` bytes with the given leading members.
std::string objectOfSize(const std::string& members, std::size_t size) {
    const std::string frame = "{" + members + R"(,"pad":""})";
    return "{" + members + R"(,"pad":")" + std::string(size - frame.size(), 'x') + "\"}";
}

std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

class ResolveTest : public test::BrandServers {
  protected:
    OvBrand brand;  // as the last resolve() made it

    // Resolves like the launch does, keeping the brand for the checks after it.
    std::optional<std::string> resolve(std::string_view name) {
        OvBrand::Resolution resolution = OvBrand::resolve(name);
        brand = std::move(resolution.brand);
        return resolution.refusal;
    }

    void vouchFor(const nlohmann::json& extra = {{"company", "Fernwick IT"}}) {
        nlohmann::json reply = {{"ok", true}, {"vouched", true}};
        reply.update(extra);
        origin_.reply("/ktrmm/ov/vouch", ScriptedReply::json(reply));
    }

    void expectPlainProvider(const std::string& company) {
        EXPECT_EQ(brand.server, "https://" + kProviderHost);
        EXPECT_EQ(brand.host, kProviderHost);
        EXPECT_EQ(brand.company, company);
        EXPECT_FALSE(brand.isKt);
        EXPECT_EQ(brand.accent, OvBrand::neutralAccent());
        EXPECT_FALSE(brand.logo.has_value());
    }

    void expectMakersBrand() {
        EXPECT_EQ(brand.server, OvBrand::kOriginServer);
        EXPECT_EQ(brand.host, OvBrand::kOriginHost);
        EXPECT_EQ(brand.company, "Brenmoor Group");
        EXPECT_TRUE(brand.isKt);
        EXPECT_EQ(brand.accent, OvBrand::ktAccent());
        ASSERT_TRUE(brand.logo.has_value());
        EXPECT_EQ(brand.logo->width, OvBrand::builtInMark()->width);
    }
};

TEST_F(ResolveTest, UntaggedOrMakersHostRunsTheMakersBrand) {
    origin_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}}));
    const std::vector<std::string> names = {
        "Orvela.app",
        "orvela",
        "Orvela@fernwick",
        "Orvela@support_desk.fernwick.test.app",
        "Orvela@" + OvBrand::kOriginHost + ".app",
        "Orvela@EU." + OvBrand::kOriginHost,
    };
    for (const auto& name : names) {
        EXPECT_EQ(resolve(name), std::nullopt) << name;
        expectMakersBrand();
    }
    EXPECT_TRUE(origin_.requestsTo("/ktrmm/ov/vouch").empty());
    EXPECT_TRUE(provider_.requests().empty());
    const auto requests = origin_.requestsTo("/ktrmm/ov/brand");
    ASSERT_EQ(requests.size(), names.size());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Host"), OvBrand::kOriginHost);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Orvela/1.0.2");
}

TEST_F(ResolveTest, MakersBrandReplyDecidesAvailability) {
    const struct {
        const char* name;
        ScriptedReply reply;
        bool available;
    } cases[] = {
        {"plain", ScriptedReply::json({{"ok", true}}), true},
        {"available", ScriptedReply::json({{"ok", true}, {"available", true}}), true},
        {"available as 1", ScriptedReply::json({{"ok", true}, {"available", 1}}), true},
        {"not available", ScriptedReply::json({{"ok", true}, {"available", false}}), false},
        {"available as text", ScriptedReply::json({{"ok", true}, {"available", "yes"}}), false},
        {"available null", ScriptedReply::json({{"ok", true}, {"available", nullptr}}), false},
        // Without a usable reply the maker's brand runs.
        {"ok false", ScriptedReply::json({{"ok", false}, {"available", false}}), true},
        {"status 500", ScriptedReply::json({{"ok", true}, {"available", false}}, 500), true},
        {"list", ScriptedReply::raw(R"([{"ok":true,"available":false}])"), true},
        {"redirect", ScriptedReply::redirect("https://" + OvBrand::kOriginHost + "/off"), true},
    };
    origin_.reply("/off", ScriptedReply::json({{"ok", true}, {"available", false}}));
    for (const auto& c : cases) {
        origin_.reply("/ktrmm/ov/brand", c.reply);
        const auto message = resolve("Orvela.app");
        if (c.available)
            EXPECT_EQ(message, std::nullopt) << c.name;
        else
            EXPECT_EQ(message, kNotAvailable) << c.name;
        expectMakersBrand();
    }
    EXPECT_TRUE(origin_.requestsTo("/off").empty());
}

TEST_F(ResolveTest, VouchedProviderWithoutCustomBrand) {
    vouchFor();
    provider_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}}));
    EXPECT_EQ(resolve(kTaggedName), std::nullopt);
    expectPlainProvider("Fernwick IT");
    EXPECT_EQ(brand.appName(), "Fernwick IT Orvela");
    EXPECT_EQ(brand.initials(), "FI");

    const auto vouch = origin_.requestsTo("/ktrmm/ov/vouch");
    ASSERT_EQ(vouch.size(), 1u);
    EXPECT_EQ(vouch[0].params.at("host"), kProviderHost);
    EXPECT_EQ(vouch[0].header("Host"), OvBrand::kOriginHost);
    EXPECT_EQ(vouch[0].header("User-Agent"), "Orvela/1.0.2");
    const auto brandRequest = provider_.requestsTo("/ktrmm/ov/brand");
    ASSERT_EQ(brandRequest.size(), 1u);
    EXPECT_EQ(brandRequest[0].header("Host"), kProviderHost);
    EXPECT_EQ(brandRequest[0].header("Accept"), "application/json");
    EXPECT_TRUE(origin_.requestsTo("/ktrmm/ov/brand").empty());
}

TEST_F(ResolveTest, VouchWithoutCompanyNamesTheProviderByItsHost) {
    vouchFor({{"company", ""}});
    // No brand reply at all: the provider still runs.
    EXPECT_EQ(resolve("Orvela@SUPPORT.fernwick.test"), std::nullopt);
    expectPlainProvider(kProviderHost);
    EXPECT_EQ(brand.appName(), kProviderHost + " Orvela");
}

TEST_F(ResolveTest, UnvouchedCopyIsNotLinked) {
    const std::string vouched = R"("ok":true,"vouched":true)";
    const struct {
        const char* name;
        ScriptedReply reply;
        bool linked;
    } cases[] = {
        {"vouched false", ScriptedReply::json({{"ok", true}, {"vouched", false}}), false},
        {"vouched missing", ScriptedReply::json({{"ok", true}, {"company", "Fernwick IT"}}), false},
        {"vouched as text", ScriptedReply::json({{"ok", true}, {"vouched", "true"}}), false},
        {"ok false", ScriptedReply::json({{"ok", false}, {"vouched", true}}), false},
        {"ok missing", ScriptedReply::json({{"vouched", true}}), false},
        {"status 403", ScriptedReply::json({{"ok", true}, {"vouched", true}}, 403), false},
        {"list", ScriptedReply::raw(R"([{"ok":true,"vouched":true}])"), false},
        {"empty", ScriptedReply::raw(""), false},
        {"redirect", ScriptedReply::redirect("https://" + OvBrand::kOriginHost + "/yes"), false},
        {"262,145 bytes", ScriptedReply::raw(objectOfSize(vouched, 262145)), false},
        {"262,144 bytes", ScriptedReply::raw(objectOfSize(vouched, 262144)), true},
        {"vouched as 1", ScriptedReply::json({{"ok", 1}, {"vouched", 1}}), true},
    };
    origin_.reply("/yes", ScriptedReply::json({{"ok", true}, {"vouched", true}}));
    provider_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}}));
    for (const auto& c : cases) {
        origin_.reply("/ktrmm/ov/vouch", c.reply);
        const auto message = resolve(kTaggedName);
        if (c.linked) {
            EXPECT_EQ(message, std::nullopt) << c.name;
            expectPlainProvider(kProviderHost);
        } else {
            EXPECT_EQ(message, kNotLinked) << c.name;
            EXPECT_EQ(brand.server, "") << c.name;
            EXPECT_EQ(brand.host, "") << c.name;
            EXPECT_EQ(brand.company, "") << c.name;
            EXPECT_FALSE(brand.isKt) << c.name;
            EXPECT_EQ(brand.accent, OvBrand::neutralAccent()) << c.name;
            EXPECT_FALSE(brand.logo.has_value()) << c.name;
            EXPECT_EQ(brand.appName(), "Orvela") << c.name;
        }
        EXPECT_EQ(brand.phone, "") << c.name;
    }
    EXPECT_TRUE(origin_.requestsTo("/yes").empty());
    // Only the two vouched cases reach the provider.
    EXPECT_EQ(provider_.requestsTo("/ktrmm/ov/brand").size(), 2u);
}

TEST_F(ResolveTest, ProviderBrandFailuresLeaveThePlainProvider) {
    const nlohmann::json custom = {
        {"custom", true}, {"company", "Fernwick Labs"}, {"accent", "#102030"}};
    const struct {
        const char* name;
        ScriptedReply reply;
    } cases[] = {
        {"ok false", ScriptedReply::json({{"ok", false}, {"brand", custom}})},
        {"status 500", ScriptedReply::json({{"ok", true}, {"brand", custom}}, 500)},
        {"list",
         ScriptedReply::raw("[" + nlohmann::json({{"ok", true}, {"brand", custom}}).dump() + "]")},
        {"redirect", ScriptedReply::redirect(test::BrandServers::providerUrl("/elsewhere"))},
        {"no brand", ScriptedReply::json({{"ok", true}, {"available", true}})},
        {"brand not an object", ScriptedReply::json({{"ok", true}, {"brand", "custom"}})},
        {"custom false",
         ScriptedReply::json({{"ok", true}, {"brand", {{"custom", false}, {"company", "X"}}}})},
        {"custom as text",
         ScriptedReply::json({{"ok", true}, {"brand", {{"custom", "true"}, {"company", "X"}}}})},
    };
    vouchFor();
    provider_.reply("/elsewhere", ScriptedReply::json({{"ok", true}, {"brand", custom}}));
    for (const auto& c : cases) {
        provider_.reply("/ktrmm/ov/brand", c.reply);
        EXPECT_EQ(resolve(kTaggedName), std::nullopt) << c.name;
        expectPlainProvider("Fernwick IT");
    }
    EXPECT_TRUE(provider_.requestsTo("/elsewhere").empty());
}

TEST_F(ResolveTest, ProviderMaySayItIsNotAvailable) {
    vouchFor();
    provider_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}, {"available", false}}));
    EXPECT_EQ(resolve(kTaggedName), kNotAvailable);
    expectPlainProvider("Fernwick IT");
}

TEST_F(ResolveTest, CustomBrandAppliesEveryField) {
    const std::string logo = test::pngOf(40, 20);
    provider_.reply("/logo.png", ScriptedReply::raw(logo));
    vouchFor();
    provider_.reply("/ktrmm/ov/brand",
                    ScriptedReply::json({{"ok", true},
                                         {"brand",
                                          {{"custom", true},
                                           {"company", " \tFernwick Labs\t "},
                                           {"accent", "#1A2b3C"},
                                           {"phone", "+44 1632 960000"},
                                           {"logo_url", providerUrl("/logo.png")},
                                           {"logo_ver", "v3"}}}}));
    EXPECT_EQ(resolve(kTaggedName), std::nullopt);
    EXPECT_EQ(brand.company, "Fernwick Labs");
    EXPECT_EQ(brand.accent, (Rgb{26, 43, 60}));
    EXPECT_EQ(brand.phone, "+44 1632 960000");
    ASSERT_TRUE(brand.logo.has_value());
    EXPECT_EQ(std::pair(brand.logo->width, brand.logo->height), std::pair(40, 20));
    EXPECT_EQ(brand.server, "https://" + kProviderHost);
    EXPECT_FALSE(brand.isKt);
    EXPECT_TRUE(std::filesystem::exists(cacheFolder() / "logo-v3.img"));
}

TEST_F(ResolveTest, CustomBrandFieldsFallBackOneByOne) {
    const std::string e = "e\xCC\x81";  // one user-perceived character of two code points
    const struct {
        const char* name;
        nlohmann::json brand;
        std::string company;
        Rgb accent;
        bool logo;
    } cases[] = {
        {"bare custom", {{"custom", true}}, "Fernwick IT", OvBrand::neutralAccent(), false},
        {"blank company",
         {{"custom", true}, {"company", " \t "}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         false},
        {"80 characters",
         {{"custom", true}, {"company", std::string(80, 'F')}},
         std::string(80, 'F'),
         OvBrand::neutralAccent(),
         false},
        {"81 characters",
         {{"custom", true}, {"company", std::string(81, 'F')}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         false},
        {"80 accented",
         {{"custom", true}, {"company", repeat(e, 80)}},
         repeat(e, 80),
         OvBrand::neutralAccent(),
         false},
        {"81 accented",
         {{"custom", true}, {"company", repeat(e, 81)}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         false},
        {"line breaks are kept",
         {{"custom", true}, {"company", "\nFernwick Labs"}},
         "\nFernwick Labs",
         OvBrand::neutralAccent(),
         false},
        {"company as number",
         {{"custom", 1}, {"company", 42}},
         "42",
         OvBrand::neutralAccent(),
         false},
        {"short accent",
         {{"custom", true}, {"accent", "#123"}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         false},
        {"accent",
         {{"custom", true}, {"accent", "  #FFFFFF "}},
         "Fernwick IT",
         Rgb{255, 255, 255},
         false},
        {"http logo",
         {{"custom", true}, {"logo_url", "http://" + kProviderHost + "/logo.png"}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         false},
        {"missing logo",
         {{"custom", true}, {"logo_url", providerUrl("/none.png")}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         false},
        {"logo",
         {{"custom", true}, {"logo_url", providerUrl("/logo.png")}},
         "Fernwick IT",
         OvBrand::neutralAccent(),
         true},
    };
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(4, 4)));
    vouchFor();
    for (const auto& c : cases) {
        provider_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}, {"brand", c.brand}}));
        EXPECT_EQ(resolve(kTaggedName), std::nullopt) << c.name;
        EXPECT_EQ(brand.company, c.company) << c.name;
        EXPECT_EQ(brand.accent, c.accent) << c.name;
        EXPECT_EQ(brand.logo.has_value(), c.logo) << c.name;
        EXPECT_EQ(brand.phone, "") << c.name;  // a custom brand always sets it
    }
}

}  // namespace
}  // namespace ov
