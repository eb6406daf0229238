#include "brand/OvBrand.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QSaveFile>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "api/App.h"
#include "api/HttpTransport.h"
#include "platform/PercentEncoding.h"
#include "platform/Unicode.h"
#include "platform/UserAccount.h"

#ifndef ORVELA_ORIGIN_HOST
#error "ORVELA_ORIGIN_HOST must be defined by the build"
#endif

// The maker's mark, generated from mark.png by the build.
namespace ov::brand_assets {
extern const unsigned char markPng[];
extern const std::size_t markPngSize;
}  // namespace ov::brand_assets

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMakerCompany = "Brenmoor Group";
constexpr const char* kNotLinkedMessage =
    "This copy of Orvela isn’t linked to a recognised provider. Download it again from your "
    "IT provider’s website.";
constexpr const char* kNotAvailableMessage = "Orvela isn’t available from this provider.";

constexpr auto kRequestTimeout = 12s;
constexpr auto kReplyWait = 13s;
constexpr std::size_t kBrandReplyLimit = 262144;
constexpr std::size_t kLogoByteLimit = 1048576;
constexpr int kLogoSideLimit = 4096;
constexpr int32_t kCacheKeyLength = 40;
constexpr std::size_t kCompanyLimit = 80;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lowerAscii(tail[i]) != lowerAscii(suffix[i])) return false;
    return true;
}

// Two or more labels of a-z, 0-9 and "-" (either case), no label starting or
// ending with "-".
bool isHost(std::string_view text) {
    int labels = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const char l = lowerAscii(c);
            if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-')) return false;
        }
        ++labels;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return labels >= 2;
}

// Drops the " (2)" a browser adds to a repeated download, when present.
std::string_view withoutCopyNumber(std::string_view text) {
    if (text.empty() || text.back() != ')') return text;
    const auto open = text.rfind('(');
    if (open == std::string_view::npos || open == 0 || text[open - 1] != ' ') return text;
    const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
    if (digits.empty()) return text;
    for (char c : digits)
        if (c < '0' || c > '9') return text;
    return text.substr(0, open - 1);
}

// The host after the last "@", lower case, or empty when that is no host.
std::string hostAfterAt(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return "";
    const std::string_view host = text.substr(at + 1);
    return isHost(host) ? lowered(host) : "";
}

std::string trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

bool isLetter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool isNumeric(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// The letters and numeric characters of the version text, in any script, cut
// to 40. Nothing else can reach the file name, so no version text can name a
// path outside the cache folder.
std::string cacheKey(std::string_view version) {
    std::string key;
    int32_t kept = 0;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(version.size());
    while (offset < length && kept < kCacheKeyLength) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(version.data(), offset, length, c);
        if (c < 0) continue;  // malformed bytes are dropped like any other non-letter
        if (isLetter(c) || isNumeric(c)) {
            key.append(version.substr(start, offset - start));
            ++kept;
        }
    }
    return key;
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const auto account = UserAccount::current(); account && account->home.starts_with('/'))
        return account->home;
    return "";
}

// $XDG_CACHE_HOME (absolute only, as the XDG rules say), else ~/.cache; created
// when missing. None when there is no usable folder.
std::optional<fs::path> cachesDirectory() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const std::string home = homeDirectory();
        if (home.empty()) return std::nullopt;
        base = fs::path(home) / ".cache";
    }
    std::error_code error;
    fs::create_directories(base, error);
    if (!fs::is_directory(base, error)) return std::nullopt;
    return base;
}

std::optional<fs::path> logoCacheFile(const std::string& key) {
    if (key.empty()) return std::nullopt;
    const auto caches = cachesDirectory();
    if (!caches) return std::nullopt;
    const fs::path folder = *caches / "KTOrvela";
    std::error_code error;
    fs::create_directories(folder, error);  // a failure shows later as an unreadable file
    return folder / ("logo-" + key + ".img");
}

// The whole file when it is a regular file of at most limit bytes.
std::optional<std::string> readSmallFile(const fs::path& path, std::size_t limit) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
}

// Written beside the target and renamed over it, so a reader never sees half a logo.
void writeWhole(const fs::path& path, const std::string& bytes) {
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly)) return;
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

// argv[0] as the process was started: the first field of /proc/self/cmdline.
std::string startedPath() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    if (in) std::getline(in, first, '\0');
    return first;
}

// A bare command name, found the way the shell found it, without following
// links; the name unchanged when no PATH entry holds it.
std::string lookUpOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return name;
    std::string_view entries = path;
    while (true) {
        const auto colon = entries.find(':');
        std::string folder(entries.substr(0, colon));
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        entries.remove_prefix(colon + 1);
    }
    return name;
}

