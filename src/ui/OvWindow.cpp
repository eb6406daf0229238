#include "ui/OvWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "brand/OvBrand.h"
#include "platform/Unicode.h"
#include "ui/OvSpinner.h"
#include "ui/OvTheme.h"

namespace ov {

namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 360;
constexpr int kLiveWidth = 380;
constexpr int kLiveHeight = 240;
constexpr int kHeaderHeight = 76;
constexpr int kStripHeight = 4;
constexpr int kLogoSide = 34;
constexpr int kInitialsSide = 30;

using Kind = OvTheme::ButtonKind;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A centred, wrapping, non-selectable label. Plain text only: the messages
// come from the server and must not be read as markup.
QLabel* textBlock(const QString& text, const QFont& font, const QColor& colour) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setFont(font);
    OvTheme::setTextColour(label, colour);
    return label;
}

QLabel* oneLineLabel() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

void restyle(QLabel* label, const QFont& font, const QColor& colour) {
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    OvTheme::setTextColour(label, colour);
}

// A vertical stack with its items centred across; wrapping texts take the
// whole width and centre their lines, other items keep their natural width.
QWidget* stack(int spacing, std::initializer_list<QWidget*> items) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items) {
        auto* label = qobject_cast<QLabel*>(item);
        if (label != nullptr && label->wordWrap())
            layout->addWidget(item);
        else
            layout->addWidget(item, 0, Qt::AlignHCenter);
    }
    return view;
}

QWidget* row(int spacing, std::initializer_list<QWidget*> items) {
    auto* view = new QWidget;
    auto* layout = new QHBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items) layout->addWidget(item, 0, Qt::AlignVCenter);
    return view;
}

}  // namespace

// The Qt window itself: hands its closing and the Return key to the OvWindow
// that owns it, and lays out the header and content area.
class OvFrame : public QWidget {
  public:
    explicit OvFrame(OvWindow* owner) : owner_(owner) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        owner_->windowWillClose();
        event->accept();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return && event->modifiers() == Qt::NoModifier) {
            owner_->keyReturn();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        owner_->layoutFrame();
    }

  private:
    OvWindow* owner_;
};

std::shared_ptr<OvWindow> OvWindow::create(OvBrand brand) {
    return std::make_shared<OvWindow>(Key{}, std::move(brand));
}

OvWindow::OvWindow(Key, OvBrand brand) : brand_(std::move(brand)) {
    terminate_ = [] { QCoreApplication::quit(); };
    clock_ = [] { return std::chrono::system_clock::now(); };
    OvTheme::forceLightAppearance();

    frame_ = std::make_unique<OvFrame>(this);
    stash_ = std::make_unique<QWidget>();
    header_ = new QWidget(frame_.get());
    accentStrip_ = new QWidget(header_);
    logoView_ = new QLabel(header_);
    companyLabel_ = oneLineLabel();
    companyLabel_->setParent(header_);
    content_ = new QWidget(frame_.get());
    statusLabel_ = oneLineLabel();
    codeLabel_ = oneLineLabel();
    expiryLabel_ = oneLineLabel();
    waitNote_ = oneLineLabel();
    for (QLabel* label : {statusLabel_, codeLabel_, expiryLabel_, waitNote_})
        label->setParent(stash_.get());

    // Titled, closable and minimisable; a fixed size keeps it from being resized.
    frame_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint);
    frame_->setFixedSize(kWidth, kHeight);
    frame_->setWindowTitle(q(brand_.appName()));
    frame_->setPalette(OvTheme::lightPalette());
    frame_->setAutoFillBackground(true);

    QPalette headerPalette = header_->palette();
    headerPalette.setColor(QPalette::Window, OvTheme::navy());
    header_->setPalette(headerPalette);
    header_->setAutoFillBackground(true);

    QPalette stripPalette = accentStrip_->palette();
    stripPalette.setColor(QPalette::Window, accentColour());
    accentStrip_->setPalette(stripPalette);
    accentStrip_->setAutoFillBackground(true);

    logoView_->setAlignment(Qt::AlignCenter);
    setLogo(brand_.logo ? imageOf(*brand_.logo) : initialsImage());

    companyLabel_->setText(QStringLiteral("Orvela"));
    companyLabel_->setFont(OvTheme::font(18, QFont::Bold));
    OvTheme::setTextColour(companyLabel_, Qt::white);

    // The screen hangs from the top of the content area, 24 px in from the
    // sides; space left over stays below it.
    auto* contentLayout = new QVBoxLayout(content_);
    contentLayout->setContentsMargins(24, 20, 24, 20);
    contentLayout->setSpacing(0);
    contentLayout->addStretch(1);

    layoutFrame();
    centreOnScreen();
    showBusy("Starting…");
}

