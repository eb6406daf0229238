#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecordingSession.h"
#include "brand/OvBrand.h"
#include "ui/OvSpinner.h"
#include "ui/OvTheme.h"
#include "ui/OvWindow.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// One visible item of the current screen, top to bottom.
struct Item {
    std::string kind;  // "text", "button", "spinner"
    std::string text;
    bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& item) {
    return out << item.kind << ":\"" << item.text << "\"";
}

class OvWindowTest : public ::testing::Test {
  protected:
    OvWindowTest() {
        window_ = OvWindow::create(OvTheme::sampleBrand());
        window_->setTerminate([this] { events_.push_back("terminate"); });
        window_->setClock([this] { return now_; });
        session_ = std::make_shared<test::RecordingSession>();
        session_->onCall = [this](const std::string& call) {
            events_.push_back(call + (window_->expiryRunning() ? " (timer running)" : ""));
        };
        window_->show();
        QApplication::processEvents();
    }

    QWidget* frame() const { return window_->window(); }

    // What the person sees in the content area, ordered by position.
    std::vector<Item> screen() const {
        QApplication::processEvents();
        struct Placed {
            QPoint at;
            Item item;
        };
        std::vector<Placed> placed;
        QWidget* content = window_->content();
        for (QWidget* widget : content->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(content)) continue;
            const QPoint at = widget->mapTo(content, QPoint(0, 0));
            if (auto* label = qobject_cast<QLabel*>(widget))
                placed.push_back({at, {"text", label->text().toStdString()}});
            else if (auto* button = qobject_cast<QPushButton*>(widget))
                placed.push_back({at, {"button", button->text().toStdString()}});
            else if (dynamic_cast<OvSpinner*>(widget) != nullptr)
                placed.push_back({at, {"spinner", ""}});
        }
        std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
            return a.at.y() != b.at.y() ? a.at.y() < b.at.y() : a.at.x() < b.at.x();
        });
        std::vector<Item> items;
        for (const Placed& p : placed) items.push_back(p.item);
        return items;
    }

    QPushButton* button(const QString& text) const {
        for (auto* b : window_->content()->findChildren<QPushButton*>())
            if (b->text() == text && b->isVisibleTo(window_->content())) return b;
        return nullptr;
    }

    QLabel* label(const QString& text) const {
        for (auto* l : window_->content()->findChildren<QLabel*>())
            if (l->text() == text && l->isVisibleTo(window_->content())) return l;
        return nullptr;
    }

    void pressReturn() {
        QTest::keyClick(frame(), Qt::Key_Return);
        QApplication::processEvents();
    }

    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<OvWindow> window_;
    std::shared_ptr<test::RecordingSession> session_;
    std::vector<std::string> events_;
};

TEST(OvWindowRules, CodeIsGroupedInThreesOfUserPerceivedCharacters) {
    const struct {
        std::string code;
        QString shown;
    } cases[] = {
        {"482913057", "482 913 057"},
        {"123456", "123 456"},
        {"1234567", "123 456 7"},
        {"", ""},
        {"12", "12"},
        // A letter with a combining accent, and a flag of two code points, count once each.
        {"e\u0301ab\U0001F1EB\U0001F1F7cd", "e\u0301ab \U0001F1EB\U0001F1F7cd"},
    };
    for (const auto& c : cases) EXPECT_EQ(OvWindow::groupedCode(c.code), c.shown) << c.code;
}

TEST(OvWindowRules, CountdownTextTruncatesToWholeSeconds) {
    const Clock::time_point now = Clock::now();
    auto at = [&](double seconds) {
        return std::optional<Clock::time_point>(now + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds)));
    };
    const struct {
        std::optional<Clock::time_point> expires;
        QString text;
    } cases[] = {
        {at(125.9), "This code expires in 2m 5s"},
        {at(59.5), "This code expires in 0m 59s"},
        {at(1200), "This code expires in 20m 0s"},
        {at(1.0), "This code expires in 0m 1s"},
        {at(0.9), "This code has expired — get a new one."},
        {at(0), "This code has expired — get a new one."},
        {at(-0.5), "This code has expired — get a new one."},
        {at(-3600), "This code has expired — get a new one."},
        {std::nullopt, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OvWindow::expiryText(c.expires, now), c.text) << c.text.toStdString();
}