// A GET of the brand's servers: our User-Agent, 12 s idle, 13 s in all.
HttpRequest brandRequest(const std::string& url, std::size_t maxBodyBytes) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", App::kUserAgent}};
    request.timeout = kRequestTimeout;
    request.waitLimit = kReplyWait;
    request.maxBodyBytes = maxBodyBytes;
    return request;
}

// A decoded image as a plain picture.
Picture pictureOf(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    Picture picture;
    picture.width = argb.width();
    picture.height = argb.height();
    picture.argb.resize(std::size_t(picture.width) * std::size_t(picture.height));
    for (int y = 0; y < picture.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(argb.constScanLine(y));
        std::copy(row, row + picture.width,
                  picture.argb.begin() + std::ptrdiff_t(y) * picture.width);
    }
    return picture;
}

// Logo bytes to a picture of 1 to 4096 pixels a side; the declared size is
// checked before any pixel is decoded.
std::optional<Picture> decode(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > kLogoByteLimit) return std::nullopt;
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    const auto fits = [](const QSize& size) {
        return size.width() >= 1 && size.width() <= kLogoSideLimit && size.height() >= 1 &&
               size.height() <= kLogoSideLimit;
    };
    // The header's size decides before a pixel is decoded: no decompression bombs.
    if (!fits(reader.size())) return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull() || !fits(image.size())) return std::nullopt;
    return pictureOf(image);
}

}  // namespace

const std::string OvBrand::kOriginHost = lowered(ORVELA_ORIGIN_HOST);
const std::string OvBrand::kOriginServer = "https://" + lowered(ORVELA_ORIGIN_HOST);

OvBrand::OvBrand()
    : server(kOriginServer), host(kOriginHost), company(kMakerCompany), accent(ktAccent()) {}

Rgb OvBrand::ktAccent() { return {241, 90, 34}; }

// 0.27, 0.33 and 0.43 of full scale.
Rgb OvBrand::neutralAccent() { return {69, 84, 110}; }

OvBrand OvBrand::kt() {
    OvBrand brand;
    brand.logo = builtInMark();
    return brand;
}

OvBrand OvBrand::sample(const std::string& company, Rgb accent, const std::optional<Picture>& logo,
                        const std::string& host) {
    OvBrand brand;
    brand.company = company;
    brand.accent = accent;
    brand.logo = logo;
    brand.host = host;
    brand.server = "https://" + host;
    brand.isKt = false;
    return brand;
}

std::string OvBrand::appName() const {
    return company.empty() ? std::string("Orvela") : company + " Orvela";
}

std::string OvBrand::initials() const {
    std::string result;
    std::string_view rest = company;
    while (!rest.empty()) {
        const auto separator = rest.find_first_of(" -&");
        const std::string_view piece = rest.substr(0, separator);
        rest = separator == std::string_view::npos ? "" : rest.substr(separator + 1);
        if (piece.empty()) continue;
        int32_t offset = 0;
        UChar32 first;
        U8_NEXT(piece.data(), offset, static_cast<int32_t>(piece.size()), first);
        if (first < 0 || (!isLetter(first) && !u_isdigit(first))) continue;
        // The whole first character, combining marks included, upper-cased; the
        // upper-case form may be longer ("ß" gives "SS").
        const std::string_view character = graphemes(piece).front();
        icu::UnicodeString::fromUTF8(
            icu::StringPiece(character.data(), static_cast<int32_t>(character.size())))
            .toUpper(icu::Locale::getRoot())
            .toUTF8String(result);
        // At two characters or more: a long upper-case form must not let the
        // initials run on through the rest of the name.
        if (graphemeCount(result) >= 2) break;
    }
    return result.empty() ? "OV" : result;
}

std::string OvBrand::selfName() { return selfName(startedPath()); }

std::string OvBrand::selfName(std::string_view executablePath) {
    if (executablePath.empty()) return "";
    std::string started(executablePath);
    if (started.find('/') == std::string::npos) {
        started = lookUpOnPath(started);
        // Not on PATH: no folder is known, and the working folder is not it.
        if (started.find('/') == std::string::npos) return started;
    }
    fs::path path(started);
    std::error_code error;
    if (path.is_relative()) {
        const fs::path here = fs::current_path(error);
        if (!error) path = here / path;
    }
    // Lexically only: a provider's tagged name may be a symbolic link.
    path = path.lexically_normal();
    const std::string folder = path.parent_path().filename().string();
    if (folder.ends_with(".app")) return folder;
    return fs::path(std::string(executablePath)).filename().string();
}

std::string OvBrand::taggedHost(std::string_view name) {
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (endsWithNoCase(name, ".app")) {
        const std::string_view bare = withoutCopyNumber(name.substr(0, name.size() - 4));
        std::string host = hostAfterAt(bare);
        if (!host.empty()) return host;
    }
    return hostAfterAt(withoutCopyNumber(name));
}