OvWindow::~OvWindow() {
    stopExpiry();
    frame_.reset();
    stash_.reset();
}

QWidget* OvWindow::window() const { return frame_.get(); }

void OvWindow::layoutFrame() {
    const int width = frame_->width();
    header_->setGeometry(0, 0, width, kHeaderHeight);
    accentStrip_->setGeometry(0, kHeaderHeight - kStripHeight, width, kStripHeight);
    // The logo is centred in the 72 px above the strip.
    const int logoCentreY = kHeaderHeight / 2 - 2;
    logoView_->setGeometry(20, logoCentreY - kLogoSide / 2, kLogoSide, kLogoSide);
    companyLabel_->adjustSize();
    companyLabel_->move(20 + kLogoSide + 12, logoCentreY - companyLabel_->height() / 2);
    content_->setGeometry(0, kHeaderHeight, width, frame_->height() - kHeaderHeight);
}

void OvWindow::show() {
    const bool first = !shown_;
    shown_ = true;
    frame_->show();
    // Centred again once the window frame's size is known.
    if (first) centreOnScreen();
    frame_->raise();
    frame_->activateWindow();
}

void OvWindow::applyBrand(const OvBrand& brand) {
    brand_ = brand;
    frame_->setWindowTitle(q(brand_.appName()));
    QPalette headerPalette = header_->palette();
    headerPalette.setColor(QPalette::Window, OvTheme::navy());
    header_->setPalette(headerPalette);
    QPalette stripPalette = accentStrip_->palette();
    stripPalette.setColor(QPalette::Window, accentColour());
    accentStrip_->setPalette(stripPalette);
    companyLabel_->setText(QStringLiteral("Orvela"));
    setLogo(brand_.logo ? imageOf(*brand_.logo) : initialsImage());
    layoutFrame();
}

QColor OvWindow::accentColour() const {
    return QColor(brand_.accent.red, brand_.accent.green, brand_.accent.blue);
}

QImage OvWindow::imageOf(const Picture& picture) {
    const QImage view(reinterpret_cast<const uchar*>(picture.argb.data()), picture.width,
                      picture.height, qsizetype(picture.width) * 4, QImage::Format_ARGB32);
    return view.copy();  // the picture's pixels are not the image's to keep
}

QImage OvWindow::initialsImage() const {
    // Drawn at twice the size so it stays sharp when shown at 34 px.
    constexpr qreal kScale = 2.0;
    QImage image(int(kInitialsSide * kScale), int(kInitialsSide * kScale),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kScale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1, 1, 1, 0.22f));
    p.drawEllipse(QRectF(0, 0, kInitialsSide, kInitialsSide));
    p.setPen(Qt::white);
    p.setFont(OvTheme::font(13, QFont::DemiBold));
    p.drawText(QRectF(0, 0, kInitialsSide, kInitialsSide), Qt::AlignCenter, q(brand_.initials()));
    return image;
}

void OvWindow::setLogo(const QImage& image) {
    logoImage_ = image;
    const qreal dpr = frame_->devicePixelRatioF();
    const int side = int(kLogoSide * dpr);
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(dpr);
    logoView_->setPixmap(pixmap);
}

void OvWindow::setContent(QWidget* view) {
    auto* layout = static_cast<QVBoxLayout*>(content_->layout());
    if (screen_ != nullptr) {
        // The reused labels outlive the screen they were placed in.
        for (QLabel* label : {statusLabel_, codeLabel_, expiryLabel_, waitNote_}) {
            if (screen_->isAncestorOf(label)) label->setParent(stash_.get());
        }
        layout->removeWidget(screen_);
        screen_->hide();
        screen_->setParent(nullptr);
        // Later, not now: the screen's own button may be what led here.
        screen_->deleteLater();
    }
    screen_ = view;
    layout->insertWidget(0, view);
    view->show();
}