TEST_F(OvWindowTest, StartsAsAFixedSizeBrandedWindowShowingStarting) {
    EXPECT_EQ(frame()->size(), QSize(460, 360));
    EXPECT_EQ(frame()->minimumSize(), QSize(460, 360));
    EXPECT_EQ(frame()->maximumSize(), QSize(460, 360));
    EXPECT_EQ(frame()->windowTitle(), "Fernwick IT Orvela");
    const Qt::WindowFlags flags = frame()->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(frame()->frameGeometry().center(), frame()->screen()->availableGeometry().center());
    EXPECT_EQ(screen(), (std::vector<Item>{{"spinner", ""}, {"text", "Starting…"}}));
    EXPECT_EQ(window_->companyLabel()->text(), "Orvela");
    EXPECT_EQ(window_->accentStrip()->palette().color(QPalette::Window), OvTheme::systemIndigo());
    EXPECT_EQ(window_->content()->geometry(), QRect(0, 76, 460, 284));
    EXPECT_EQ(window_->accentStrip()->geometry(), QRect(0, 72, 460, 4));
}

TEST_F(OvWindowTest, EveryScreenShowsItsTextsAndButtons) {
    using Items = std::vector<Item>;
    const struct {
        const char* name;
        std::function<void(OvWindow&)> show;
        Items items;
    } cases[] = {
        {"busy", [](OvWindow& w) { w.showBusy("Getting your code…"); },
         Items{{"spinner", ""}, {"text", "Getting your code…"}}},
        {"stopped",
         [](OvWindow& w) { w.showStopped("Orvela isn’t available from this provider."); },
         Items{{"text", "Can’t start"}, {"text", "Orvela isn’t available from this provider."}}},
        {"error", [](OvWindow& w) { w.showError("Could not reach Fernwick IT."); },
         Items{{"text", "Something went wrong"},
               {"text", "Could not reach Fernwick IT."},
               {"button", "Try again"}}},
        {"ended", [](OvWindow& w) { w.showEnded("You ended the session."); },
         Items{{"text", "Session ended"},
               {"text", "You ended the session."},
               {"button", "Get a new code"}}},
        {"waiting",
         [](OvWindow& w) {
             w.setCode("482913057", std::nullopt);
             w.showWaiting(std::nullopt);
         },
         Items{{"text", "Give this code to your Fernwick IT engineer"},
               {"text", "482 913 057"},
               {"text", ""},
               {"button", "Get a new code"},
               {"text", ""}}},
        {"asking", [](OvWindow& w) { w.showAsking("Milo Brenmoor"); },
         Items{{"text", "Milo Brenmoor wants to view your screen"},
               {"text",
                "Only allow this if you asked Fernwick IT for help right now. You can end the "
                "session "
                "at any time."},
               {"button", "No thanks"},
               {"button", "Allow"}}},
        {"asking, no name", [](OvWindow& w) { w.showAsking(""); },
         Items{{"text", "Your engineer wants to view your screen"},
               {"text",
                "Only allow this if you asked Fernwick IT for help right now. You can end the "
                "session "
                "at any time."},
               {"button", "No thanks"},
               {"button", "Allow"}}},
        {"connecting", [](OvWindow& w) { w.showConnecting("Milo Brenmoor"); },
         Items{{"spinner", ""},
               {"text", "Connecting to Milo Brenmoor…"},
               {"text", "Your screen will be shared once connected."},
               {"button", "End"}}},
        {"connecting, no name", [](OvWindow& w) { w.showConnecting(""); },
         Items{{"spinner", ""},
               {"text", "Connecting to your engineer…"},
               {"text", "Your screen will be shared once connected."},
               {"button", "End"}}},
        {"live", [](OvWindow& w) { w.showLive("Milo Brenmoor"); },
         Items{{"text", "Milo Brenmoor is viewing your screen"},
               {"text", "You stay in control. Press End to stop sharing immediately."},
               {"button", "End session"}}},
        {"live, no name", [](OvWindow& w) { w.showLive(""); },
         Items{{"text", "Your engineer is viewing your screen"},
               {"text", "You stay in control. Press End to stop sharing immediately."},
               {"button", "End session"}}},
    };
    for (const auto& c : cases) {
        c.show(*window_);
        EXPECT_EQ(screen(), c.items) << c.name;
        // Only the new screen is left in the content area.
        EXPECT_EQ(window_->content()
                      ->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)
                      .size(),
                  1)
            << c.name;
    }
}

