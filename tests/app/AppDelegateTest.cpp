#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../ui/RecordingSession.h"
#include "app/AppDelegate.h"
#include "brand/OvBrand.h"
#include "ui/OvTheme.h"
#include "ui/OvWindow.h"
#include "ui/QtMainDispatcher.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// True when a visible label of the window's content reads text.
bool shows(const std::shared_ptr<OvWindow>& window, const QString& text) {
    for (auto* label : window->content()->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(window->content())) return true;
    return false;
}

// Drives the launch with a resolution the test releases when it wants, on a
// real background thread, handing back through the Qt main-thread queue.
class LaunchTest : public ::testing::Test {
  protected:
    LaunchTest() {
        AppDelegate::Hooks hooks;
        hooks.main = std::make_shared<QtMainDispatcher>();
        auto released = released_;
        hooks.resolve = [this, released](std::stop_token) {
            released->wait();
            return resolution_;
        };
        hooks.inBackground = [this](std::function<void()> task) {
            background_ = std::thread([task, done = done_] {
                task();
                *done = true;
            });
        };
        hooks.makeSession = [this](const std::shared_ptr<OvWindow>& window, const OvBrand& brand) {
            madeFor_ = window.get();
            madeWithServer_ = brand.server;
            auto session = session_;
            return AppDelegate::Session{session,
                                        [this, session] {
                                            started_ = true;
                                            startedWithWindowSession_ =
                                                madeFor_->session == session;
                                        },
                                        [] {}};
        };
        delegate_ = AppDelegate::create(std::move(hooks));
    }

    ~LaunchTest() override {
        if (background_.joinable()) {
            release();
            background_.join();
        }
    }

    void release() {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            releaser_.set_value();
        }
    }

    // Lets the resolution finish and its hand-back run on this (main) thread.
    void finishResolution() {
        release();
        background_.join();
        QApplication::processEvents();
    }

    std::promise<void> releaser_;
    std::shared_ptr<std::shared_future<void>> released_ =
        std::make_shared<std::shared_future<void>>(releaser_.get_future().share());
    bool releasedOnce_ = false;
    OvBrand::Resolution resolution_{
        OvBrand::sample("Fernwick IT", Rgb{10, 120, 60}, std::nullopt, "support.fernwick.test"),
        std::nullopt};
    std::string madeWithServer_;
    std::thread background_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<test::RecordingSession> session_ = std::make_shared<test::RecordingSession>();
    OvWindow* madeFor_ = nullptr;
    bool started_ = false;
    bool startedWithWindowSession_ = false;
    std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(LaunchTest, WindowFirstThenBrandAndARunningSession) {
    delegate_->applicationDidFinishLaunching({"/opt/Orvela@support.fernwick.test"});
    ASSERT_TRUE(delegate_->win);
    EXPECT_TRUE(delegate_->win->window()->isVisible());
    EXPECT_TRUE(shows(delegate_->win, "Starting…"));
    EXPECT_EQ(delegate_->win->window()->windowTitle(), "Brenmoor Group Orvela");

    // Resolution runs on its own thread; the window shows its brand only afterwards.
    finishResolution();

    EXPECT_EQ(delegate_->win->window()->windowTitle(), "Fernwick IT Orvela");
    EXPECT_EQ(delegate_->win->accentStrip()->palette().color(QPalette::Window),
              QColor(10, 120, 60));
    EXPECT_EQ(madeFor_, delegate_->win.get());
    EXPECT_EQ(madeWithServer_, "https://support.fernwick.test");
    EXPECT_EQ(delegate_->session, session_);
    EXPECT_EQ(delegate_->win->session, session_);
    EXPECT_TRUE(started_);
    EXPECT_TRUE(startedWithWindowSession_);
}

TEST_F(LaunchTest, FailedResolutionShowsTheStoppedScreenAndStartsNothing) {
    resolution_ = {OvBrand::sample("", OvBrand::neutralAccent(), std::nullopt, ""),
                   "Orvela isn’t available from this provider."};
    delegate_->applicationDidFinishLaunching({"orvela"});
    finishResolution();

    EXPECT_TRUE(shows(delegate_->win, "Can’t start"));
    EXPECT_TRUE(shows(delegate_->win, "Orvela isn’t available from this provider."));
    EXPECT_EQ(delegate_->win->window()->windowTitle(), "Orvela");
    EXPECT_EQ(madeFor_, nullptr);
    EXPECT_FALSE(delegate_->session);
    EXPECT_FALSE(delegate_->win->session);
    EXPECT_TRUE(delegate_->win->content()->findChildren<QPushButton*>().isEmpty());
}