QPushButton* OvWindow::makeButton(const QString& text, OvTheme::ButtonKind kind,
                                  void (OvWindow::*action)()) {
    auto* button = new QPushButton(text);
    button->setStyleSheet(OvTheme::buttonStyle(kind, accentColour()));
    button->setCursor(Qt::PointingHandCursor);
    // The window owns the button, so it outlives every click.
    QObject::connect(button, &QPushButton::clicked, button, [this, action] { (this->*action)(); });
    if (kind == Kind::Default) defaultButton_ = button;
    return button;
}

void OvWindow::keyReturn() {
    if (defaultButton_ && defaultButton_->isVisible() && defaultButton_->isEnabled())
        defaultButton_->click();
}

// ---------------------------------------------------------------- screens

void OvWindow::showBusy(const std::string& message) {
    if (!enterScreen(ScreenKind::busy, message)) return;
    defaultButton_ = nullptr;
    setContent(stack(16, {new OvSpinner(28),
                          textBlock(q(message), OvTheme::font(14), OvTheme::secondaryLabel())}));
    presentNormally();
}

void OvWindow::showStopped(const std::string& message) {
    if (!enterScreen(ScreenKind::stopped, message)) return;
    defaultButton_ = nullptr;
    setContent(stack(12, {textBlock(QStringLiteral("Can’t start"),
                                    OvTheme::font(18, QFont::DemiBold), OvTheme::ink()),
                          textBlock(q(message), OvTheme::font(13), OvTheme::secondaryLabel())}));
    presentNormally();
}

void OvWindow::showError(const std::string& message) {
    if (!enterScreen(ScreenKind::error, message)) return;
    defaultButton_ = nullptr;
    setContent(
        stack(16, {textBlock(QStringLiteral("Something went wrong"),
                             OvTheme::font(17, QFont::DemiBold), OvTheme::ink()),
                   textBlock(q(message), OvTheme::font(13), OvTheme::secondaryLabel()),
                   makeButton(QStringLiteral("Try again"), Kind::Default, &OvWindow::tapNewCode)}));
    presentNormally();
}

void OvWindow::showEnded(const std::string& message) {
    if (!enterScreen(ScreenKind::ended, message)) return;
    stopExpiry();
    defaultButton_ = nullptr;
    setContent(stack(
        16, {textBlock(QStringLiteral("Session ended"), OvTheme::font(18, QFont::DemiBold),
                       OvTheme::ink()),
             textBlock(q(message), OvTheme::font(13), OvTheme::secondaryLabel()),
             makeButton(QStringLiteral("Get a new code"), Kind::Default, &OvWindow::tapNewCode)}));
    presentNormally();
}

void OvWindow::showWaiting(const std::optional<std::string>& note) {
    if (!enterScreen(ScreenKind::waiting, note ? "note:" + *note : std::string())) {
        refreshExpiry();  // a new code may have come with it
        return;
    }
    defaultButton_ = nullptr;
    const QString company = q(brand_.company);
    const QString instruction =
        company.isEmpty()
            ? QStringLiteral("Give this code to your engineer")
            : QStringLiteral("Give this code to your ") + company + QStringLiteral(" engineer");

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("codeCard"));
    card->setStyleSheet(
        QStringLiteral("#codeCard { background-color: white; border: 1px solid rgb(225, 230, "
                       "239); border-radius: 12px; }"));
    card->setFixedHeight(72);
    auto* cardLayout = new QHBoxLayout(card);
    // 26 px from the card's edges to the code, the 1 px border included.
    cardLayout->setContentsMargins(25, 0, 25, 0);
    cardLayout->addWidget(codeLabel_, 0, Qt::AlignVCenter);
    codeLabel_->show();

    restyle(expiryLabel_, OvTheme::font(12), OvTheme::tertiaryLabel());
    restyle(waitNote_, OvTheme::font(12), OvTheme::systemOrange());
    waitNote_->setText(note ? q(*note) : QString());
    restyle(statusLabel_, OvTheme::font(11), OvTheme::tertiaryLabel());
    statusLabel_->clear();

    QWidget* screen =
        stack(10, {textBlock(instruction, OvTheme::font(14), OvTheme::secondaryLabel()), card,
                   expiryLabel_, waitNote_,
                   makeButton(QStringLiteral("Get a new code"), Kind::Plain, &OvWindow::tapNewCode),
                   statusLabel_});
    expiryLabel_->show();
    statusLabel_->show();
    // Hidden exactly when no note was given; an empty note keeps its line.
    waitNote_->setVisible(note.has_value());
    setContent(screen);
    presentNormally();
    refreshExpiry();
}

