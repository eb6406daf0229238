#include "AgentPackage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <vector>

#ifndef ORVELA_VERSION
#define ORVELA_VERSION "0"
#endif

extern char** environ;

namespace ov::server {
namespace {

namespace fs = std::filesystem;

bool isHost(const std::string& host) {
    static const std::regex pattern(
        "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$");
    return host.size() <= 253 && std::regex_match(host, pattern);
}

// Well-formed UTF-8 without control characters: the text goes into the
// package's control file and a desktop entry, one line each.
bool isOneLineOfText(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int more = 0;
        if (c < 0x20 || c == 0x7f) return false;
        if (c >= 0x80) {
            if (c >= 0xc2 && c <= 0xdf)
                more = 1;
            else if (c >= 0xe0 && c <= 0xef)
                more = 2;
            else if (c >= 0xf0 && c <= 0xf4)
                more = 3;
            else
                return false;
        }
        if (more > 0 && i + more >= text.size()) return false;
        for (int k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += 1 + more;
    }
    return true;
}

std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string checkRequest(const AgentPackageRequest& r) {
    if (!isHost(r.providerHost))
        return "--provider-host needs a host name of two or more labels (letters, digits, "
               "\"-\"), such as support.example.com";
    if (!isOneLineOfText(r.company) || characterCount(r.company) < 1 ||
        characterCount(r.company) > 80)
        return "--company needs 1 to 80 characters on one line";
    static const std::regex version("^[0-9][A-Za-z0-9.+~]*$");
    if (!std::regex_match(r.version, version))
        return "--version needs a version such as 1.0.2 (digits, letters, \".\", \"+\", \"~\")";
    static const std::regex maintainer("^[^<>,]+ <[^<>@ ]+@[^<>@ ]+>$");
    if (!isOneLineOfText(r.maintainer) || !std::regex_match(r.maintainer, maintainer))
        return "--maintainer needs \"Name <address>\" (no comma in the name)";
    if (!fs::is_directory(r.outputDir)) return "--output needs an existing folder";
    return "";
}

// Runs a program (found on PATH, no shell) and waits for it; answers its
// exit status, or -1 when it could not run.
int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Their own chatter would mix with the path this command prints.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A desktop entry's string value: a backslash is written as two.
std::string desktopValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string changelogDate() {
    std::time_t now = std::time(nullptr);
    // Reproducible builds set the time every file of a package carries.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"))
        now = std::strtoll(epoch, nullptr, 10);
    std::tm utc{};
    gmtime_r(&now, &utc);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d %s %04d %02d:%02d:%02d +0000", utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(kDays[utc.tm_wday]) + ", " + clock;
}

bool writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The folder the package is laid out in, removed with everything in it when this goes.
class StagingFolder {
  public:
    explicit StagingFolder(const fs::path& under) {
        std::string pattern = (under / ".agent-package-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// What dpkg-deb packs is what is on disk: folders 0755, files 0644, whatever the umask.
// Answers the installed size in KiB the way dpkg counts it.
long long settlePermissions(const fs::path& root) {
    long long kibibytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink()) {
            ++kibibytes;
        } else if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms(0755));
            ++kibibytes;
        } else {
            fs::permissions(entry.path(), fs::perms(0644));
            kibibytes += static_cast<long long>((entry.file_size() + 1023) / 1024);
        }
    }
    return kibibytes;
}

}  // namespace

std::string agentPackageName(const std::string& providerHost) {
    return "orvela-provider-" + providerHost;
}

