#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "BrandFixture.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::ScriptedReply;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class LogoTest : public test::BrandServers {
  protected:
    const std::string url = providerUrl("/logo.png");

    std::size_t logoRequests() const { return provider_.requestsTo("/logo.png").size(); }

    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(cacheFolder(), error))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(LogoTest, DownloadIsDecodedAndCachedUnderTheVersionKey) {
    const std::string png = test::pngOf(30, 12);
    provider_.reply("/logo.png", ScriptedReply::raw(png));
    const auto logo = OvBrand::fetchLogo(url, "2.0-beta");
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(std::pair(logo->width, logo->height), std::pair(30, 12));
    EXPECT_EQ(logo->at(0, 0), 0xff2050a0u);
    EXPECT_EQ(readAll(cacheFolder() / "logo-20beta.img"), png);

    const auto request = provider_.requestsTo("/logo.png").at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "Orvela/1.0.2");
    EXPECT_EQ(request.header("Host"), test::kProviderHost);
}

TEST_F(LogoTest, CacheKeyKeepsLettersAndNumbersOfAnyScriptUpToForty) {
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(2, 2)));
    const std::string fifty(50, '7');
    const struct {
        std::string version;
        std::string file;
    } cases[] = {
        {fifty, "logo-" + std::string(40, '7') + ".img"},
        {"Ünï-κόσμος_٣/v²", "logo-Ünïκόσμος٣v².img"},
        {"../../../etc/passwd", "logo-etcpasswd.img"},
        {"/tmp/x\\y:z*", "logo-tmpxyz.img"},
        {std::string("a\0b", 3) + "\xff\xfe" + "c", "logo-abc.img"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(OvBrand::fetchLogo(url, c.version).has_value()) << c.file;
        EXPECT_TRUE(fs::is_regular_file(cacheFolder() / c.file)) << c.file;
    }
    // Every file stayed inside the cache folder.
    EXPECT_EQ(cacheFiles().size(), std::size(cases));
}

TEST_F(LogoTest, CachedVersionIsAnsweredWithoutARequest) {
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(10, 10)));
    ASSERT_TRUE(OvBrand::fetchLogo(url, "7").has_value());
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(20, 20)));
    const auto cached = OvBrand::fetchLogo(url, "7");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(std::pair(cached->width, cached->height), std::pair(10, 10));
    EXPECT_EQ(logoRequests(), 1u);
    // A new version is a new file; the old one stays.
    const auto fresh = OvBrand::fetchLogo(url, "8");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(std::pair(fresh->width, fresh->height), std::pair(20, 20));
    EXPECT_EQ(logoRequests(), 2u);
    EXPECT_TRUE(fs::exists(cacheFolder() / "logo-7.img"));
}

TEST_F(LogoTest, VersionWithoutLettersOrNumbersIsNeverCached) {
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(5, 5)));
    for (const char* version : {"", "", "-.-/", "-.-/"})
        EXPECT_TRUE(OvBrand::fetchLogo(url, version).has_value()) << version;
    EXPECT_EQ(logoRequests(), 4u);
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(LogoTest, OnlyHttpsIsRequested) {
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(5, 5)));
    const std::string plain = "http://" + test::kProviderHost + "/logo.png";
    const std::string direct = "http://127.0.0.1:" + std::to_string(provider_.port()) + "/logo.png";
    for (const std::string& address :
         {plain, direct, std::string("HTTPS://") + test::kProviderHost + "/logo.png",
          std::string("ftp://x/logo.png"), std::string(""), std::string("logo.png")})
        EXPECT_FALSE(OvBrand::fetchLogo(address, "1").has_value()) << address;
    EXPECT_TRUE(provider_.requests().empty());
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(LogoTest, SizeLimitsInBytesAndPixels) {
    const struct {
        const char* name;
        std::string body;
        bool accepted;
    } cases[] = {
        {"1,048,576 bytes", test::pngOf(16, 16, 1048576), true},
        {"1,048,577 bytes", test::pngOf(16, 16, 1048577), false},
        {"4096 x 1", test::pngOf(4096, 1), true},
        {"1 x 4096", test::pngOf(1, 4096), true},
        {"4097 x 10", test::pngOf(4097, 10), false},
        {"10 x 4097", test::pngOf(10, 4097), false},
        {"not an image", std::string(100, 'x'), false},
        {"truncated", test::pngOf(64, 64).substr(0, 60), false},
    };
    for (const auto& c : cases) {
        provider_.reply("/logo.png", ScriptedReply::raw(c.body));
        const std::string version = std::string("size") + std::to_string(&c - cases);
        EXPECT_EQ(OvBrand::fetchLogo(url, version).has_value(), c.accepted) << c.name;
        // Only an accepted download is cached.
        EXPECT_EQ(fs::exists(cacheFolder() / ("logo-" + version + ".img")), c.accepted) << c.name;
    }
}

