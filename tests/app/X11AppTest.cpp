#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "Openbox.h"
#include "TestOffers.h"
#include "TestPki.h"
#include "XvfbServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
        if (x_ != nullptr) XCloseDisplay(x_);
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
        return {"DISPLAY=" + xvfb_.display(), "QT_QPA_PLATFORM=xcb",
                "XDG_CACHE_HOME=" + folder_ + "/cache", "XDG_RUNTIME_DIR=" + folder_,
                "LSAN_OPTIONS=suppressions=" ORVELA_LSAN_SUPPRESSIONS};
    }

    std::string title(Window w) const {
        Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
        Atom netName = XInternAtom(x_, "_NET_WM_NAME", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string name;
        if (XGetWindowProperty(x_, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            name.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return name;
    }

    // The mapped window with that title among `under`'s children and, where a
    // window manager framed them, their children.
    Window findMapped(Window under, const std::string& wanted, int depth) {
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(x_, under, &root, &parent, &children, &count) == 0) return 0;
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(x_, children[i], &a) == 0 || a.map_state != IsViewable)
                continue;
            if (title(children[i]) == wanted)
                found = children[i];
            else if (depth > 0)
                found = findMapped(children[i], wanted, depth - 1);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // The mapped top-level window with that title, waiting for it to appear.
    Window findWindow(const std::string& wanted, std::chrono::milliseconds limit = 20s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (const Window found = findMapped(DefaultRootWindow(x_), wanted, 1); found != 0)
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
            for (int i = 0; i < count; ++i) found = found || protocols[i] == wanted;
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
                if (left < 0) left = x;
                right = x;
            }
        if (left >= 0 && right - left > 250) {
            if (run++ == 0) top = y;
        } else {
            if (run >= 60) bottom = y - 1;
            run = 0;
        }
    }
    if (bottom < 0) return false;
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
    explicit Shot(Display* x, Window w)
        : image(XGetImage(x, w, 0, 0, 460, 360, AllPlanes, ZPixmap)) {}
    ~Shot() {
        if (image != nullptr) XDestroyImage(image);
    }
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    bool header(Rgb strip) const {
        if (image == nullptr) return false;
        const Rgb navy = pixel(image, 5, 5);
        const Rgb s = pixel(image, 5, 74);
        return navy.r == 27 && navy.g == 39 && navy.b == 64 && s.r == strip.r && s.g == strip.g &&
               s.b == strip.b;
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
        orvela.emplace(std::vector<std::string>{ORVELA_BINARY, "--ui-test"}, displayEnv(),
                       folder_ + "/orvela.log");
        const auto started = Clock::now();
        w = findWindow("Fernwick IT Orvela");
        ASSERT_NE(w, 0u) << "no window titled \"Fernwick IT Orvela\"";
        while (!code && Clock::now() - started < 2300ms) {
            Shot shot(x_, w);
            header = shot.header({88, 86, 214});
            code = header && showsCodeCard(shot.image);
            if (!code) std::this_thread::sleep_for(50ms);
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
    X11SessionTest()
        : pki_({"localhost", "127.0.0.1", kProvider, ORVELA_ORIGIN_HOST}),
          origin_(pki_),
          support_(pki_) {
        using test::ScriptedReply;
        origin_.reply(
            "/ktrmm/ov/vouch",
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

    // Waits for the consent screen: its default button, in the provider's
    // (neutral) accent, is drawn.
    bool showsConsent(Window w) {
        const Rgb neutral{69, 84, 110};
        for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
            if (Shot(x_, w).accentPixels(neutral) > 500) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Presses Return where a window manager would send it: in the focused window.
    void pressReturnIn(Window w) {
        XSetInputFocus(x_, w, RevertToParent, CurrentTime);
        const KeyCode key = XKeysymToKeycode(x_, XK_Return);
        XTestFakeKeyEvent(x_, key, True, CurrentTime);
        XTestFakeKeyEvent(x_, key, False, CurrentTime);
        XFlush(x_);
    }

    ChildProcess start() {
        // A provider ships the program under a tagged name.
        const std::string tagged = folder_ + "/Orvela@" + kProvider;
        fs::create_symlink(ORVELA_BINARY, tagged);
        std::vector<std::string> env = displayEnv();
        env.push_back("ORVELA_CA_FILE=" + pki_.caFile());
        env.push_back("ORVELA_LOG=debug");
        env.push_back("ORVELA_CONNECT_TO=" + std::string(ORVELA_ORIGIN_HOST) +
                      ":443:127.0.0.1:" + std::to_string(origin_.port()) + "," + kProvider +
                      ":443:127.0.0.1:" + std::to_string(support_.port()));
        return ChildProcess({tagged}, env, folder_ + "/orvela.log");
    }

    static constexpr const char* kProvider = "support.fernwick.test";
    test::TestPki pki_;
    test::FakeSupportServer origin_;
    test::FakeSupportServer support_;
};

TEST_F(X11SessionTest, ClosingDuringASessionSendsOneEndRequestThenExits) {
    support_.reply("/ktrmm/ov/poll",
                   test::ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    ChildProcess orvela = start();
    const Window w = findWindow("Fernwick IT Orvela");
    ASSERT_NE(w, 0u) << "no window titled \"Fernwick IT Orvela\"";
    ASSERT_TRUE(support_.waitForRequests("/ktrmm/ov/poll", 1, 20s)) << "the session never polled";
    EXPECT_EQ(origin_.requestsTo("/ktrmm/ov/vouch").size(), 1u);
    EXPECT_TRUE(support_.requestsTo("/ktrmm/ov/end").empty());

    closeLikeAWindowManager(w);
    const auto status = orvela.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after the close";
    EXPECT_TRUE(WIFEXITED(*status))
        << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // The debug log tells each request's story and never its secret or the code.
    const std::string log = test::readFileText(folder_ + "/orvela.log");
    EXPECT_NE(
        log.find("orvela http: POST https://support.fernwick.test/ktrmm/ov/register -> 200 (none)"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("old-secret-1"), std::string::npos);
    EXPECT_EQ(log.find("482913057"), std::string::npos);

    const auto ends = support_.requestsTo("/ktrmm/ov/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].method, "POST");
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer old-secret-1");
    EXPECT_EQ(ends[0].json(), nlohmann::json::object());
    EXPECT_EQ(support_.requestsTo("/ktrmm/ov/register").size(), 1u);
}

TEST_F(X11SessionTest, ReturnOnTheConsentScreenAllows) {
    support_.reply(
        "/ktrmm/ov/poll",
        test::ScriptedReply::json({{"ok", true},
                                   {"state", "asking"},
                                   {"consent", {{"id", "c-17"}, {"tech", "Milo Brenmoor"}}}}));
    ChildProcess orvela = start();
    const Window w = findWindow("Fernwick IT Orvela");
    ASSERT_NE(w, 0u) << "no window titled \"Fernwick IT Orvela\"";

    ASSERT_TRUE(showsConsent(w)) << "no consent screen";
    EXPECT_TRUE(support_.requestsTo("/ktrmm/ov/decide").empty());
    pressReturnIn(w);

    ASSERT_TRUE(support_.waitForRequests("/ktrmm/ov/decide", 1, 10s)) << "Return did not answer";
    const auto decide = support_.requestsTo("/ktrmm/ov/decide").at(0);
    EXPECT_EQ(decide.json(), (nlohmann::json{{"id", "c-17"}, {"decision", "allow"}}));
    EXPECT_EQ(decide.header("Authorization"), "Bearer old-secret-1");

    closeLikeAWindowManager(w);
    const auto status = orvela.waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A person's own application: an ordinary managed top-level window that
// records what is typed into it, on a connection of its own.
class PersonsWindow {
  public:
    explicit PersonsWindow(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (x_ == nullptr) return;
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 40, 40, 320, 200, 0, 0, 0xffffff);
        XStoreName(x_, window_, "Editor");
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(x_, window_, &hints);
        XSelectInput(x_, window_, KeyPressMask | ExposureMask);
        XMapWindow(x_, window_);
        XSync(x_, False);
    }
    ~PersonsWindow() {
        if (x_ != nullptr) XCloseDisplay(x_);
    }
    PersonsWindow(const PersonsWindow&) = delete;
    PersonsWindow& operator=(const PersonsWindow&) = delete;

    Window window() const { return window_; }
    bool hasFocus() const {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(x_, &focus, &revert);
        return focus == window_;
    }
    // What was typed so far.
    std::string typed() {
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type != KeyPress) continue;
            char text[16];
            KeySym keysym = 0;
            const int length = XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
            typed_.append(text, std::size_t(std::max(length, 0)));
        }
        return typed_;
    }

  private:
    Display* x_;
    Window window_ = 0;
    std::string typed_;
};

// Under a real window manager: once the person has allowed and gone back to
// their own application, the live window stays on top but never takes the
// keyboard from it, however often the session polls; the engineer's typing
// arrives there.
TEST_F(X11SessionTest, TheLiveWindowLeavesTheKeyboardWithThePersonsApplication) {
    test::Openbox openbox(xvfb_.display(), folder_ + "/openbox.log");
    ASSERT_TRUE(openbox.running()) << test::readFileText(folder_ + "/openbox.log");

    // Asking until the person answers, then live with the engineer holding control.
    support_.replyWith("/ktrmm/ov/poll", [this](const test::RecordedRequest&) {
        if (support_.requestsTo("/ktrmm/ov/decide").empty())
            return test::ScriptedReply::json({{"ok", true},
                                              {"state", "asking"},
                                              {"consent", {{"id", "c-1"}, {"tech", "Milo"}}}});
        // A viewer's WebRTC offer too, so that the window shows its live screen.
        const std::string offer =
            nlohmann::json{{"type", "offer"}, {"sdp", test::offerWithVp8Only()}}.dump();
        return test::ScriptedReply::json(
            {{"ok", true},
             {"state", "live"},
             {"consent", {{"id", "c-1"}, {"tech", "Milo"}}},
             {"live",
              {{"id", "live-1"}, {"control", true}, {"mode", "webrtc"}, {"offer", offer}}}});
    });
    std::atomic<bool> sendText{false};
    std::atomic<bool> textSent{false};
    support_.replyWith("/ktrmm/ov/frame", [&](const test::RecordedRequest&) {
        nlohmann::json reply = {{"ok", true}, {"control", true}};
        if (sendText && !textSent.exchange(true))
            reply["input"] = {{{"kind", "text"}, {"text", "hello"}}};
        return test::ScriptedReply::json(reply);
    });

    ChildProcess orvela = start();
    const Window w = findWindow("Fernwick IT Orvela");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(showsConsent(w)) << "no consent screen";
    pressReturnIn(w);
    ASSERT_TRUE(support_.waitForRequests("/ktrmm/ov/decide", 1, 10s)) << "not allowed";
    ASSERT_TRUE(support_.waitForRequests("/ktrmm/ov/frame", 1, 20s)) << "never live";

    // The person clicks into their own application, as the window manager lets them.
    PersonsWindow editor(xvfb_.display());
    ASSERT_NE(editor.window(), 0u);
    std::this_thread::sleep_for(300ms);  // mapped and placed by the window manager
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(x_, editor.window(), DefaultRootWindow(x_), 10, 10, &rootX, &rootY,
                          &child);
    XTestFakeMotionEvent(x_, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    bool focused = false;
    for (const auto until = Clock::now() + 5s; !focused && Clock::now() < until;) {
        focused = editor.hasFocus();
        if (!focused) std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(focused) << "the click did not focus the person's application";

    // Ten seconds of live polling: the focus never leaves it.
    const std::size_t pollsBefore = support_.requestsTo("/ktrmm/ov/poll").size();
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        ASSERT_TRUE(editor.hasFocus())
            << "the agent took the keyboard after "
            << support_.requestsTo("/ktrmm/ov/poll").size() - pollsBefore << " live polls";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(support_.requestsTo("/ktrmm/ov/poll").size() - pollsBefore, 5u);

    // The engineer types over the tile path; it lands where the person works.
    sendText = true;
    std::string typed;
    for (const auto until = Clock::now() + 10s; typed != "hello" && Clock::now() < until;) {
        typed = editor.typed();
        if (typed != "hello") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(typed, "hello");
    EXPECT_TRUE(editor.hasFocus());

    closeLikeAWindowManager(w);
    EXPECT_TRUE(orvela.waitExit(15s).has_value());
}

}  // namespace
}  // namespace ov
