#include "ui/OvTheme.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace ov {

const QColor& OvTheme::navy() {
    static const QColor colour(27, 39, 64);
    return colour;
}

const QColor& OvTheme::soft() {
    static const QColor colour(244, 246, 250);
    return colour;
}

const QColor& OvTheme::ink() {
    static const QColor colour(27, 39, 64);
    return colour;
}

QColor OvTheme::secondaryLabel() { return QColor(0, 0, 0, 128); }
QColor OvTheme::tertiaryLabel() { return QColor(0, 0, 0, 66); }
QColor OvTheme::systemRed() { return QColor(255, 59, 48); }
QColor OvTheme::systemOrange() { return QColor(255, 149, 0); }
QColor OvTheme::systemIndigo() { return QColor(88, 86, 214); }

OvBrand OvTheme::sampleBrand() {
    const QColor indigo = systemIndigo();
    return OvBrand::sample(
        "Fernwick IT",
        Rgb{std::uint8_t(indigo.red()), std::uint8_t(indigo.green()), std::uint8_t(indigo.blue())},
        std::nullopt, "support.fernwick.test");
}
QColor OvTheme::cardBorder() { return QColor(225, 230, 239); }

QFont OvTheme::font(int pixels, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QPalette OvTheme::lightPalette() {
    QPalette p;
    const QColor text(0, 0, 0, 217);
    p.setColor(QPalette::Window, soft());
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(250, 250, 250));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0, 122, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, tertiaryLabel());
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(227, 227, 227));
    p.setColor(QPalette::Mid, QColor(160, 160, 160));
    p.setColor(QPalette::Dark, QColor(120, 120, 120));
    p.setColor(QPalette::Shadow, QColor(60, 60, 60));
    p.setColor(QPalette::Disabled, QPalette::WindowText, tertiaryLabel());
    p.setColor(QPalette::Disabled, QPalette::Text, tertiaryLabel());
    p.setColor(QPalette::Disabled, QPalette::ButtonText, tertiaryLabel());
    return p;
}

void OvTheme::forceLightAppearance() {
    // A desktop theme plug-in (or a dark Fusion palette) would otherwise follow
    // the person's dark setting; the window keeps one light look everywhere.
    if (QApplication::style() == nullptr ||
        QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(fusion);
    }
    QApplication::setPalette(lightPalette());
}

void OvTheme::setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    widget->setPalette(p);
}

QString OvTheme::buttonStyle(ButtonKind kind, const QColor& accent) {
    // Rounded, large buttons: 28 px tall with room for the 13 px label.
    const QString shape = QStringLiteral(
        "border-radius: 7px; padding: 5px 20px; min-height: 18px; min-width: 56px; font-size: "
        "13px;");
    if (kind == ButtonKind::Default) {
        const QColor rim = accent.darker(115);
        const QColor pressed = accent.darker(125);
        return QStringLiteral(
                   "QPushButton { background-color: %1; color: white; border: 1px solid %2; %4 }"
                   "QPushButton:focus { border: 2px solid %2; }"
                   "QPushButton:pressed { background-color: %3; }")
            .arg(accent.name(), rim.name(), pressed.name(), shape);
    }
    const QColor text = kind == ButtonKind::Stop ? systemRed() : QColor(0, 0, 0, 217);
    return QStringLiteral(
               "QPushButton { background-color: white; color: %1; border: 1px solid #c5cbd6; %2 }"
               "QPushButton:focus { border: 2px solid #9aa5b8; }"
               "QPushButton:pressed { background-color: #e8ebf0; }")
        .arg(QStringLiteral("rgba(%1, %2, %3, %4)")
                 .arg(text.red())
                 .arg(text.green())
                 .arg(text.blue())
                 .arg(text.alpha()),
             shape);
}

}  // namespace ov
