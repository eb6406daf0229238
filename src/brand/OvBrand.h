#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/Json.h"

namespace ov {

// A colour as a brand gives it, 8 bits a channel, fully opaque.
struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Rgb&) const = default;
};

// A decoded picture: width x height pixels, row by row, each 0xAARRGGBB
// (not premultiplied), so any toolkit can draw it.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;

    std::uint32_t at(int x, int y) const { return argb[std::size_t(y) * std::size_t(width) + x]; }
};

// The provider's brand: a value. It starts as the maker's brand (without its
// mark, which comes with resolution) and resolve() makes the one in force at
// launch, from the provider tag at the end of the program's own name, the
// origin server's vouch and the provider's brand reply. Whoever needs the brand
// is handed a copy; nothing reads a shared one.
struct OvBrand {
    std::string server;  // "https://" + host, no trailing slash
    std::string host;    // lower case
    std::string company;
    bool isKt = true;  // the maker's own brand is in force
    Rgb accent;
    std::string phone;
    std::optional<Picture> logo;  // none: the window draws initials

    // The maker's brand as a window shows it before resolution: no mark yet.
    OvBrand();

    static const std::string kOriginHost;    // build setting ORVELA_ORIGIN_HOST
    static const std::string kOriginServer;  // "https://" + kOriginHost
    static Rgb ktAccent();
    static Rgb neutralAccent();

    // The maker's brand with its mark, as resolution leaves it for an untagged copy.
    static OvBrand kt();
    // A provider's brand set by hand (the demonstration mode and tests); the phone stays empty.
    static OvBrand sample(const std::string& company, Rgb accent,
                          const std::optional<Picture>& logo, const std::string& host);

    // The window title: company + " Orvela", or "Orvela" without a company.
    std::string appName() const;
    // Up to two upper-cased initials of company, or "OV".
    std::string initials() const;

    struct Resolution;
    // Reads the tag, vouches and fetches the brand. Blocks for up to three
    // requests of 13 s each plus the logo fetch; once stop is requested, the
    // request in flight is abandoned and the rest fail.
    static Resolution resolve(std::stop_token stop = {});
    // The same pass for a given own name, as selfName() would give it.
    static Resolution resolve(std::string_view name, std::stop_token stop = {});

    static std::string selfName();
    // The own name for an executable path as the process was started (argv[0]):
    // its folder's name when that ends in ".app", else its own file name. A bare
    // name is looked up on PATH first, without following symbolic links.
    static std::string selfName(std::string_view executablePath);
    static std::string taggedHost(std::string_view name);
    static bool isOrigin(std::string_view host);
    static bool plausibleHost(std::string_view host);

    // GET of one JSON object whose "ok" is true: 12 s request, 13 s wait,
    // at most 262,144 bytes, no redirects. Blocks the calling thread.
    static std::optional<JsonObject> getJson(const std::string& url, std::stop_token stop = {});

    // "#RRGGBB" with blanks around it, or none.
    static std::optional<Rgb> hex(std::string_view text);
    // The logo at url (https only), cached on disk by version. Blocks up to ~13 s.
    static std::optional<Picture> fetchLogo(const std::string& url, const std::string& ver,
                                            std::stop_token stop = {});
    // The maker's mark compiled into the program.
    static std::optional<Picture> builtInMark();
};

// What resolution made: the brand in force, and a message for the person when
// this copy must not run (none when a session may start).
struct OvBrand::Resolution {
    OvBrand brand;
    std::optional<std::string> refusal;
};

}  // namespace ov