bool OvBrand::isOrigin(std::string_view host) {
    const std::string lower = lowered(host);
    return lower.empty() || lower == kOriginHost || lower.ends_with("." + kOriginHost);
}

bool OvBrand::plausibleHost(std::string_view host) { return isHost(host); }

OvBrand::Resolution OvBrand::resolve(std::stop_token stop) { return resolve(selfName(), stop); }

OvBrand::Resolution OvBrand::resolve(std::string_view name, std::stop_token stop) {
    const std::string tagged = taggedHost(name);

    if (isOrigin(tagged)) {
        const auto reply = getJson(kOriginServer + "/ktrmm/ov/brand", stop);
        if (reply && reply->contains("available") && !Json::bool_(*reply, "available"))
            return {kt(), kNotAvailableMessage};
        return {kt(), std::nullopt};  // without a reply the maker's brand simply runs
    }

    // Refused: no company, the neutral accent and no logo.
    OvBrand unlinked = sample("", neutralAccent(), std::nullopt, "");
    unlinked.server.clear();
    if (!plausibleHost(tagged)) return {unlinked, kNotLinkedMessage};

    const auto vouch =
        getJson(kOriginServer + "/ktrmm/ov/vouch?host=" + percentEncoded(tagged), stop);
    if (!vouch || !Json::bool_(*vouch, "vouched")) return {unlinked, kNotLinkedMessage};

    const std::string vouchedCompany = Json::str(*vouch, "company");
    OvBrand brand = sample(vouchedCompany.empty() ? tagged : vouchedCompany, neutralAccent(),
                           std::nullopt, tagged);

    const auto reply = getJson(brand.server + "/ktrmm/ov/brand", stop);
    if (!reply) return {brand, std::nullopt};
    if (reply->contains("available") && !Json::bool_(*reply, "available"))
        return {brand, kNotAvailableMessage};

    const auto custom = Json::obj(*reply, "brand");
    if (!custom || !Json::bool_(*custom, "custom")) return {brand, std::nullopt};

    const std::string customCompany = trimBlanks(Json::str(*custom, "company"));
    if (!customCompany.empty() && graphemeCount(customCompany) <= kCompanyLimit)
        brand.company = customCompany;
    if (const auto accent = hex(Json::str(*custom, "accent"))) brand.accent = *accent;
    brand.phone = Json::str(*custom, "phone");
    brand.logo = fetchLogo(Json::str(*custom, "logo_url"), Json::str(*custom, "logo_ver"), stop);
    return {brand, std::nullopt};
}

std::optional<JsonObject> OvBrand::getJson(const std::string& url, std::stop_token stop) {
    if (!isHttpsUrl(url)) return std::nullopt;
    HttpRequest request = brandRequest(url, kBrandReplyLimit);
    request.headers.insert(request.headers.begin(), {"Accept", "application/json"});
    const HttpReply reply = HttpTransport::shared().perform(request, stop);
    if (reply.status != 200 || !reply.body) return std::nullopt;
    auto object = Json::parseObject(*reply.body);
    if (!object || !Json::bool_(*object, "ok")) return std::nullopt;
    return object;
}

std::optional<Rgb> OvBrand::hex(std::string_view text) {
    const std::string trimmed = trimBlanks(text);
    if (trimmed.size() != 7 || trimmed[0] != '#') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 1; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return Rgb{std::uint8_t((value >> 16) & 255), std::uint8_t((value >> 8) & 255),
               std::uint8_t(value & 255)};
}

std::optional<Picture> OvBrand::fetchLogo(const std::string& url, const std::string& ver,
                                          std::stop_token stop) {
    if (!isHttpsUrl(url)) return std::nullopt;

    const std::optional<fs::path> cacheFile = logoCacheFile(cacheKey(ver));
    if (cacheFile) {
        // An oversized or undecodable file is passed over and replaced below.
        if (const auto cached = readSmallFile(*cacheFile, kLogoByteLimit))
            if (auto image = decode(*cached)) return image;
    }

    const HttpReply reply =
        HttpTransport::shared().perform(brandRequest(url, kLogoByteLimit), stop);
    if (reply.status != 200 || !reply.body) return std::nullopt;

    auto image = decode(*reply.body);
    if (!image) return std::nullopt;
    if (cacheFile) writeWhole(*cacheFile, *reply.body);
    return image;
}

std::optional<Picture> OvBrand::builtInMark() {
    QImage mark;
    if (!mark.loadFromData(brand_assets::markPng, static_cast<int>(brand_assets::markPngSize),
                           "PNG"))
        return std::nullopt;
    return pictureOf(mark);
}

}  // namespace ov
