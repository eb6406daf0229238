#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FakeSupportServer.h"
#include "TestPki.h"
#include "XvfbServer.h"

// The real program on a real X server: a private Xvfb per test, the orvela
// binary as a child process, and Xlib to look at and close its window the way
// a window manager would.

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using test::ChildProcess;

class X11AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
        x_ = XOpenDisplay(xvfb_.display().c_str());
        ASSERT_NE(x_, nullptr);
        char pattern[] = "/tmp/orvela-x11-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        if (x_ != nullptr)
            XCloseDisplay(x_);
        // The program's own output: a sanitizer report from it fails the test,
        // and a failing test shows it before the folder goes.
        const std::string log = test::readFileText(folder_ + "/orvela.log");
        for (const char* report : {"Sanitizer", "runtime error:"})
            if (log.find(report) != std::string::npos)
                ADD_FAILURE() << "the program reported \"" << report << "\"";
        if (HasFailure() && !log.empty())
            std::cerr << "--- the program's output ---\n" << log << "--- end ---\n";
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::vector<std::string> displayEnv() const {
        return {"DISPLAY=" + xvfb_.display(), "QT_QPA_PLATFORM=xcb", "XDG_CACHE_HOME=" + folder_ + "/cache",
                "XDG_RUNTIME_DIR=" + folder_, "LSAN_OPTIONS=suppressions=" ORVELA_LSAN_SUPPRESSIONS};
    }

    std::string title(Window w) const {
        Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
        Atom netName = XInternAtom(x_, "_NET_WM_NAME", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string name;
        if (XGetWindowProperty(x_, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr) {
            name.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return name;
    }

    // The mapped top-level window with that title, waiting for it to appear.
    Window findWindow(const std::string& wanted, std::chrono::milliseconds limit = 20s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            Window root, parent, *children = nullptr;
            unsigned int count = 0;
            Window found = 0;
            if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) != 0) {
                for (unsigned int i = 0; i < count && found == 0; ++i) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(x_, children[i], &a) != 0 && a.map_state == IsViewable &&
                        title(children[i]) == wanted)
                        found = children[i];
                }
                if (children != nullptr)
                    XFree(children);
            }
            if (found != 0)
                return found;
            std::this_thread::sleep_for(30ms);
        }
        return 0;
    }

    // Sends what a window manager sends when the person clicks the close button.
    void closeLikeAWindowManager(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &event);
        XFlush(x_);
    }

    bool takesDeleteWindow(Window w) {
        Atom* protocols = nullptr;
        int count = 0;
        bool found = false;
        if (XGetWMProtocols(x_, w, &protocols, &count) != 0) {
            const Atom wanted = XInternAtom(x_, "WM_DELETE_WINDOW", False);
            for (int i = 0; i < count; ++i)
                found = found || protocols[i] == wanted;
            XFree(protocols);
        }
        return found;
    }

    test::XvfbServer xvfb_;
    Display* x_ = nullptr;
    std::string folder_;
};

struct Rgb {
    int r, g, b;
};

Rgb pixel(XImage* image, int x, int y) {
    const unsigned long p = XGetPixel(image, x, y);
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
}

// The waiting screen's white code card: at least 60 rows in a row whose white
// pixels span more than 250 px (the white button below it is narrower), with
// the dark code digits inside it.
bool showsCodeCard(XImage* image) {
    auto isWhite = [&](int x, int y) {
        const Rgb p = pixel(image, x, y);
        return p.r == 255 && p.g == 255 && p.b == 255;
    };
    int run = 0, top = -1, bottom = -1;
    for (int y = 80; y < image->height && bottom < 0; ++y) {
        int left = -1, right = -1;
        for (int x = 0; x < image->width; ++x)
            if (isWhite(x, y)) {
                if (left < 0)
                    left = x;
                right = x;
            }
        if (left >= 0 && right - left > 250) {
            if (run++ == 0)
                top = y;
        } else {
            if (run >= 60)
                bottom = y - 1;
            run = 0;
        }
    }
    if (bottom < 0)
        return false;
    int ink = 0;
    for (int y = top; y <= bottom; ++y)
        for (int x = 0; x < image->width; ++x) {
            const Rgb p = pixel(image, x, y);
            ink += (p.r < 60 && p.g < 70 && p.b < 100) ? 1 : 0;
        }
    return ink > 300;
}

