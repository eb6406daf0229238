#include "brand/OvBrand.h"

#include <sys/stat.h>
#include <unicode/brkiter.h>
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

constexpr const char* makerCompany = "Brenmoor Group";
constexpr const char* notLinkedMessage =
    "This copy of Orvela isn’t linked to a recognised provider. Download it again from your "
    "IT provider’s website.";
constexpr const char* notAvailableMessage = "Orvela isn’t available from this provider.";

constexpr auto requestTimeout = 12s;
constexpr auto replyWait = 13s;
constexpr std::size_t brandReplyLimit = 262144;
constexpr std::size_t logoByteLimit = 1048576;
constexpr int logoSideLimit = 4096;
constexpr int32_t cacheKeyLength = 40;
constexpr int32_t companyLimit = 80;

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

std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) return nullptr;
    breaks->setText(text);
    return breaks;
}

// User-perceived characters in text, counting no further than limit + 1.
int32_t characterCount(const icu::UnicodeString& text, int32_t limit) {
    auto breaks = characterBreaks(text);
    if (!breaks) return limit + 1;
    int32_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE && count <= limit) ++count;
    return count;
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
    while (offset < length && kept < cacheKeyLength) {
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

}  // namespace

const std::string OvBrand::originHost = lowered(ORVELA_ORIGIN_HOST);
const std::string OvBrand::originServer = "https://" + lowered(ORVELA_ORIGIN_HOST);

OvBrand& OvBrand::shared() {
    static OvBrand* brand = new OvBrand();  // never destroyed: read until the process ends
    return *brand;
}

OvBrand::OvBrand()
    : server(originServer), host(originHost), company(makerCompany), accent(ktAccent()) {}

QColor OvBrand::ktAccent() {
    static const QColor accent = QColor::fromRgbF(241 / 255.0f, 90 / 255.0f, 34 / 255.0f, 1.0f);
    return accent;
}

QColor OvBrand::neutralAccent() { return QColor::fromRgbF(0.27f, 0.33f, 0.43f, 1.0f); }

std::string OvBrand::appName() const {
    return company.empty() ? std::string("Orvela") : company + " Orvela";
}

std::string OvBrand::initials() const {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(company);
    icu::UnicodeString result;
    int32_t pieceStart = 0;
    for (int32_t i = 0; i <= text.length(); ++i) {
        const bool atEnd = i == text.length();
        if (!atEnd) {
            const char16_t unit = text.charAt(i);
            if (unit != u' ' && unit != u'-' && unit != u'&') continue;
        }
        if (i > pieceStart) {
            const icu::UnicodeString piece = text.tempSubString(pieceStart, i - pieceStart);
            const UChar32 first = piece.char32At(0);
            if (isLetter(first) || u_isdigit(first)) {
                // The whole first character, combining marks included, upper-cased;
                // the upper-case form may be longer ("ß" gives "SS").
                auto breaks = characterBreaks(piece);
                int32_t end = breaks ? breaks->following(0) : U16_LENGTH(first);
                if (end == icu::BreakIterator::DONE) end = piece.length();
                icu::UnicodeString character = piece.tempSubString(0, end);
                character.toUpper(icu::Locale::getRoot());
                result.append(character);
                // At two characters or more: a long upper-case form must not let the
                // initials run on through the rest of the name.
                if (characterCount(result, 2) >= 2) break;
            }
        }
        pieceStart = i + 1;
    }
    if (result.isEmpty()) return "OV";
    std::string out;
    result.toUTF8String(out);
    return out;
}

void OvBrand::setKt() {
    server = originServer;
    host = originHost;
    isKt = true;
    company = makerCompany;
    accent = ktAccent();
    logo = builtInMark();
}

void OvBrand::setTest(const std::string& company_, const QColor& accent_,
                      const std::optional<QImage>& logo_, const std::string& host_) {
    company = company_;
    accent = accent_;
    logo = logo_;
    host = host_;
    server = "https://" + host_;
    isKt = false;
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
    return lower.empty() || lower == originHost || lower.ends_with("." + originHost);
}

bool OvBrand::plausibleHost(std::string_view host) { return isHost(host); }

std::optional<std::string> OvBrand::resolve(std::stop_token stop) {
    return resolve(selfName(), stop);
}