TEST_F(LaunchTest, LateResultAfterTheDelegateIsGoneDoesNothing) {
    delegate_->applicationDidFinishLaunching({"orvela"});
    std::weak_ptr<OvWindow> window = delegate_->win;
    delegate_.reset();
    EXPECT_TRUE(window.expired());  // the hand-back does not keep the window alive
    finishResolution();
    EXPECT_TRUE(*done_);
    EXPECT_EQ(madeFor_, nullptr);
    EXPECT_FALSE(started_);
}

TEST_F(LaunchTest, LateResultAfterTheWindowIsGoneDoesNothing) {
    delegate_->applicationDidFinishLaunching({"orvela"});
    delegate_->win.reset();
    finishResolution();
    EXPECT_EQ(madeFor_, nullptr);
    EXPECT_FALSE(delegate_->session);
}

TEST(AppDelegateRules, OnlyTheExactArgumentRunsTheDemonstration) {
    const struct {
        std::vector<std::string> arguments;
        bool demo;
    } cases[] = {
        {{"orvela", "--ui-test"}, true},
        {{"orvela", "-v", "--ui-test", "x"}, true},
        {{"--ui-test"}, true},
        {{"orvela"}, false},
        {{"orvela", "--UI-TEST"}, false},
        {{"orvela", "--ui-tests"}, false},
        {{"orvela", "x--ui-test"}, false},
        {{"orvela", "--ui-test=1"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppDelegate::wantsUiTest(c.arguments), c.demo)
            << ::testing::PrintToString(c.arguments);
}

TEST(Demonstration, ShowsTheCodeAtOnceInTheSampleBrand) {
    bool resolved = false;
    bool sessionMade = false;
    AppDelegate::Hooks hooks;
    hooks.resolve = [&](std::stop_token) {
        resolved = true;
        return OvBrand::Resolution{};
    };
    hooks.makeSession = [&](const std::shared_ptr<OvWindow>&, const OvBrand&) {
        sessionMade = true;
        return AppDelegate::Session{};
    };
    auto delegate = AppDelegate::create(std::move(hooks));
    delegate->applicationDidFinishLaunching({"orvela", "--ui-test"});
    auto& w = delegate->win;
    ASSERT_TRUE(w);
    EXPECT_EQ(w->window()->windowTitle(), "Fernwick IT Orvela");
    EXPECT_EQ(w->accentStrip()->palette().color(QPalette::Window), QColor(88, 86, 214));

    // Step 0 at once: the code with 20 minutes to go.
    EXPECT_EQ(w->codeLabel()->text(), "482 913 057");
    EXPECT_TRUE(w->expiryLabel()->text() == "This code expires in 20m 0s" ||
                w->expiryLabel()->text() == "This code expires in 19m 59s")
        << w->expiryLabel()->text().toStdString();
    EXPECT_TRUE(shows(w, "Give this code to your Fernwick IT engineer"));
    EXPECT_TRUE(delegate->demoRunning());
    EXPECT_FALSE(resolved);
    EXPECT_FALSE(sessionMade);
    EXPECT_FALSE(w->session);
}

TEST(Demonstration, FollowsTheStepOrderAndLeavesTheErrorScreen) {
    bool resolved = false;
    AppDelegate::Hooks hooks;
    hooks.resolve = [&](std::stop_token) {
        resolved = true;
        return OvBrand::Resolution{};
    };
    auto delegate = AppDelegate::create(std::move(hooks));
    // Shorter steps than the program's 2.5 s; the order and the stop are the point.
    delegate->runUiTest(120ms);
    auto w = delegate->win;
    const std::vector<QString> order = {
        "Milo Brenmoor wants to view your screen",
        "Connecting to Milo Brenmoor…",
        "Milo Brenmoor is viewing your screen",
        "This session has ended.",
        "Could not reach Fernwick IT. Check this computer is online, then try again.",
    };
    for (const QString& text : order) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows(w, text); }, 3000)) << text.toStdString();
        if (text == "Milo Brenmoor is viewing your screen") {
            EXPECT_EQ(w->window()->size(), QSize(380, 240));
        }
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate->demoRunning(); }, 3000));
    QTest::qWait(300);
    EXPECT_TRUE(
        shows(w, "Could not reach Fernwick IT. Check this computer is online, then try again."));
    EXPECT_EQ(w->window()->size(), QSize(460, 360));
    // Nothing resolved and no session: the buttons have nothing to act on.
    EXPECT_FALSE(resolved);
    EXPECT_FALSE(delegate->session);
    EXPECT_FALSE(w->session);
}

}  // namespace
}  // namespace ov
