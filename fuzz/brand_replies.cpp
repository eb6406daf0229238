// The origin's vouch reply, the provider's brand reply and the logo bytes,
// each served over TLS (checked against a test CA) by an in-process server
// and read by the real launch step, OvBrand::resolve. The input's three
// parts are the three bodies.
#include <stdlib.h>

#include <QGuiApplication>
#include <filesystem>

#include "FakeSupportServer.h"
#include "FuzzSupport.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "brand/OvBrand.h"

namespace {

using namespace ov;
using namespace ov::test;

const std::string kProviderHost = "support.fernwick.test";

struct Servers {
    Servers() : pki({OvBrand::kOriginHost, kProviderHost}), origin(pki), provider(pki) {
        trustTestCa(pki, {OvBrand::kOriginHost + ":443:127.0.0.1:" + std::to_string(origin.port()),
                          kProviderHost + ":443:127.0.0.1:" + std::to_string(provider.port())});
        // The logo cache goes to a private folder, emptied before each input.
        char folder[] = "/tmp/orvela-fuzz-brand-XXXXXX";
        cacheHome = mkdtemp(folder);
        setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    }
    TestPki pki;
    FakeSupportServer origin;
    FakeSupportServer provider;
    std::filesystem::path cacheHome;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication app(*argc, *argv);  // image plug-ins for the logo
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Servers servers;
    const std::vector<std::string> part = fuzz::parts(fuzz::text(data, size), 3);
    const auto at = [&](std::size_t i) { return i < part.size() ? part[i] : std::string(); };
    std::error_code error;
    std::filesystem::remove_all(servers.cacheHome / "KTOrvela", error);
    servers.origin.reply("/ktrmm/ov/vouch", ScriptedReply::raw(at(0)));
    servers.provider.reply("/ktrmm/ov/brand", ScriptedReply::raw(at(1)));
    servers.provider.reply("/logo.png", ScriptedReply::raw(at(2)));

    const auto [brand, refusal] = OvBrand::resolve("Orvela@" + kProviderHost);
    if (refusal) {
        fuzz::require(!refusal->empty(), "an empty refusal");
        return 0;
    }
    fuzz::require(brand.host == kProviderHost && brand.server == "https://" + kProviderHost,
                  "a provider brand for another host");
    fuzz::require(!brand.company.empty() && !brand.initials().empty(),
                  "a provider brand without a name");
    if (brand.logo) {
        fuzz::require(brand.logo->width >= 1 && brand.logo->width <= 4096 &&
                          brand.logo->height >= 1 && brand.logo->height <= 4096 &&
                          brand.logo->argb.size() ==
                              std::size_t(brand.logo->width) * std::size_t(brand.logo->height),
                      "a logo outside 1 to 4096 pixels a side");
    }
    return 0;
}
