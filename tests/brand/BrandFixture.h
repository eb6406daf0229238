#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <filesystem>
#include <optional>
#include <string>

#include "FakeSupportServer.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "brand/OvBrand.h"

namespace ov::test {

inline const std::string kProviderHost = "support.fernwick.test";

// A PNG of the given size, optionally padded with bytes after its end chunk
// (decoders stop at the end chunk) to reach an exact file size.
inline std::string pngOf(int width, int height, std::size_t exactSize = 0,
                         QRgb colour = 0xff2050a0) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    std::string out = bytes.toStdString();
    if (exactSize > out.size()) out.append(exactSize - out.size(), '\0');
    return out;
}

// The origin server and one provider's server, both reached by their real
// host names over TLS checked against a test CA, and a private cache folder.
class BrandServers : public ::testing::Test {
  protected:
    BrandServers() : pki_({OvBrand::kOriginHost, kProviderHost}), origin_(pki_), provider_(pki_) {
        trustTestCa(pki_,
                    {OvBrand::kOriginHost + ":443:127.0.0.1:" + std::to_string(origin_.port()),
                     kProviderHost + ":443:127.0.0.1:" + std::to_string(provider_.port())});
        char folder[] = "/tmp/orvela-brand-XXXXXX";
        cacheHome_ = mkdtemp(folder);
        setenv("XDG_CACHE_HOME", cacheHome_.c_str(), 1);
    }

    ~BrandServers() override {
        unsetenv("XDG_CACHE_HOME");
        std::error_code error;
        std::filesystem::remove_all(cacheHome_, error);
    }

    std::filesystem::path cacheFolder() const { return cacheHome_ / "KTOrvela"; }
    static std::string providerUrl(const std::string& path) {
        return "https://" + kProviderHost + path;
    }

    TestPki pki_;
    FakeSupportServer origin_;
    FakeSupportServer provider_;
    std::filesystem::path cacheHome_;
};

}  // namespace ov::test