TEST_F(OvWindowTest, ScreensUseTheirFontsAndColours) {
    window_->showAsking("Milo");
    QLabel* title = label("Milo wants to view your screen");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->font().pixelSize(), 18);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
    EXPECT_EQ(title->palette().color(QPalette::WindowText), OvTheme::ink());
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_TRUE(title->wordWrap());

    window_->setCode("482913057", std::nullopt);
    window_->showWaiting(std::string("A note"));
    EXPECT_EQ(window_->codeLabel()->font().pixelSize(), 38);
    EXPECT_EQ(window_->codeLabel()->font().weight(), QFont::Bold);
    EXPECT_EQ(window_->codeLabel()->palette().color(QPalette::WindowText), OvTheme::ink());
    EXPECT_EQ(window_->waitNote()->palette().color(QPalette::WindowText), OvTheme::systemOrange());
    EXPECT_EQ(window_->statusLabel()->font().pixelSize(), 11);
    // The code card is 72 px tall and the code sits 26 px inside its edges.
    QWidget* card = window_->codeLabel()->parentWidget();
    EXPECT_EQ(card->height(), 72);
    EXPECT_EQ(window_->codeLabel()->geometry().left(), 26);
    EXPECT_EQ(card->width() - window_->codeLabel()->geometry().right() - 1, 26);

    // Server texts are never read as markup.
    window_->showError("<b>bold</b> & <i>more</i>");
    QLabel* message = label("<b>bold</b> & <i>more</i>");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
}

TEST_F(OvWindowTest, WaitingScreenShowsCodeCountdownNoteAndStatus) {
    window_->setCode("482913057", now_ + 125900ms);
    // setCode alone shows nothing and leaves the countdown line as it was.
    EXPECT_EQ(screen(), (std::vector<Item>{{"spinner", ""}, {"text", "Starting…"}}));
    window_->showWaiting(std::nullopt);
    EXPECT_EQ(window_->codeLabel()->text(), "482 913 057");
    EXPECT_EQ(window_->expiryLabel()->text(), "This code expires in 2m 5s");
    EXPECT_TRUE(window_->waitNote()->isHidden());

    window_->setStatus("Reconnecting to Fernwick IT…");
    EXPECT_EQ(window_->statusLabel()->text(), "Reconnecting to Fernwick IT…");
    EXPECT_TRUE(window_->statusLabel()->isVisibleTo(window_->content()));

    // An empty note keeps its line; each new waiting screen clears the status.
    window_->showWaiting(std::string());
    EXPECT_FALSE(window_->waitNote()->isHidden());
    EXPECT_EQ(window_->waitNote()->text(), "");
    EXPECT_EQ(window_->statusLabel()->text(), "");

    window_->showWaiting(std::string("You said no. Your engineer can ask again."));
    EXPECT_EQ(screen(), (std::vector<Item>{{"text", "Give this code to your Fernwick IT engineer"},
                                           {"text", "482 913 057"},
                                           {"text", "This code expires in 2m 5s"},
                                           {"text", "You said no. Your engineer can ask again."},
                                           {"button", "Get a new code"},
                                           {"text", ""}}));

    // The code stays on the card once expired, and no expiry leaves the line empty.
    now_ += 200s;
    window_->showWaiting(std::nullopt);
    EXPECT_EQ(window_->expiryLabel()->text(), "This code has expired — get a new one.");
    EXPECT_EQ(window_->codeLabel()->text(), "482 913 057");
    window_->setCode("111222", std::nullopt);
    window_->showWaiting(std::nullopt);
    EXPECT_EQ(window_->expiryLabel()->text(), "");
    EXPECT_EQ(window_->codeLabel()->text(), "111 222");
}

TEST_F(OvWindowTest, CountdownTimerFollowsTheScreenRules) {
    const struct {
        const char* name;
        std::function<void(OvWindow&)> call;
        bool running;
    } cases[] = {
        {"setStatus", [](OvWindow& w) { w.setStatus("x"); }, true},
        {"showBusy", [](OvWindow& w) { w.showBusy("x"); }, true},
        {"showStopped", [](OvWindow& w) { w.showStopped("x"); }, true},
        {"showError", [](OvWindow& w) { w.showError("x"); }, true},
        {"showWaiting", [](OvWindow& w) { w.showWaiting(std::nullopt); }, true},
        {"showEnded", [](OvWindow& w) { w.showEnded("x"); }, false},
        {"showAsking", [](OvWindow& w) { w.showAsking("x"); }, false},
        {"showConnecting", [](OvWindow& w) { w.showConnecting("x"); }, false},
        {"showLive", [](OvWindow& w) { w.showLive("x"); }, false},
    };
    EXPECT_FALSE(window_->expiryRunning());
    for (const auto& c : cases) {
        window_->setCode("482913057", now_ + 600s);
        ASSERT_TRUE(window_->expiryRunning());
        c.call(*window_);
        EXPECT_EQ(window_->expiryRunning(), c.running) << c.name;
    }
    // A stopped countdown stays stopped until the next code.
    window_->showWaiting(std::nullopt);
    EXPECT_FALSE(window_->expiryRunning());
}