// The window's picture as the X server holds it.
struct Shot {
    explicit Shot(Display* x, Window w) : image(XGetImage(x, w, 0, 0, 460, 360, AllPlanes, ZPixmap)) {}
    ~Shot() {
        if (image != nullptr)
            XDestroyImage(image);
    }
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    bool header(Rgb strip) const {
        if (image == nullptr)
            return false;
        const Rgb navy = pixel(image, 5, 5);
        const Rgb s = pixel(image, 5, 74);
        return navy.r == 27 && navy.g == 39 && navy.b == 64 && s.r == strip.r && s.g == strip.g && s.b == strip.b;
    }
    // Pixels of the accent colour below the header: a default button is on screen.
    int accentPixels(Rgb accent) const {
        int count = 0;
        for (int y = 80; image != nullptr && y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) {
                const Rgb p = pixel(image, x, y);
                count += (p.r == accent.r && p.g == accent.g && p.b == accent.b) ? 1 : 0;
            }
        return count;
    }
    XImage* image;
};

TEST_F(X11AppTest, DemonstrationShowsTheCodeScreenInTheBrandedWindow) {
    // The code screen stays 2.5 s from launch. A start slowed down by a busy
    // machine can miss it; then the program is started once more.
    std::optional<ChildProcess> orvela;
    Window w = 0;
    bool header = false;
    bool code = false;
    for (int attempt = 0; attempt < 3 && !code; ++attempt) {
        orvela.reset();
        orvela.emplace(std::vector<std::string>{ORVELA_BINARY, "--ui-test"}, displayEnv(), folder_ + "/orvela.log");
        const auto started = Clock::now();
        w = findWindow("Fernwick IT Orvela");
        ASSERT_NE(w, 0u) << "no window titled \"Fernwick IT Orvela\"";
        while (!code && Clock::now() - started < 2300ms) {
            Shot shot(x_, w);
            header = shot.header({88, 86, 214});
            code = header && showsCodeCard(shot.image);
            if (!code)
                std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(header) << "navy header with the indigo strip";
    EXPECT_TRUE(code) << "the code card";

    XWindowAttributes a;
    ASSERT_NE(XGetWindowAttributes(x_, w, &a), 0);
    EXPECT_EQ(a.width, 460);
    EXPECT_EQ(a.height, 360);
    // Not resizable: the size hints pin it.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(x_, w, &hints, &supplied), 0);
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, 460);
    EXPECT_EQ(hints.max_width, 460);
    EXPECT_EQ(hints.min_height, 360);
    EXPECT_EQ(hints.max_height, 360);
    EXPECT_TRUE(takesDeleteWindow(w));

    // Without a session, closing simply ends the program.
    closeLikeAWindowManager(w);
    const auto status = orvela->waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The program under a provider's tagged name against fake origin and provider
// servers, reached through the development settings.
class X11SessionTest : public X11AppTest {
protected:
    X11SessionTest() : pki_({"localhost", "127.0.0.1", kProvider, ORVELA_ORIGIN_HOST}), origin_(pki_), support_(pki_) {
        using test::ScriptedReply;
        origin_.reply("/ktrmm/ov/vouch",
                      ScriptedReply::json({{"ok", true}, {"vouched", true}, {"company", "Fernwick IT"}}));
        origin_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}}));
        support_.reply("/ktrmm/ov/brand", ScriptedReply::json({{"ok", true}}));
        const long long expires = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() +
                                  1200;
        support_.replyOnce("/ktrmm/ov/register", ScriptedReply::json({{"ok", true},
                                                                      {"secret", "old-secret-1"},
                                                                      {"code", "482913057"},
                                                                      {"poll_ms", 1000},
                                                                      {"expires", expires}}));
        support_.reply("/ktrmm/ov/end", ScriptedReply::json({{"ok", true}}));
        support_.reply("/ktrmm/ov/decide", ScriptedReply::json({{"ok", true}}));
    }

    ChildProcess start() {
        // A provider ships the program under a tagged name.
        const std::string tagged = folder_ + "/Orvela@" + kProvider;
        fs::create_symlink(ORVELA_BINARY, tagged);
        std::vector<std::string> env = displayEnv();
        env.push_back("ORVELA_CA_FILE=" + pki_.caFile());
        env.push_back("ORVELA_CONNECT_TO=" + std::string(ORVELA_ORIGIN_HOST) + ":443:127.0.0.1:" +
                      std::to_string(origin_.port()) + "," + kProvider + ":443:127.0.0.1:" +
                      std::to_string(support_.port()));
        return ChildProcess({tagged}, env, folder_ + "/orvela.log");
    }

    static constexpr const char* kProvider = "support.fernwick.test";
    test::TestPki pki_;
    test::FakeSupportServer origin_;
    test::FakeSupportServer support_;
};

