#pragma once

#include <QColor>
#include <QImage>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/Json.h"

namespace ov {

// The provider's brand. One shared instance starts as the maker's brand and is
// filled once at launch by resolve(), from the provider tag at the end of the
// program's own name, the origin server's vouch and the provider's brand reply.
// Thread: resolve() runs once on a background thread and writes the fields
// without a lock; the main thread reads them only after it has returned.
class OvBrand {
  public:
    static OvBrand& shared();

    std::string server;  // "https://" + host, no trailing slash
    std::string host;    // lower case
    std::string company;
    bool isKt = true;  // the maker's own brand is in force
    QColor accent;
    std::string phone;
    std::optional<QImage> logo;  // none: the window draws initials

    static const std::string originHost;    // build setting ORVELA_ORIGIN_HOST
    static const std::string originServer;  // "https://" + originHost
    static QColor ktAccent();
    static QColor neutralAccent();

    // The window title: company + " Orvela", or "Orvela" without a company.
    std::string appName() const;
    // Up to two upper-cased initials of company, or "OV".
    std::string initials() const;

    // Reads the tag, vouches and fetches the brand. Returns a message for the
    // person when this copy must not run, none when a session may start.
    // Blocks for up to three requests of 13 s each plus the logo fetch; once
    // stop is requested, the request in flight is abandoned and the rest fail.
    std::optional<std::string> resolve(std::stop_token stop = {});
    // The same pass for a given own name, as selfName() would give it.
    std::optional<std::string> resolve(std::string_view name, std::stop_token stop = {});

    void setKt();
    void setTest(const std::string& company, const QColor& accent,
                 const std::optional<QImage>& logo, const std::string& host);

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
    static std::optional<QColor> hex(std::string_view text);
    // The logo at url (https only), cached on disk by version. Blocks up to ~13 s.
    static std::optional<QImage> fetchLogo(const std::string& url, const std::string& ver,
                                           std::stop_token stop = {});
    // The maker's mark compiled into the program.
    static std::optional<QImage> builtInMark();

  private:
    OvBrand();

    // Logo bytes to an image of 1 to 4096 pixels a side; the declared size is
    // checked before any pixel is decoded.
    static std::optional<QImage> decode(const std::string& bytes);
};

}  // namespace ov
