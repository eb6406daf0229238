// What the installed server needs beyond its flags: the settings file, the
// provider's agent package and its download page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "AgentPackage.h"
#include "ChildProcess.h"
#include "ConfigFile.h"
#include "ServerFixture.h"
#include "ServerSettings.h"
#include "brand/OvBrand.h"

namespace ov::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of the test's own, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvela-packaging-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name) << text;
        return (path_ / name).string();
    }

  private:
    fs::path path_;
};

ParsedArguments parsed(const ConfigArguments& configured) {
    std::vector<const char*> argv;
    for (const auto& argument : configured.arguments) argv.push_back(argument.c_str());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(ConfigFileTest, FileSettingsComeFirstAndFlagsReplaceThem) {
    TempFolder folder;
    const std::string file = folder.write("server.conf",
                                          "# a comment\n"
                                          "\n"
                                          "  cert = /etc/orvela-server/server.pem  \n"
                                          "key=/etc/orvela-server/server.key\n"
                                          "provider-host = support.fernwick.test\n"
                                          "accounts = /var/lib/orvela-server/engineers\n"
                                          "brand-company = Fernwick IT & Sons\n"
                                          "brand-accent = #1a7f5a\n"
                                          "unavailable = true\n"
                                          "origin-unavailable = false\n"
                                          "origin-host = one.example.test\n"
                                          "origin-host = two.example.test\n"
                                          "port = 443\n");

    const ParsedArguments fromFile = parsed(withConfigFile({"orvela-server", "--config", file}));
    ASSERT_EQ(fromFile.error, "");
    const ServerSettings& s = fromFile.settings;
    EXPECT_EQ(s.certFile, "/etc/orvela-server/server.pem");
    EXPECT_EQ(s.keyFile, "/etc/orvela-server/server.key");
    EXPECT_EQ(s.brandCompany, "Fernwick IT & Sons");
    EXPECT_EQ(s.brandAccent, "#1a7f5a");
    EXPECT_FALSE(s.providerAvailable);
    EXPECT_TRUE(s.originAvailable);
    EXPECT_EQ(s.originHosts, (std::vector<std::string>{"one.example.test", "two.example.test"}));
    EXPECT_EQ(s.port, 443);

    // A flag replaces every line of its key, a repeatable one included.
    const ParsedArguments overridden =
        parsed(withConfigFile({"orvela-server", "--port", "8443", "--config=" + file,
                               "--origin-host=three.example.test"}));
    ASSERT_EQ(overridden.error, "");
    EXPECT_EQ(overridden.settings.port, 8443);
    EXPECT_EQ(overridden.settings.originHosts, std::vector<std::string>{"three.example.test"});
    EXPECT_EQ(overridden.settings.brandCompany, "Fernwick IT & Sons");

    // Without --config the command line is left as it is.
    const std::vector<std::string> plain = {"orvela-server", "--port", "1", "--help"};
    EXPECT_EQ(withConfigFile(plain).arguments, plain);
}

TEST(ConfigFileTest, AFaultNamesItsLineAndNothingIsUsed) {
    struct Case {
        std::string text;
        std::string error;  // how it starts after "FILE:"
    };
    const std::vector<Case> cases = {
        {"port = 99999\n", "1: --port needs a number from 0 to 65535"},
        {"# fine\n\nport = 80\nbrand-accent = green\n", "4: --brand-accent needs #"},
        {"listen 0.0.0.0\n", "1: expected key = value"},
        {"brand-colour = #1a7f5a\n", "1: unknown option --brand-colour"},
        // Secrets have no setting: they come from their files or the environment.
        {"turn-secret = hunter2\n", "1: unknown option --turn-secret"},
        {"redis-password = hunter2\n", "1: unknown option --redis-password"},
        {"unavailable = yes please\n", "1: unavailable takes true or false"},
        {"--port = 80\n", "1: \"--port\" is not a setting"},
        {"help = true\n", "1: \"help\" is not a setting"},
        {"config = /etc/other.conf\n", "1: \"config\" is not a setting"},
        {"vouch = =Nobody\n", "1: --vouch needs HOST=COMPANY"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        const std::string file = folder.write("server.conf", c.text);
        const ConfigArguments configured =
            withConfigFile({"orvela-server", "--config", file, "--port", "8443"});
        EXPECT_EQ(configured.error.rfind(file + ":" + c.error, 0), 0u)
            << configured.error << " for " << c.text;
    }
    EXPECT_EQ(withConfigFile({"orvela-server", "--config", folder.path() / "missing.conf"}).error,
              "cannot read the configuration file " + (folder.path() / "missing.conf").string());
    EXPECT_EQ(withConfigFile({"orvela-server", "--config"}).error, "--config needs a value");
}

// The file the server package installs names every setting --help lists, and
// what it sets parses.
TEST(ConfigFileTest, TheInstalledFileHoldsEverySettingOfTheHelp) {
    const std::string file = ORVELA_TEST_SOURCE_DIR "/debian/orvela-server.conf";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::set<std::string> keys;
    static const std::regex line(R"(^#? ?([a-z0-9-]+) = .*$)");
    for (std::string text; std::getline(in, text);)
        if (std::smatch match; std::regex_match(text, match, line)) keys.insert(match[1]);
    const std::string help = helpText();
    static const std::regex flag(R"(\n  --([a-z0-9-]+))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), flag);
         it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1];
        if (key == "help" || key == "config") continue;
        EXPECT_TRUE(keys.count(key)) << "missing: " << key;
    }
    const ParsedArguments installed = parsed(
        withConfigFile({"orvela-server", "--config", file, "--provider-host", "support.test"}));
    EXPECT_EQ(installed.error, "");
    EXPECT_EQ(installed.settings.port, 443);
    EXPECT_EQ(installed.settings.accountsFile, "/var/lib/orvela-server/engineers");
}

// Runs dpkg-deb with these arguments; answers what it printed.
std::string dpkgDeb(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<std::string> argv = {"/usr/bin/dpkg-deb"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ov::test::ChildProcess dpkg(argv, {}, log.string());
    const auto status = dpkg.waitExit(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << ov::test::readFileText(log.string());
    return ov::test::readFileText(log.string());
}

TEST(AgentPackageTest, TheLauncherCarriesTheProviderTagTheAgentReads) {
    TempFolder folder;
    AgentPackageRequest request{"support.fernwick.test", "Fernwick IT \\ Sons", "1.4~rc1",
                                "Fernwick IT <it@fernwick.test>", folder.path().string()};
    const AgentPackageResult result = buildAgentPackage(request);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.path,
              (folder.path() / "orvela-provider-support.fernwick.test_1.4~rc1_all.deb").string());
    // Only the package is left behind, not the folder it was laid out in.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    const std::string control = dpkgDeb({"--field", result.path}, folder.path() / "field.log");
    EXPECT_NE(control.find("Package: orvela-provider-support.fernwick.test\n"), std::string::npos);
    EXPECT_NE(control.find("Depends: orvela\n"), std::string::npos);
    EXPECT_NE(control.find("Architecture: all\n"), std::string::npos);

    const fs::path root = folder.path() / "root";
    dpkgDeb({"-x", result.path, root.string()}, folder.path() / "extract.log");
    const fs::path launcher = root / "usr/bin/Orvela@support.fernwick.test";
    ASSERT_TRUE(fs::is_symlink(launcher));
    EXPECT_EQ(fs::read_symlink(launcher), "orvela");
    // Started from the menu, or by name on PATH, the agent finds the provider's host.
    for (const std::string started :
         {"/usr/bin/Orvela@support.fernwick.test", "Orvela@support.fernwick.test"})
        EXPECT_EQ(ov::OvBrand::taggedHost(ov::OvBrand::selfName(started)), "support.fernwick.test")
            << started;

    const std::string desktop = ov::test::readFileText(
        (root / "usr/share/applications/orvela-provider-support.fernwick.test.desktop").string());
    EXPECT_NE(desktop.find("\nName=Fernwick IT \\\\ Sons Orvela\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nExec=/usr/bin/Orvela@support.fernwick.test\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "usr/share/doc/orvela-provider-support.fernwick.test/copyright"));
}

TEST(AgentPackageTest, UnusableRequestsWriteNothing) {
    TempFolder folder;
    const AgentPackageRequest good{"support.fernwick.test", "Fernwick IT", "1.0.2",
                                   "Fernwick IT <it@fernwick.test>", folder.path().string()};
    struct Case {
        void (*change)(AgentPackageRequest&);
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](AgentPackageRequest& r) { r.providerHost = "fernwick"; }, "--provider-host"},
        {[](AgentPackageRequest& r) { r.providerHost = "-x.fernwick.test"; }, "--provider-host"},
        {[](AgentPackageRequest& r) { r.providerHost = "a_b.fernwick.test"; }, "--provider-host"},
        {[](AgentPackageRequest& r) { r.providerHost = "x.test/../../etc"; }, "--provider-host"},
        {[](AgentPackageRequest& r) { r.company = ""; }, "--company"},
        {[](AgentPackageRequest& r) { r.company = "Fernwick\nExec=/bin/sh"; }, "--company"},
        {[](AgentPackageRequest& r) { r.company = "Fernwick \xff IT"; }, "--company"},
        {[](AgentPackageRequest& r) { r.company = std::string(81, 'x'); }, "--company"},
        {[](AgentPackageRequest& r) { r.version = "1.0-2"; }, "--version"},
        {[](AgentPackageRequest& r) { r.version = "../1"; }, "--version"},
        {[](AgentPackageRequest& r) { r.maintainer = "Fernwick IT"; }, "--maintainer"},
        {[](AgentPackageRequest& r) { r.maintainer = "A <a@b>\nDepends: evil"; }, "--maintainer"},
        {[](AgentPackageRequest& r) { r.outputDir += "/missing"; }, "--output"},
    };
    for (const Case& c : cases) {
        AgentPackageRequest request = good;
        c.change(request);
        const AgentPackageResult result = buildAgentPackage(request);
        EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        EXPECT_EQ(result.path, "");
    }
    EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_EQ(buildAgentPackage(good).error, "");
}

TEST(DownloadPageTest, ThePageOffersThePackagesOfItsFolder) {
    TempFolder folder;
    const fs::path downloads = folder.path() / "downloads";
    fs::create_directory(downloads);
    const AgentPackageResult package =
        buildAgentPackage({"support.fernwick.test", "Fernwick IT", "1.0.2",
                           "Fernwick IT <it@fernwick.test>", downloads.string()});
    ASSERT_EQ(package.error, "");
    std::ofstream(downloads / "notes.txt") << "not offered";
    const std::string name = fs::path(package.path).filename().string();

    ServerFixture server(ServerFixture::defaults(), [&](ServerSettings& settings) {
        settings.downloadsDir = downloads.string();
        settings.brandCompany = "Fernwick <IT>";
    });
    auto client = server.client();
    const auto page = client->Get("/download/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<a href=\"" + name + "\""), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("sudo apt install ./" + name), std::string::npos);
    EXPECT_NE(page->body.find("Fernwick &lt;IT&gt;"), std::string::npos);
    EXPECT_EQ(page->body.find("notes.txt"), std::string::npos);

    const auto file = client->Get(("/download/" + name).c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
    EXPECT_EQ(file->body, ov::test::readFileText(package.path));
    for (const char* other : {"/download/notes.txt", "/download/../downloads/notes.txt"}) {
        const auto refused = client->Get(other);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 404) << other;
    }
}

TEST(DownloadPageTest, AFolderWithoutPackagesStopsTheStart) {
    TempFolder folder;
    EXPECT_THROW(ServerFixture(ServerFixture::defaults(),
                               [&](ServerSettings& settings) {
                                   settings.downloadsDir = folder.path().string();
                               }),
                 std::runtime_error);
}

}  // namespace
}  // namespace ov::server::test
