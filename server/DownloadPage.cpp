#include "DownloadPage.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace ov::server {
namespace {

constexpr std::uintmax_t kMaxPackageBytes = 256u << 20;

std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string DownloadPage::load(const std::string& folder, const std::string& company) {
    namespace fs = std::filesystem;
    // Names a shell command on the page can quote as they are.
    static const std::regex packageName("^[A-Za-z0-9][A-Za-z0-9._+~-]*\\.deb$");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, packageName) || !entry.is_regular_file(error)) continue;
        if (entry.file_size(error) > kMaxPackageBytes)
            return "the package " + entry.path().string() + " is larger than 256 MiB";
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return "cannot read the package " + entry.path().string();
        packages_[name] = std::move(bytes);
    }
    if (error) return "cannot read the download folder " + folder;
    if (packages_.empty()) return "the download folder " + folder + " holds no .deb file";

    const std::string who = company.empty() ? "your support provider" : htmlEscaped(company);
    std::string links, files;
    for (const auto& [name, bytes] : packages_) {
        links += "<li><a href=\"" + name + "\" download>" + name + "</a> (" +
                 std::to_string((bytes.size() + 1023) / 1024) + " KiB)</li>\n";
        files += " ./" + name;
    }
    page_ =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Remote support from " +
        who +
        "</title>\n<style>body{font:16px/1.5 sans-serif;max-width:40em;margin:2em auto;"
        "padding:0 1em}code{background:#eee;padding:.1em .3em}</style></head><body>\n"
        "<h1>Remote support from " +
        who +
        "</h1>\n<p>For Debian 12 and other Debian-based Linux desktops. Download these "
        "files:</p>\n<ul>\n" +
        links +
        "</ul>\n<p>Install them from the folder you saved them in:</p>\n<p><code>sudo apt "
        "install" +
        files + "</code></p>\n<p>Then start <b>" + who +
        " Orvela</b> from your menu and read the code it shows to the engineer. They see "
        "your screen only once you allow it.</p>\n</body></html>\n";
    return "";
}

std::vector<std::string> DownloadPage::fileNames() const {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : packages_) names.push_back(name);
    return names;
}

HttpResponse DownloadPage::page() const {
    HttpResponse response;
    response.body = page_;
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; style-src 'unsafe-inline'; "
                                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    return response;
}

HttpResponse DownloadPage::file(const std::string& name) const {
    HttpResponse response;
    response.body = packages_.at(name);
    response.headers.emplace_back("Content-Type", "application/vnd.debian.binary-package");
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
}

}  // namespace ov::server