TEST_F(OvWindowTest, CountdownKeepsTickingBehindTheErrorScreen) {
    window_->setCode("482913057", now_ + 300s);
    window_->showWaiting(std::nullopt);
    EXPECT_EQ(window_->expiryLabel()->text(), "This code expires in 5m 0s");
    window_->showError("Could not reach Fernwick IT.");
    now_ += 10s;
    // The timer ticks every second and writes the label even while it is off screen.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window_->expiryLabel()->text() == "This code expires in 4m 50s"; }, 2500));
    now_ += 10s;
    window_->showWaiting(std::nullopt);
    EXPECT_EQ(window_->expiryLabel()->text(), "This code expires in 4m 40s");
}

TEST_F(OvWindowTest, ButtonsReachTheSession) {
    const struct {
        std::function<void(OvWindow&)> show;
        QString button;
        std::string call;
    } cases[] = {
        {[](OvWindow& w) { w.showAsking("Milo"); }, "Allow", "decide(true)"},
        {[](OvWindow& w) { w.showAsking("Milo"); }, "No thanks", "decide(false)"},
        {[](OvWindow& w) { w.showConnecting("Milo"); }, "End", "endByUser"},
        {[](OvWindow& w) { w.showLive("Milo"); }, "End session", "endByUser"},
        {[](OvWindow& w) { w.showError("x"); }, "Try again", "newCode"},
        {[](OvWindow& w) { w.showEnded("x"); }, "Get a new code", "newCode"},
        {[](OvWindow& w) { w.showWaiting(std::nullopt); }, "Get a new code", "newCode"},
    };
    for (const auto& c : cases) {
        // Without a session the buttons do nothing.
        window_->session = nullptr;
        c.show(*window_);
        QPushButton* b = button(c.button);
        ASSERT_NE(b, nullptr) << c.button.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_TRUE(session_->calls.empty());

        window_->session = session_;
        c.show(*window_);
        session_->calls.clear();
        QTest::mouseClick(button(c.button), Qt::LeftButton);
        EXPECT_EQ(session_->calls, std::vector<std::string>{c.call}) << c.button.toStdString();
        session_->calls.clear();
    }
}

TEST_F(OvWindowTest, ReturnPressesOnlyTheDefaultButton) {
    window_->session = session_;
    window_->showAsking("Milo Brenmoor");
    pressReturn();
    EXPECT_EQ(session_->calls, std::vector<std::string>{"decide(true)"});

    // The waiting screen's button is plain, and the stop buttons have no key.
    session_->calls.clear();
    window_->showWaiting(std::nullopt);
    pressReturn();
    window_->showConnecting("Milo");
    pressReturn();
    window_->showLive("Milo");
    pressReturn();
    EXPECT_TRUE(session_->calls.empty());

    window_->showError("x");
    pressReturn();
    EXPECT_EQ(session_->calls, std::vector<std::string>{"newCode"});
}

