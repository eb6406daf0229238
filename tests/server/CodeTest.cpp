#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "Crypto.h"
#include "MemoryStore.h"

namespace ov::server {
namespace {

TEST(CodeTest, CodesAreNineDigitsWithEveryDigitEquallyLikely) {
    // Each digit is expected 3,000 times per position (sigma about 52). The
    // bias of a plain modulo of 32 random bits (a leading 0, 1 or 2 up to
    // 16% likelier) or a stuck position would leave this band.
    constexpr int kCodes = 30000;
    std::array<std::array<int, 10>, 9> counts{};
    for (int i = 0; i < kCodes; ++i) {
        const std::string code = crypto::randomDigits(9);
        ASSERT_EQ(code.size(), 9u);
        for (int position = 0; position < 9; ++position) {
            ASSERT_TRUE(code[position] >= '0' && code[position] <= '9') << code;
            ++counts[position][code[position] - '0'];
        }
    }
    for (int position = 0; position < 9; ++position)
        for (int digit = 0; digit < 10; ++digit) {
            EXPECT_GT(counts[position][digit], 2700)
                << "position " << position << " digit " << digit;
            EXPECT_LT(counts[position][digit], 3300)
                << "position " << position << " digit " << digit;
        }
}

TEST(CodeTest, TokensCarryTheirBitsInUrlSafeText) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = crypto::randomToken(32);  // 256 bits
        ASSERT_EQ(token.size(), 43u);
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        }));
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(crypto::randomHex(16).size(), 32u);
}

TEST(CodeTest, DigestsCompareByContent) {
    EXPECT_EQ(crypto::hex(std::string("\x00\xff\x10", 3)), "00ff10");
    const Digest a = crypto::sha256("secret");
    EXPECT_EQ(crypto::hex(std::string_view(reinterpret_cast<const char*>(a.data()), a.size())),
              "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
    EXPECT_TRUE(crypto::sameDigest(a, crypto::sha256("secret")));
    EXPECT_FALSE(crypto::sameDigest(a, crypto::sha256("secreT")));
}

TEST(MemoryStoreTest, CodesStayUniqueAmongStoredSessionsAndFreeWhenCleared) {
    MemoryStore store;
    SupportSession first;
    first.id = "session-a";
    first.code = "123456789";
    first.forgetAt = Time(std::chrono::seconds(100));
    ASSERT_TRUE(store.insert(first));

    SupportSession clash = first;
    clash.id = "session-b";
    EXPECT_FALSE(store.insert(clash)) << "a live code is handed out twice";
    EXPECT_FALSE(store.insert(first)) << "an id is reused";

    store.update("session-a", [](SupportSession& s) {
        s.code.clear();
        return true;
    });
    EXPECT_FALSE(store.findByCode("123456789"));
    EXPECT_TRUE(store.insert(clash));
    EXPECT_EQ(store.findByCode("123456789")->id, "session-b");

    store.purge(Time(std::chrono::seconds(100)), Seconds(1));
    EXPECT_FALSE(store.find("session-a"));
    EXPECT_FALSE(store.findByCode("123456789"));
}

TEST(MemoryStoreTest, HitsSlideOutOfTheirWindow) {
    MemoryStore store;
    const Time start(std::chrono::seconds(1000));
    EXPECT_TRUE(store.tryHit("k", start, Seconds(60), 2));
    EXPECT_TRUE(store.tryHit("k", start + Seconds(30), Seconds(60), 2));
    EXPECT_FALSE(store.tryHit("k", start + Seconds(59), Seconds(60), 2));
    EXPECT_EQ(store.hits("k", start + Seconds(59), Seconds(60)), 2);
    EXPECT_TRUE(store.tryHit("k", start + Seconds(60), Seconds(60), 2))
        << "the first hit has left the window";
    EXPECT_EQ(store.hits("other", start, Seconds(60)), 0);
}

}  // namespace
}  // namespace ov::server