std::optional<std::string> OvBrand::resolve(std::string_view name, std::stop_token stop) {
    const std::string tagged = taggedHost(name);

    if (isOrigin(tagged)) {
        setKt();
        const auto reply = getJson(originServer + "/ktrmm/ov/brand", stop);
        if (reply && reply->contains("available") && !Json::bool_(*reply, "available"))
            return notAvailableMessage;
        return std::nullopt;  // without a reply the maker's brand simply runs
    }

    const auto notLinked = [this]() -> std::optional<std::string> {
        server.clear();
        host.clear();
        company.clear();
        isKt = false;
        accent = neutralAccent();
        logo.reset();
        return notLinkedMessage;
    };

    if (!plausibleHost(tagged)) return notLinked();

    const auto vouch =
        getJson(originServer + "/ktrmm/ov/vouch?host=" + percentEncoded(tagged), stop);
    if (!vouch || !Json::bool_(*vouch, "vouched")) return notLinked();

    server = "https://" + tagged;
    host = tagged;
    isKt = false;
    logo.reset();
    accent = neutralAccent();
    const std::string vouchedCompany = Json::str(*vouch, "company");
    company = vouchedCompany.empty() ? tagged : vouchedCompany;

    const auto reply = getJson(server + "/ktrmm/ov/brand", stop);
    if (!reply) return std::nullopt;
    if (reply->contains("available") && !Json::bool_(*reply, "available"))
        return notAvailableMessage;

    const auto brand = Json::obj(*reply, "brand");
    if (!brand || !Json::bool_(*brand, "custom")) return std::nullopt;

    const std::string customCompany = trimBlanks(Json::str(*brand, "company"));
    if (!customCompany.empty() &&
        characterCount(icu::UnicodeString::fromUTF8(customCompany), companyLimit) <= companyLimit)
        company = customCompany;
    if (const auto custom = hex(Json::str(*brand, "accent"))) accent = *custom;
    phone = Json::str(*brand, "phone");
    logo = fetchLogo(Json::str(*brand, "logo_url"), Json::str(*brand, "logo_ver"), stop);
    return std::nullopt;
}

std::optional<JsonObject> OvBrand::getJson(const std::string& url, std::stop_token stop) {
    if (!isHttpsUrl(url)) return std::nullopt;
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", App::userAgent}};
    request.timeout = requestTimeout;
    request.waitLimit = replyWait;
    request.maxBodyBytes = brandReplyLimit;
    const HttpReply reply = HttpTransport::shared().perform(request, stop);
    if (reply.status != 200 || !reply.body) return std::nullopt;
    auto object = Json::parseObject(*reply.body);
    if (!object || !Json::bool_(*object, "ok")) return std::nullopt;
    return object;
}

std::optional<QColor> OvBrand::hex(std::string_view text) {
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
    return QColor::fromRgb(static_cast<int>((value >> 16) & 255),
                           static_cast<int>((value >> 8) & 255), static_cast<int>(value & 255));
}

std::optional<QImage> OvBrand::fetchLogo(const std::string& url, const std::string& ver,
                                         std::stop_token stop) {
    if (!isHttpsUrl(url)) return std::nullopt;

    const std::optional<fs::path> cacheFile = logoCacheFile(cacheKey(ver));
    if (cacheFile) {
        // An oversized or undecodable file is passed over and replaced below.
        if (const auto cached = readSmallFile(*cacheFile, logoByteLimit))
            if (auto image = decode(*cached)) return image;
    }

    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", App::userAgent}};
    request.timeout = requestTimeout;
    request.waitLimit = replyWait;
    request.maxBodyBytes = logoByteLimit;
    const HttpReply reply = HttpTransport::shared().perform(request, stop);
    if (reply.status != 200 || !reply.body) return std::nullopt;

    auto image = decode(*reply.body);
    if (!image) return std::nullopt;
    if (cacheFile) writeWhole(*cacheFile, *reply.body);
    return image;
}

std::optional<QImage> OvBrand::decode(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > logoByteLimit) return std::nullopt;
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    const auto fits = [](const QSize& size) {
        return size.width() >= 1 && size.width() <= logoSideLimit && size.height() >= 1 &&
               size.height() <= logoSideLimit;
    };
    // The header's size decides before a pixel is decoded: no decompression bombs.
    if (!fits(reader.size())) return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull() || !fits(image.size())) return std::nullopt;
    image.setDevicePixelRatio(1.0);
    return image;
}

std::optional<QImage> OvBrand::builtInMark() {
    QImage mark;
    if (!mark.loadFromData(brand_assets::markPng, static_cast<int>(brand_assets::markPngSize),
                           "PNG"))
        return std::nullopt;
    return mark;
}

}  // namespace ov
