#include "WaylandSession.h"

#include <dirent.h>
#include <ftw.h>
#include <gio/gio.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace ov::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideVariable = "ORVELA_WAYLAND_SESSION";
constexpr const char* kUnavailableVariable = "ORVELA_WAYLAND_UNAVAILABLE";
constexpr const char* kPortalDaemon = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kWlrPortalDaemon = "/usr/libexec/xdg-desktop-portal-wlr";

// The program's full path found on PATH, or "".
std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool isExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string missingPrograms() {
    std::string missing;
    for (const char* program : {"sway", "pipewire", "wireplumber", "dbus-run-session", "setpriv"}) {
        if (onPath(program).empty()) missing += std::string(" ") + program;
    }
    for (const char* daemon : {kPortalDaemon, kWlrPortalDaemon}) {
        if (!isExecutable(daemon)) missing += std::string(" ") + daemon;
    }
    return missing;
}

// Whether `user` can run the program at `path` (every folder above it searchable).
bool userCanRun(const passwd& user, const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        const bool dropped =
            setgroups(0, nullptr) == 0 && setgid(user.pw_gid) == 0 && setuid(user.pw_uid) == 0;
        _exit(dropped && access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string selfPath() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

void removeTree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, FTW*) { return remove(entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// True once `name` has an owner on the session bus, waiting up to `limit`.
bool waitForBusName(const char* name, std::chrono::milliseconds limit) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool owned = false;
    while (!owned && std::chrono::steady_clock::now() < until) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply != nullptr) {
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            owned = has != FALSE;
        }
        if (!owned) std::this_thread::sleep_for(50ms);
    }
    g_object_unref(bus);
    return owned;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

std::string WaylandSession::unavailableReason() {
    const char* reason = std::getenv(kUnavailableVariable);
    return reason != nullptr ? reason : "";
}

std::optional<int> WaylandSession::relaunchInSession(int argc, char** argv) {
    if (std::getenv(kInsideVariable) != nullptr) return std::nullopt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return std::nullopt;
    }
    const auto unavailable = [](const std::string& reason) -> std::optional<int> {
        setenv(kUnavailableVariable, reason.c_str(), 1);
        return std::nullopt;
    };
    if (const std::string missing = missingPrograms(); !missing.empty())
        return unavailable("the headless Wayland session needs" + missing +
                           " (scripts/install-deps installs them)");
    const std::string self = selfPath();
    const bool root = geteuid() == 0;
    const passwd* nobody = getpwnam("nobody");
    if (root && nobody == nullptr)
        return unavailable("sway does not run as root and there is no user \"nobody\" to run it");
    if (root && !userCanRun(*nobody, self))
        return unavailable("the user \"nobody\" cannot run " + self +
                           " (a folder above it is closed to other users)");

    char runtime[] = "/tmp/orvela-wayland-XXXXXX";
    if (mkdtemp(runtime) == nullptr) return unavailable("no temporary folder");
    const std::string runtimeDir = runtime;
    chmod(runtime, 0700);
    if (root && chown(runtime, nobody->pw_uid, nobody->pw_gid) != 0)
        return unavailable("cannot hand the runtime folder to \"nobody\"");

    std::vector<std::string> command;
    if (root) {
        command = {onPath("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    command.push_back(onPath("dbus-run-session"));
    command.push_back("--");
    command.push_back(self);
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);

    // The session's own variables; the desktop's of the caller are dropped.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
            name == "HOME" || name.rfind("XDG_", 0) == 0 || name == "SWAYSOCK")
            continue;
        env.push_back(entry);
    }
    env.push_back(std::string(kInsideVariable) + "=1");
    env.push_back("HOME=" + runtimeDir);
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    env.push_back("XDG_CONFIG_HOME=" + runtimeDir + "/config");
    env.push_back("XDG_CURRENT_DESKTOP=sway");
    env.push_back("XDG_SESSION_TYPE=wayland");

    std::vector<char*> args, envp;
    for (auto& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // A process group of its own: what the bus started for the session
        // (document portal, permission store) is in it too.
        setpgid(0, 0);
        if (chdir(runtimeDir.c_str()) != 0) _exit(127);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
        // Whatever of the session outlived the run would write into the
        // runtime folder after it is gone.
        kill(-child, SIGKILL);
        std::this_thread::sleep_for(50ms);
    }
    removeTree(runtimeDir);
    if (child <= 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

WaylandSession::WaylandSession(int width, int height) : width_(width), height_(height) {
    // Each session gets a runtime folder of its own inside the run's, so that
    // no socket of an earlier one is mistaken for its own.
    static const char* kRunRuntime = std::getenv("XDG_RUNTIME_DIR");
    static int sessions = 0;
    if (std::getenv(kInsideVariable) == nullptr || kRunRuntime == nullptr) {
        failure_ = "not inside the session's own run (use WaylandSession::relaunchInSession)";
        return;
    }
    runtimeDir_ = std::string(kRunRuntime) + "/session-" + std::to_string(++sessions);
    if (mkdir(runtimeDir_.c_str(), 0700) != 0) {
        failure_ = "cannot make " + runtimeDir_;
        return;
    }
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    if (!startCompositor() || !startMedia() || !startPortal()) return;
}

WaylandSession::~WaylandSession() {
    while (!programs_.empty()) programs_.pop_back();
}

std::string WaylandSession::logPath(const std::string& name) const {
    return runtimeDir_ + "/" + name + ".log";
}

std::string WaylandSession::logs() const {
    std::string text;
    for (const std::string& name : logNames_)
        text += "--- " + name + "\n" + readFileText(logPath(name)) + "\n";
    return text;
}

std::unique_ptr<ChildProcess> WaylandSession::start(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env,
                                                    const std::string& name) const {
    return std::make_unique<ChildProcess>(argv, env, logPath(name));
}

std::unique_ptr<ChildProcess> WaylandSession::startClient(const std::vector<std::string>& argv,
                                                          const std::string& name) const {
    return start(argv, {}, name);
}

bool WaylandSession::waitForFile(const std::string& name, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string path = runtimeDir_ + "/" + name;
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool WaylandSession::startCompositor() {
    // Test clients named orvela-test-* fill the output, so pixels map 1:1.
    const std::string config = runtimeDir_ + "/sway.conf";
    writeFile(config,
              "default_border none\n"
              "default_floating_border none\n"
              "xwayland disable\n"
              "output HEADLESS-1 resolution " +
                  std::to_string(width_) + "x" + std::to_string(height_) +
                  " position 0 0\n"
                  "for_window [app_id=\"^orvela-test\"] fullscreen enable\n");
    logNames_.push_back("sway");
    programs_.push_back(start(
        {onPath("sway"), "--config", config},
        {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}, "sway"));
    // The first free name; the runtime folder is new, so it is wayland-1
    // (libwayland skips wayland-0) or wayland-0.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string socket;
    while (socket.empty() && std::chrono::steady_clock::now() < until) {
        for (const char* name : {"wayland-0", "wayland-1"}) {
            if (access((runtimeDir_ + "/" + name + ".lock").c_str(), F_OK) == 0 &&
                access((runtimeDir_ + "/" + name).c_str(), F_OK) == 0)
                socket = name;
        }
        if (socket.empty()) std::this_thread::sleep_for(20ms);
    }
    if (socket.empty()) {
        failure_ = "sway did not open a Wayland socket within 10 s";
        return false;
    }
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    DIR* folder = opendir(runtimeDir_.c_str());
    while (const dirent* entry = folder != nullptr ? readdir(folder) : nullptr) {
        if (std::strncmp(entry->d_name, "sway-ipc.", 9) == 0)
            setenv("SWAYSOCK", (runtimeDir_ + "/" + entry->d_name).c_str(), 1);
    }
    if (folder != nullptr) closedir(folder);
    return true;
}

bool WaylandSession::startMedia() {
    logNames_.push_back("pipewire");
    programs_.push_back(start({onPath("pipewire")}, {}, "pipewire"));
    if (!waitForFile("pipewire-0", 10s)) {
        failure_ = "PipeWire did not open its socket within 10 s";
        return false;
    }
    logNames_.push_back("wireplumber");
    programs_.push_back(start({onPath("wireplumber")}, {}, "wireplumber"));
    return true;
}

bool WaylandSession::startPortal() {
    // The one output is shared at once: no chooser, so no dialog to answer.
    const std::string config = runtimeDir_ + "/xdpw.conf";
    writeFile(config,
              "[screencast]\n"
              "chooser_type=none\n"
              "output_name=HEADLESS-1\n");
    logNames_.push_back("xdg-desktop-portal-wlr");
    programs_.push_back(start({kWlrPortalDaemon, "--config", config, "--loglevel", "DEBUG"},
                              {"LD_PRELOAD=" ORVELA_SCREENCOPY_SHM_SHIM},
                              "xdg-desktop-portal-wlr"));
    if (!waitForBusName("org.freedesktop.impl.portal.desktop.wlr", 10s)) {
        failure_ = "xdg-desktop-portal-wlr did not take its bus name within 10 s";
        return false;
    }
    logNames_.push_back("xdg-desktop-portal");
    programs_.push_back(start({kPortalDaemon, "--verbose"}, {}, "xdg-desktop-portal"));
    if (!waitForBusName("org.freedesktop.portal.Desktop", 10s)) {
        failure_ = "xdg-desktop-portal did not take its bus name within 10 s";
        return false;
    }
    return true;
}

}  // namespace ov::test