AgentPackageResult buildAgentPackage(const AgentPackageRequest& request) {
    AgentPackageResult result;
    if (std::string problem = checkRequest(request); !problem.empty()) {
        result.error = problem;
        return result;
    }
    const std::string package = agentPackageName(request.providerHost);
    const std::string launcher = "Orvela@" + request.providerHost;
    StagingFolder staging(request.outputDir);
    if (staging.path().empty()) {
        result.error = "cannot create a folder in " + request.outputDir;
        return result;
    }
    const fs::path root = staging.path() / "root";
    const fs::path doc = root / "usr/share/doc" / package;

    std::error_code error;
    fs::create_directories(root / "usr/bin", error);
    // The tag is read from the name the agent is started under; a link keeps one program.
    if (!error) fs::create_symlink("orvela", root / "usr/bin" / launcher, error);
    const std::string desktop =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        desktopValue(request.company) +
        " Orvela\n"
        "GenericName=Remote support\n"
        "Comment=Lets " +
        desktopValue(request.company) +
        " help you on this computer, once you allow it\n"
        "Exec=/usr/bin/" +
        launcher +
        "\n"
        "Icon=orvela\n"
        "Terminal=false\n"
        "Categories=Network;RemoteAccess;\n"
        "Keywords=remote;support;help;\n";
    const std::string copyright =
        "This package was made by orvela-server agent-package for " + request.company +
        ".\nIt holds a link to the orvela program and a menu entry for it. The program\n"
        "is in the orvela package, whose copyright file, /usr/share/doc/orvela/copyright,\n"
        "applies.\n";
    const std::string changelog = package + " (" + request.version +
                                  ") stable; urgency=medium\n\n"
                                  "  * Made by orvela-server agent-package for " +
                                  request.company + ".\n\n -- " + request.maintainer + "  " +
                                  changelogDate() + "\n";
    const bool written =
        !error && writeFile(root / "usr/share/applications" / (package + ".desktop"), desktop) &&
        writeFile(doc / "copyright", copyright) && writeFile(doc / "changelog", changelog) &&
        runProgram({"gzip", "-9n", (doc / "changelog").string()}) == 0;
    if (!written) {
        result.error = "cannot lay the package out in " + staging.path().string();
        return result;
    }
    const long long installedSize = settlePermissions(root);
    const std::string control = "Package: " + package + "\nVersion: " + request.version +
                                "\nArchitecture: all\nMaintainer: " + request.maintainer +
                                "\nInstalled-Size: " + std::to_string(installedSize) +
                                "\nDepends: orvela\nSection: net\nPriority: optional\n"
                                "Description: " +
                                request.company +
                                " remote support\n"
                                " Starts the Orvela remote-support agent for " +
                                request.company + ", connected to\n " + request.providerHost +
                                ". Their engineers see this computer's screen only once\n"
                                " you allow it, and you can end the session at any time.\n";
    if (!writeFile(root / "DEBIAN/control", control)) {
        result.error = "cannot write the package's control file";
        return result;
    }
    fs::permissions(root / "DEBIAN", fs::perms(0755));
    fs::permissions(root / "DEBIAN/control", fs::perms(0644));

    const fs::path output =
        fs::path(request.outputDir) / (package + "_" + request.version + "_all.deb");
    const fs::path building = staging.path() / output.filename();
    if (runProgram({"dpkg-deb", "--root-owner-group", "-Zxz", "--build", root.string(),
                    building.string()}) != 0) {
        result.error = "dpkg-deb could not build the package (is the dpkg package installed?)";
        return result;
    }
    // Whole or not at all: a download page never serves half a package.
    fs::rename(building, output, error);
    if (error) {
        result.error = "cannot write " + output.string();
        return result;
    }
    result.path = output.string();
    return result;
}

int runAgentPackageCommand(int argc, char** argv) {
    static const char* kUsage =
        "Usage: orvela-server agent-package --provider-host HOST --company NAME\n"
        "         [--version VERSION] [--maintainer \"NAME <ADDRESS>\"] [--output DIR]\n"
        "Builds the provider's agent package, orvela-provider-HOST_VERSION_all.deb, in DIR\n"
        "(default: the current folder). It depends on the orvela package and adds the\n"
        "launcher Orvela@HOST and a menu entry \"NAME Orvela\". Put it, and the orvela\n"
        "package, in the server's --downloads DIR: people then download them from\n"
        "https://HOST/download/.\n"
        "  --version      the package's version (default " ORVELA_VERSION
        "; raise it for a new company name)\n"
        "  --maintainer   the package's maintainer (default: NAME <support@HOST>)\n";
    AgentPackageRequest request;
    request.version = ORVELA_VERSION;
    request.outputDir = ".";
    std::map<std::string, std::string*> flags = {{"--provider-host", &request.providerHost},
                                                 {"--company", &request.company},
                                                 {"--version", &request.version},
                                                 {"--maintainer", &request.maintainer},
                                                 {"--output", &request.outputDir}};
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") {
            std::cout << kUsage;
            return 0;
        }
        const auto found = flags.find(flag);
        if (found == flags.end() || i + 1 == argc) {
            std::cerr << "orvela-server agent-package: "
                      << (found == flags.end() ? "unknown option " + flag : flag + " needs a value")
                      << "\n"
                      << kUsage;
            return 2;
        }
        *found->second = argv[++i];
    }
    std::transform(request.providerHost.begin(), request.providerHost.end(),
                   request.providerHost.begin(), [](unsigned char c) { return std::tolower(c); });
    if (request.maintainer.empty()) {
        std::string name = request.company;
        name.erase(std::remove(name.begin(), name.end(), ','), name.end());
        request.maintainer = name + " <support@" + request.providerHost + ">";
    }
    const AgentPackageResult result = buildAgentPackage(request);
    if (!result.error.empty()) {
        std::cerr << "orvela-server agent-package: " << result.error << "\n";
        return 2;
    }
    std::cout << result.path << "\n";
    return 0;
}

}  // namespace ov::server
