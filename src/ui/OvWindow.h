#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brand/OvBrand.h"
#include "session/OvUI.h"
#include "session/SessionControls.h"
#include "ui/OvTheme.h"

class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace ov {

class OvFrame;

// The agent's one window: navy header with the provider's logo or initials,
// the accent strip, and a content area that shows one screen at a time.
// OvWindow is a plain object that owns the Qt window, receives its close and
// key events and implements OvUI. Create it with create(): it must be owned
// by a shared_ptr because the session and the countdown timer hold it weakly.
// Thread: main thread only.
class OvWindow : public OvUI, public std::enable_shared_from_this<OvWindow> {
    struct Key {};

  public:
    using Clock = std::function<TimePoint()>;

    // Shows at once, in the brand given (the maker's before resolution).
    static std::shared_ptr<OvWindow> create(OvBrand brand = OvBrand());
    OvWindow(Key, OvBrand brand);
    ~OvWindow() override;
    OvWindow(const OvWindow&) = delete;
    OvWindow& operator=(const OvWindow&) = delete;

    // Target of the buttons and of closing; none: the buttons do nothing.
    std::shared_ptr<SessionControls> session;

    // Makes the window active and brings it to the front.
    void show();
    // Takes the brand and shows it: title, accent strip and logo (or initials).
    void applyBrand(const OvBrand& brand);
    // A 30 x 30 (device-independent) translucent white disc with the brand's initials.
    QImage initialsImage() const;
    // The brand's accent and logo as Qt draws them.
    QColor accentColour() const;
    static QImage imageOf(const Picture& picture);
    // Puts view into the content area (taking ownership), replacing the screen before it.
    void setContent(QWidget* view);

    // OvUI
    void setCode(const std::string& code, std::optional<TimePoint> expires) override;
    void setStatus(const std::string& text) override;
    void showBusy(const std::string& message) override;
    void showStopped(const std::string& message) override;
    void showError(const std::string& message) override;
    void showEnded(const std::string& message) override;
    void showWaiting(const std::optional<std::string>& note) override;
    void showAsking(const std::string& tech) override;
    void showConnecting(const std::string& tech) override;
    void showLive(const std::string& tech) override;
    OwnWindows ownWindows() override;

    // Button actions; each does nothing without a session.
    void tapAllow();
    void tapDeny();
    void tapEnd();
    void tapNewCode();

    // The window is closing: stops the countdown, hides the window, shuts the
    // session down (which tells the server without blocking), then ends the
    // application.
    void windowWillClose();

    // What ends the application after closing; default QCoreApplication::quit.
    void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }
    // The clock of the countdown; default the system clock.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // The code in groups of three user-perceived characters: "482913057" -> "482 913 057".
    static QString groupedCode(const std::string& code);
    // The countdown line for an expiry seen at now.
    static QString expiryText(std::optional<TimePoint> expiresAt, TimePoint now);

    // For the shell and tests.
    QWidget* window() const;
    QWidget* content() const { return content_; }
    QLabel* codeLabel() const { return codeLabel_; }
    QLabel* expiryLabel() const { return expiryLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLabel* waitNote() const { return waitNote_; }
    QLabel* companyLabel() const { return companyLabel_; }
    QWidget* accentStrip() const { return accentStrip_; }
    const QImage& logoImage() const { return logoImage_; }
    bool expiryRunning() const { return expiryTimer_ != nullptr; }

  private:
    friend class OvFrame;

    // What a screen shows: its kind and the texts it was built from. A call for
    // the screen already up changes nothing: the session repeats its calls on
    // every poll, and rebuilding or presenting the window each time would take
    // the keyboard from the person's own application.
    enum class ScreenKind { busy, stopped, error, ended, waiting, asking, connecting, live };
    struct ScreenKey {
        ScreenKind kind;
        std::string text;
        bool operator==(const ScreenKey&) const = default;
    };
    // False when that screen is already up; otherwise it becomes the current one.
    bool enterScreen(ScreenKind kind, const std::string& text);

    void layoutFrame();
    void keyReturn();
    void setLogo(const QImage& image);
    void startExpiry();
    void stopExpiry();
    void refreshExpiry();
    void setAbove(bool above);
    void presentNormally();
    void presentLive();
    void centreOnScreen();
    QPushButton* makeButton(const QString& text, OvTheme::ButtonKind kind,
                            void (OvWindow::*action)());

    OvBrand brand_;  // as last applied, or as given at creation
    std::unique_ptr<QTimer> expiryTimer_;
    std::optional<TimePoint> expiresAt_;

    std::unique_ptr<OvFrame> frame_;  // the Qt window
    std::unique_ptr<QWidget> stash_;  // hidden parent of the reused labels between screens
    QWidget* header_ = nullptr;       // children of frame_
    QWidget* accentStrip_ = nullptr;
    QLabel* logoView_ = nullptr;
    QLabel* companyLabel_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* screen_ = nullptr;      // the screen in content_
    QLabel* statusLabel_ = nullptr;  // reused by every waiting screen
    QLabel* codeLabel_ = nullptr;
    QLabel* expiryLabel_ = nullptr;
    QLabel* waitNote_ = nullptr;
    QPointer<QPushButton> defaultButton_;  // pressed by Return
    QImage logoImage_;

    std::optional<ScreenKey> current_;  // the screen on display
    bool closed_ = false;
    bool shown_ = false;
    std::function<void()> terminate_;
    Clock clock_;
};

}  // namespace ov