void OvWindow::showAsking(const std::string& tech) {
    if (!enterScreen(ScreenKind::asking, tech)) return;
    stopExpiry();
    const QString name = tech.empty() ? QStringLiteral("Your engineer") : q(tech);
    const QString company = q(brand_.company);
    const QString body =
        company.isEmpty()
            ? QStringLiteral(
                  "Only allow this if you asked for help right now. You can end the session at any "
                  "time.")
            : QStringLiteral("Only allow this if you asked ") + company +
                  QStringLiteral(" for help right now. You can end the session at any time.");
    QPushButton* deny = makeButton(QStringLiteral("No thanks"), Kind::Stop, &OvWindow::tapDeny);
    QPushButton* allow = makeButton(QStringLiteral("Allow"), Kind::Default, &OvWindow::tapAllow);
    setContent(stack(18, {textBlock(name + QStringLiteral(" wants to view your screen"),
                                    OvTheme::font(18, QFont::DemiBold), OvTheme::ink()),
                          textBlock(body, OvTheme::font(13), OvTheme::secondaryLabel()),
                          row(12, {deny, allow})}));
    presentNormally();
    // Marks the window urgent so the person notices even behind other windows.
    QApplication::alert(frame_.get(), 0);
}

void OvWindow::showConnecting(const std::string& tech) {
    if (!enterScreen(ScreenKind::connecting, tech)) return;
    stopExpiry();
    defaultButton_ = nullptr;
    const QString name = tech.empty() ? QStringLiteral("your engineer") : q(tech);
    setContent(stack(14, {new OvSpinner(26),
                          textBlock(QStringLiteral("Connecting to ") + name + QStringLiteral("…"),
                                    OvTheme::font(15, QFont::Medium), OvTheme::ink()),
                          textBlock(QStringLiteral("Your screen will be shared once connected."),
                                    OvTheme::font(12), OvTheme::secondaryLabel()),
                          makeButton(QStringLiteral("End"), Kind::Stop, &OvWindow::tapEnd)}));
    presentNormally();
}

void OvWindow::showLive(const std::string& tech) {
    if (!enterScreen(ScreenKind::live, tech)) return;
    stopExpiry();
    defaultButton_ = nullptr;
    const QString name = tech.empty() ? QStringLiteral("Your engineer") : q(tech);

    auto* dot = new QFrame;
    dot->setObjectName(QStringLiteral("liveDot"));
    dot->setFixedSize(12, 12);
    dot->setStyleSheet(QStringLiteral("#liveDot { background-color: %1; border-radius: 6px; }")
                           .arg(OvTheme::systemRed().name()));
    QLabel* title = textBlock(name + QStringLiteral(" is viewing your screen"),
                              OvTheme::font(16, QFont::DemiBold), OvTheme::ink());
    // A wrapping label guesses a narrow width inside a row; give it the width
    // of its text, up to what the screen has beside the dot.
    const int room = kLiveWidth - 48 - 12 - 8;
    const int textWidth = QFontMetrics(title->font()).horizontalAdvance(title->text()) + 2;
    title->setMinimumWidth(std::min(textWidth, room));
    title->setMaximumWidth(room);

    QWidget* heading = row(8, {dot, title});
    auto* screen = new QWidget;
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addWidget(
        textBlock(QStringLiteral("You stay in control. Press End to stop sharing immediately."),
                  OvTheme::font(12), OvTheme::secondaryLabel()));
    QPushButton* end = makeButton(QStringLiteral("End session"), Kind::Stop, &OvWindow::tapEnd);
    // Clicked, never pressed from the keyboard: the person's typing goes to
    // their own application, and a stray Tab then Space must not end the session.
    end->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(end, 0, Qt::AlignHCenter);
    setContent(screen);
    presentLive();
}

bool OvWindow::enterScreen(ScreenKind kind, const std::string& text) {
    ScreenKey key{kind, text};
    if (current_ == key) return false;
    current_ = std::move(key);
    return true;
}

OwnWindows OvWindow::ownWindows() {
    // Only X11 names a window to other clients; elsewhere winId() is Qt's own handle.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    const WId id = frame_->winId();
    if (id == 0) return {};
    return OwnWindows{{std::uint64_t(id)}};
}

// ---------------------------------------------------------------- code and countdown

