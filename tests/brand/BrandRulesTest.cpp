#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "brand/OvBrand.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

struct TagCase {
    const char* name;
    const char* host;
};

TEST(BrandTag, TaggedHostReadsTheTrailerOfTheName) {
    const TagCase cases[] = {
        {"Orvela.app", ""},
        {"Orvela", ""},
        {"", ""},
        {"Orvela@support.fernwick.test.app", "support.fernwick.test"},
        {"Orvela@support.fernwick.test (2).app", "support.fernwick.test"},
        {"Orvela@support.fernwick.test (12).app/", "support.fernwick.test"},
        {"Orvela@support.fernwick.test.app/", "support.fernwick.test"},
        {"Orvela@support.fernwick.test", "support.fernwick.test"},
        {"Orvela@support.fernwick.test (2)", "support.fernwick.test"},
        {"Orvela@Support.FERNWICK.Test.APP", "support.fernwick.test"},
        {"Fernwick Support@it-desk.fernwick.test.app", "it-desk.fernwick.test"},
        {"a@b@support.fernwick.test.app", "support.fernwick.test"},
        // A single label is no host, unless ".app" makes it one.
        {"Orvela@fernwick", ""},
        {"Orvela@fernwick (2)", ""},
        {"Orvela@fernwick.app", "fernwick.app"},
        {"Orvela@help.app.app", "help.app"},
        {"Orvela@help.app", "help.app"},
        // Labels: letters, digits and inner "-" only.
        {"Orvela@support_desk.fernwick.test.app", ""},
        {"Orvela@-desk.fernwick.test", ""},
        {"Orvela@desk-.fernwick.test", ""},
        {"Orvela@desk..fernwick.test", ""},
        {"Orvela@.fernwick.test", ""},
        {"Orvela@fernwick.test.", ""},
        {"Orvela@", ""},
        {"Orvela@support.fernwick.test (x).app", ""},
        {"Orvela@support.fernwick.test(2).app", ""},
        {"Orvela@support.fernwick.test ().app", ""},
        {"Orvela@support.fernwíck.test.app", ""},
        {"Orvela@support.fernwick.test.app//", ""},
        // The maker's host and its sub-domains come out as tags; isOrigin decides.
        {"Orvela@orvela.brenmoor.com.app", "orvela.brenmoor.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(OvBrand::taggedHost(c.name), c.host) << c.name;
}

TEST(BrandTag, OriginIsEmptyTheMakersHostOrASubDomain) {
    const std::string origin = OvBrand::kOriginHost;
    EXPECT_EQ(OvBrand::kOriginServer, "https://" + origin);
    EXPECT_TRUE(OvBrand::isOrigin(""));
    EXPECT_TRUE(OvBrand::isOrigin(origin));
    EXPECT_TRUE(OvBrand::isOrigin("eu." + origin));
    EXPECT_TRUE(OvBrand::isOrigin("A.B." + origin));
    std::string upper = origin;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(OvBrand::isOrigin(upper));
    EXPECT_FALSE(OvBrand::isOrigin("evil" + origin));
    EXPECT_FALSE(OvBrand::isOrigin(origin + ".fernwick.test"));
    EXPECT_FALSE(OvBrand::isOrigin("support.fernwick.test"));
}

TEST(BrandTag, PlausibleHostIsTheWholeHostPattern) {
    EXPECT_TRUE(OvBrand::plausibleHost("support.fernwick.test"));
    EXPECT_TRUE(OvBrand::plausibleHost("Support.Fernwick.TEST"));
    EXPECT_TRUE(OvBrand::plausibleHost("1.2"));
    EXPECT_FALSE(OvBrand::plausibleHost(""));
    EXPECT_FALSE(OvBrand::plausibleHost("fernwick"));
    EXPECT_FALSE(OvBrand::plausibleHost("support_desk.fernwick.test"));
    EXPECT_FALSE(OvBrand::plausibleHost("support.fernwick.test/x"));
    EXPECT_FALSE(OvBrand::plausibleHost("support.fernwick.test:443"));
    EXPECT_FALSE(OvBrand::plausibleHost(" support.fernwick.test"));
}

TEST(BrandSelfName, FolderEndingInAppElseTheExecutablesName) {
    EXPECT_EQ(OvBrand::selfName("/opt/Fernwick@support.fernwick.test.app/orvela"),
              "Fernwick@support.fernwick.test.app");
    EXPECT_EQ(OvBrand::selfName("/opt/Fernwick@support.fernwick.test (2).app/./orvela"),
              "Fernwick@support.fernwick.test (2).app");
    EXPECT_EQ(OvBrand::selfName("/usr/local/bin/Orvela@support.fernwick.test"),
              "Orvela@support.fernwick.test");
    // Only an exact ".app" marks the folder.
    EXPECT_EQ(OvBrand::selfName("/opt/Fernwick@support.fernwick.test.APP/orvela"), "orvela");
    EXPECT_EQ(OvBrand::selfName("/opt/Tools.app/sub/../orvela"), "Tools.app");
    EXPECT_EQ(OvBrand::selfName(""), "");
}

// Runs the helper under the given path (argv[0] as the shell would pass it) and
// answers what it printed.
std::string selfNameWhenStartedAs(const fs::path& path, const std::string& pathVariable = "",
                                  bool quote = true) {
    const std::string quoted = quote ? "'" + path.string() + "'" : path.string();
    const std::string command =
        (pathVariable.empty() ? "" : "PATH='" + pathVariable + "' ") + quoted;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "<not started>";
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

TEST(BrandSelfName, TakesTheNameAsStartedNotTheLinkTarget) {
    char folder[] = "/tmp/orvela-self-XXXXXX";
    const fs::path root = mkdtemp(folder);
    const fs::path bundle = root / "Fernwick@support.fernwick.test (2).app";
    fs::create_directories(bundle);
    fs::create_symlink(BRAND_SELF_NAME, bundle / "orvela");
    fs::create_symlink(BRAND_SELF_NAME, root / "Orvela@support.fernwick.test");

    EXPECT_EQ(selfNameWhenStartedAs(bundle / "orvela"), "Fernwick@support.fernwick.test (2).app");
    EXPECT_EQ(selfNameWhenStartedAs(root / "Orvela@support.fernwick.test"),
              "Orvela@support.fernwick.test");
    EXPECT_EQ(selfNameWhenStartedAs(BRAND_SELF_NAME), "brand_self_name");
    // Started by a bare name from PATH: the folder it was found in still counts.
    EXPECT_EQ(selfNameWhenStartedAs("orvela", bundle.string()),
              "Fernwick@support.fernwick.test (2).app");
    // A bare name found nowhere on PATH says nothing of the working folder.
    const std::string ghost = "cd '" + bundle.string() + "' && exec -a ghost '" BRAND_SELF_NAME "'";
    EXPECT_EQ(selfNameWhenStartedAs("bash -c \"" + ghost + "\"", "", false), "ghost");
    fs::remove_all(root);
}

TEST(BrandAccent, HexTakesHashAndSixDigitsWithBlanksAround) {
    EXPECT_EQ(OvBrand::hex(" \t#1A2b3C \t"), (Rgb{26, 43, 60}));
    EXPECT_EQ(OvBrand::hex("#ffffff"), (Rgb{255, 255, 255}));

    for (const char* bad : {"#123", "1A2B3C", "#1A2G3C", "#1A2B3C4", "", "#", "\n#1A2B3C",
                            "#1A2B3C\n", "# 1A2B3C", "#+1A2B3"})
        EXPECT_FALSE(OvBrand::hex(bad).has_value()) << bad;
}

TEST(BrandAccent, MakersAndNeutralAccents) {
    EXPECT_EQ(OvBrand::ktAccent(), (Rgb{241, 90, 34}));
    // 0.27, 0.33 and 0.43 of full scale, to the nearest step.
    const Rgb neutral = OvBrand::neutralAccent();
    EXPECT_NEAR(neutral.red / 255.0, 0.27, 0.5 / 255);
    EXPECT_NEAR(neutral.green / 255.0, 0.33, 0.5 / 255);
    EXPECT_NEAR(neutral.blue / 255.0, 0.43, 0.5 / 255);
}

TEST(BrandNames, InitialsAndAppName) {
    const struct {
        const char* company;
        const char* initials;
    } cases[] = {
        {"Brenmoor Group", "BG"},
        {"Fernwick IT", "FI"},
        {"&&& - -", "OV"},
        {"", "OV"},
        {"3D-Print Shop", "3P"},
        {"élan", "É"},
        {"e\xCC\x81lan works", "E\xCC\x81W"},  // a combining accent stays with its letter
        {"ßon & co", "SS"},                    // "ß" upper-cases to two characters
        {"Max ßtrom Co", "MSS"},               // and does not let the initials run on
        {"  ibis  &  heron  ", "IH"},
        {"(Fernwick) IT", "I"},
        {"κόσμος δίκτυο", "ΚΔ"},
        {"a b c", "AB"},
    };
    const auto named = [](const std::string& company) {
        return OvBrand::sample(company, Rgb{1, 2, 3}, std::nullopt, "support.fernwick.test");
    };
    for (const auto& c : cases) EXPECT_EQ(named(c.company).initials(), c.initials) << c.company;
    EXPECT_EQ(named("").appName(), "Orvela");
    EXPECT_EQ(named("Fernwick IT").appName(), "Fernwick IT Orvela");
}

TEST(BrandNames, MakersBrandBeforeAndAfterResolutionAndASample) {
    const OvBrand before;
    EXPECT_EQ(before.server, OvBrand::kOriginServer);
    EXPECT_EQ(before.host, OvBrand::kOriginHost);
    EXPECT_EQ(before.appName(), "Brenmoor Group Orvela");
    EXPECT_EQ(before.initials(), "BG");
    EXPECT_TRUE(before.isKt);
    EXPECT_EQ(before.accent, OvBrand::ktAccent());
    EXPECT_FALSE(before.logo.has_value());

    const OvBrand kt = OvBrand::kt();
    EXPECT_EQ(kt.company, "Brenmoor Group");
    EXPECT_TRUE(kt.isKt);
    ASSERT_TRUE(kt.logo.has_value());
    EXPECT_EQ(kt.logo->width, OvBrand::builtInMark()->width);

    const OvBrand sample =
        OvBrand::sample("Fernwick IT", Rgb{10, 20, 30},
                        Picture{8, 4, std::vector<std::uint32_t>(32)}, "support.fernwick.test");
    EXPECT_EQ(sample.server, "https://support.fernwick.test");
    EXPECT_EQ(sample.host, "support.fernwick.test");
    EXPECT_FALSE(sample.isKt);
    EXPECT_EQ(sample.accent, (Rgb{10, 20, 30}));
    ASSERT_TRUE(sample.logo.has_value());
    EXPECT_EQ(sample.logo->height, 4);
    EXPECT_EQ(sample.phone, "");
}

TEST(BrandMark, BuiltInMarkIsCompiledIn) {
    const auto mark = OvBrand::builtInMark();
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->width, 128);
    EXPECT_EQ(mark->height, 128);
    // The maker's accent fills the mark's corner area, white its ring.
    EXPECT_EQ(mark->at(20, 64), 0xfff15a22u);
    EXPECT_EQ(mark->at(64, 30), 0xffffffffu);
    EXPECT_EQ(mark->at(0, 0) >> 24, 0u);
}

}  // namespace
}  // namespace ov