TEST_F(LogoTest, RefusedRepliesGiveNoLogo) {
    const std::string png = test::pngOf(5, 5);
    provider_.reply("/moved.png", ScriptedReply::raw(png));
    const struct {
        const char* name;
        ScriptedReply reply;
    } cases[] = {
        {"status 404", ScriptedReply::raw(png, 404)},
        {"status 203", ScriptedReply::raw(png, 203)},
        {"empty", ScriptedReply::raw("")},
        {"redirect", ScriptedReply::redirect(providerUrl("/moved.png"))},
    };
    for (const auto& c : cases) {
        provider_.reply("/logo.png", c.reply);
        EXPECT_FALSE(OvBrand::fetchLogo(url, "9").has_value()) << c.name;
    }
    EXPECT_TRUE(provider_.requestsTo("/moved.png").empty());
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(LogoTest, BadCacheFileIsIgnoredAndReplaced) {
    const std::string png = test::pngOf(6, 3);
    provider_.reply("/logo.png", ScriptedReply::raw(png));
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"garbage", "not a picture"},
        {"empty", ""},
        {"oversized", test::pngOf(8, 8, 1048577)},
        {"too wide", test::pngOf(4097, 1)},
    };
    for (const auto& c : cases) {
        const fs::path file = cacheFolder() / "logo-5.img";
        writeAll(file, c.content);
        const auto before = logoRequests();
        const auto logo = OvBrand::fetchLogo(url, "5");
        ASSERT_TRUE(logo.has_value()) << c.name;
        EXPECT_EQ(std::pair(logo->width, logo->height), std::pair(6, 3)) << c.name;
        EXPECT_EQ(logoRequests(), before + 1) << c.name;
        EXPECT_EQ(readAll(file), png) << c.name;
    }
    // A cache folder that cannot be made leaves the download working.
    fs::remove_all(cacheFolder());
    writeAll(cacheFolder(), "a file where the folder should be");
    EXPECT_TRUE(OvBrand::fetchLogo(url, "5").has_value());
}

TEST_F(LogoTest, CacheLivesUnderHomeWithoutXdgCacheHome) {
    provider_.reply("/logo.png", ScriptedReply::raw(test::pngOf(3, 3)));
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", cacheHome_.c_str(), 1);
    setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: ignored, as XDG says
    const bool fetched = OvBrand::fetchLogo(url, "h1").has_value();
    unsetenv("XDG_CACHE_HOME");
    const bool fetchedAgain = OvBrand::fetchLogo(url, "h2").has_value();
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    EXPECT_TRUE(fetched);
    EXPECT_TRUE(fetchedAgain);
    EXPECT_TRUE(fs::exists(cacheHome_ / ".cache" / "KTOrvela" / "logo-h1.img"));
    EXPECT_TRUE(fs::exists(cacheHome_ / ".cache" / "KTOrvela" / "logo-h2.img"));
    EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace
}  // namespace ov