QString OvWindow::groupedCode(const std::string& code) {
    std::string grouped;
    std::size_t index = 0;
    for (std::string_view character : graphemes(code)) {
        if (index > 0 && index % 3 == 0) grouped += ' ';
        grouped += character;
        ++index;
    }
    return q(grouped);
}

QString OvWindow::expiryText(std::optional<TimePoint> expiresAt, TimePoint now) {
    if (!expiresAt) return QString();
    // Whole seconds, truncated towards zero.
    const long long s = std::chrono::duration_cast<std::chrono::seconds>(*expiresAt - now).count();
    if (s < 1) return QStringLiteral("This code has expired — get a new one.");
    return QStringLiteral("This code expires in %1m %2s").arg(s / 60).arg(s % 60);
}

void OvWindow::setCode(const std::string& code, std::optional<TimePoint> expires) {
    codeLabel_->setText(groupedCode(code));
    codeLabel_->setFont(OvTheme::font(38, QFont::Bold));
    codeLabel_->setAlignment(Qt::AlignCenter);
    OvTheme::setTextColour(codeLabel_, OvTheme::ink());
    expiresAt_ = expires;
    startExpiry();
}

void OvWindow::setStatus(const std::string& text) { statusLabel_->setText(q(text)); }

void OvWindow::startExpiry() {
    stopExpiry();
    expiryTimer_ = std::make_unique<QTimer>();
    expiryTimer_->setInterval(1000);
    std::weak_ptr<OvWindow> weak = weak_from_this();
    QObject::connect(expiryTimer_.get(), &QTimer::timeout, expiryTimer_.get(), [weak] {
        if (auto self = weak.lock()) self->refreshExpiry();
    });
    expiryTimer_->start();
}

void OvWindow::stopExpiry() {
    if (expiryTimer_) {
        expiryTimer_->stop();
        expiryTimer_.reset();
    }
}

void OvWindow::refreshExpiry() { expiryLabel_->setText(expiryText(expiresAt_, clock_())); }

// ---------------------------------------------------------------- presentation

void OvWindow::centreOnScreen() {
    QScreen* screen = frame_->screen() ? frame_->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect frame = frame_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    frame_->move(frame.topLeft());
}

void OvWindow::setAbove(bool above) {
    const Qt::WindowFlags old = frame_->windowFlags();
    const Qt::WindowFlags flags =
        above ? old | Qt::WindowStaysOnTopHint : old & ~Qt::WindowStaysOnTopHint;
    if (flags == old) return;
    if (QWindow* native = frame_->windowHandle()) {
        // Told to the live window, which keeps its id: QWidget::setWindowFlags
        // would hide it and make a new X window.
        frame_->overrideWindowFlags(flags);
        native->setFlags(flags);
    } else {
        frame_->setWindowFlags(flags);
    }
}

void OvWindow::presentNormally() {
    setAbove(false);
    frame_->setAttribute(Qt::WA_ShowWithoutActivating, false);
    if (frame_->width() < 440) {
        frame_->setFixedSize(kWidth, kHeight);
        centreOnScreen();
    }
    frame_->show();
    frame_->raise();
    frame_->activateWindow();
}

void OvWindow::presentLive() {
    // Narrowed about its horizontal centre with the bottom edge kept.
    const QRect old = frame_->geometry();
    const int x = old.x() + (old.width() - kLiveWidth) / 2;
    const int y = old.y() + old.height() - kLiveHeight;
    // Stays above other windows while the screen is shared, but never takes
    // the keyboard: the engineer types into the person's application, and the
    // person keeps working in it.
    setAbove(true);
    frame_->setAttribute(Qt::WA_ShowWithoutActivating, true);
    frame_->setFixedSize(kLiveWidth, kLiveHeight);
    frame_->setGeometry(x, y, kLiveWidth, kLiveHeight);
    frame_->show();
    frame_->raise();
}

// ---------------------------------------------------------------- actions and closing

void OvWindow::tapAllow() {
    if (session) session->decide(true);
}

void OvWindow::tapDeny() {
    if (session) session->decide(false);
}

void OvWindow::tapEnd() {
    if (session) session->endByUser();
}

void OvWindow::tapNewCode() {
    if (session) session->newCode();
}

void OvWindow::windowWillClose() {
    if (closed_) return;
    closed_ = true;
    stopExpiry();
    // Gone from the screen at once; the session tells the server after that.
    frame_->hide();
    if (session) session->shutdown();
    if (terminate_) terminate_();
}

}  // namespace ov