TEST_F(X11SessionTest, ClosingDuringASessionSendsOneEndRequestThenExits) {
    support_.reply("/ktrmm/ov/poll", test::ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    ChildProcess orvela = start();
    const Window w = findWindow("Fernwick IT Orvela");
    ASSERT_NE(w, 0u) << "no window titled \"Fernwick IT Orvela\"";
    ASSERT_TRUE(support_.waitForRequests("/ktrmm/ov/poll", 1, 20s)) << "the session never polled";
    EXPECT_EQ(origin_.requestsTo("/ktrmm/ov/vouch").size(), 1u);
    EXPECT_TRUE(support_.requestsTo("/ktrmm/ov/end").empty());

    closeLikeAWindowManager(w);
    const auto status = orvela.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after the close";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    const auto ends = support_.requestsTo("/ktrmm/ov/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].method, "POST");
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer old-secret-1");
    EXPECT_EQ(ends[0].json(), nlohmann::json::object());
    EXPECT_EQ(support_.requestsTo("/ktrmm/ov/register").size(), 1u);
}

TEST_F(X11SessionTest, ReturnOnTheConsentScreenAllows) {
    support_.reply("/ktrmm/ov/poll",
                   test::ScriptedReply::json(
                       {{"ok", true}, {"state", "asking"}, {"consent", {{"id", "c-17"}, {"tech", "Milo Brenmoor"}}}}));
    ChildProcess orvela = start();
    const Window w = findWindow("Fernwick IT Orvela");
    ASSERT_NE(w, 0u) << "no window titled \"Fernwick IT Orvela\"";

    // The consent screen is up once the default button, in the provider's
    // (neutral) accent, is drawn.
    const Rgb neutral{69, 84, 110};
    bool asking = false;
    for (const auto until = Clock::now() + 20s; !asking && Clock::now() < until;) {
        asking = Shot(x_, w).accentPixels(neutral) > 500;
        if (!asking)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(asking) << "no consent screen";
    EXPECT_TRUE(support_.requestsTo("/ktrmm/ov/decide").empty());

    // The key goes where a window manager would send it: to the focused window.
    XSetInputFocus(x_, w, RevertToParent, CurrentTime);
    const KeyCode key = XKeysymToKeycode(x_, XK_Return);
    XTestFakeKeyEvent(x_, key, True, CurrentTime);
    XTestFakeKeyEvent(x_, key, False, CurrentTime);
    XFlush(x_);

    ASSERT_TRUE(support_.waitForRequests("/ktrmm/ov/decide", 1, 10s)) << "Return did not answer";
    const auto decide = support_.requestsTo("/ktrmm/ov/decide").at(0);
    EXPECT_EQ(decide.json(), (nlohmann::json{{"id", "c-17"}, {"decision", "allow"}}));
    EXPECT_EQ(decide.header("Authorization"), "Bearer old-secret-1");

    closeLikeAWindowManager(w);
    const auto status = orvela.waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace ov