TEST_F(OvWindowTest, LiveScreenIsSmallAndAboveOthersUntilTheNextScreen) {
    window_->showWaiting(std::nullopt);
    frame()->move(200, 150);
    QApplication::processEvents();
    const QRect before = frame()->geometry();
    ASSERT_EQ(before.size(), QSize(460, 360));
    const WId id = frame()->winId();

    window_->showLive("Milo Brenmoor");
    QApplication::processEvents();
    const QRect live = frame()->geometry();
    EXPECT_EQ(live.size(), QSize(380, 240));
    EXPECT_EQ(frame()->maximumSize(), QSize(380, 240));
    EXPECT_TRUE(frame()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(frame()->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(frame()->isVisible());
    EXPECT_EQ(frame()->winId(), id);             // the same native window, not a new one
    EXPECT_EQ(live.left(), before.left() + 40);  // narrowed about the centre
    EXPECT_EQ(live.bottom(), before.bottom());   // bottom edge kept
    EXPECT_EQ(window_->content()->geometry(), QRect(0, 76, 380, 164));

    window_->showEnded("This session has ended.");
    QApplication::processEvents();
    EXPECT_EQ(frame()->size(), QSize(460, 360));
    EXPECT_FALSE(frame()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(frame()->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(frame()->isVisible());
    EXPECT_EQ(frame()->winId(), id);
    EXPECT_EQ(frame()->frameGeometry().center(), frame()->screen()->availableGeometry().center());

    // A normal screen at full width keeps the window where the person put it.
    frame()->move(100, 100);
    QApplication::processEvents();
    window_->showBusy("Getting your code…");
    QApplication::processEvents();
    EXPECT_EQ(frame()->pos(), QPoint(100, 100));
}

TEST_F(OvWindowTest, ClosingStopsTheTimerShutsTheSessionDownThenQuits) {
    window_->session = session_;
    window_->setCode("482913057", now_ + 600s);
    window_->showWaiting(std::nullopt);
    bool hiddenBeforeShutdown = false;
    session_->onCall = [&, record = session_->onCall](const std::string& call) {
        if (call == "shutdown") hiddenBeforeShutdown = !frame()->isVisible();
        record(call);
    };
    frame()->close();
    EXPECT_EQ(events_, (std::vector<std::string>{"shutdown", "terminate"}));
    EXPECT_TRUE(hiddenBeforeShutdown);
    EXPECT_FALSE(window_->expiryRunning());
    // The window is kept (not deleted) and a second close does nothing more.
    frame()->close();
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(OvWindowTest, ClosingWithoutSessionJustQuits) {
    frame()->close();
    EXPECT_EQ(events_, std::vector<std::string>{"terminate"});
}

TEST_F(OvWindowTest, ApplyBrandTakesTitleAccentAndLogo) {
    const Picture logo{64, 32, std::vector<std::uint32_t>(64 * 32, 0xffff0000)};
    EXPECT_EQ(frame()->windowTitle(), "Fernwick IT Orvela");
    window_->applyBrand(OvBrand::sample("Acme Support", Rgb{10, 120, 60}, logo, "help.acme.test"));
    EXPECT_EQ(frame()->windowTitle(), "Acme Support Orvela");
    EXPECT_EQ(window_->accentStrip()->palette().color(QPalette::Window), QColor(10, 120, 60));
    QImage red(64, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    EXPECT_EQ(window_->logoImage(), red);
    EXPECT_EQ(window_->companyLabel()->text(), "Orvela");

    // Without a company or logo: "Orvela" and the initials disc.
    window_->applyBrand(OvBrand::sample("", OvBrand::neutralAccent(), std::nullopt, ""));
    EXPECT_EQ(frame()->windowTitle(), "Orvela");
    const QImage disc = window_->logoImage();
    EXPECT_EQ(disc.deviceIndependentSize(), QSizeF(30, 30));
    // Translucent white at the rim, opaque white text in the middle, clear corners.
    const qreal dpr = disc.devicePixelRatio();
    EXPECT_EQ(disc.pixelColor(int(3 * dpr), int(15 * dpr)).alpha(), qRound(0.22 * 255));
    EXPECT_EQ(disc.pixelColor(0, 0).alpha(), 0);
    int white = 0;
    for (int y = 0; y < disc.height(); ++y)
        for (int x = 0; x < disc.width(); ++x) white += disc.pixelColor(x, y).alpha() > 200 ? 1 : 0;
    EXPECT_GT(white, 20);
}

TEST_F(OvWindowTest, StaysLightOnADarkDesktop) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    auto window = OvWindow::create();
    window->setTerminate([] {});
    EXPECT_EQ(window->window()->palette().color(QPalette::Window), OvTheme::soft());
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    QImage shot = window->window()->grab().toImage();
    EXPECT_EQ(shot.pixelColor(230, 350), OvTheme::soft());
    EXPECT_EQ(shot.pixelColor(230, 10), OvTheme::navy());
}

TEST_F(OvWindowTest, SetContentKeepsOnlyTheLastView) {
    auto* first = new QLabel("first");
    auto* second = new QLabel("second");
    window_->setContent(first);
    window_->setContent(second);
    const auto children =
        window_->content()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), 1);
    EXPECT_EQ(children.front(), second);
}

TEST_F(OvWindowTest, OwnWindowsStayEmptyWhereNoOtherClientCouldNameThem) {
    // Offscreen, as on Wayland, winId() is Qt's own number, which capture must
    // not take for a window of the display.
    ASSERT_NE(QGuiApplication::platformName(), "xcb");
    ASSERT_NE(frame()->winId(), 0u);
    EXPECT_TRUE(window_->ownWindows().empty());
}

}  // namespace
}  // namespace ov
