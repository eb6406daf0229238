#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include "brand/OvBrand.h"

class QWidget;

namespace ov {

// The window's colours and type. Sizes are pixels: X11 has no points.
// Thread: main thread (Qt objects); the colour values are created once on first use.
class OvTheme {
  public:
    static const QColor& navy();  // header background (27, 39, 64)
    static const QColor& soft();  // window background (244, 246, 250)
    static const QColor& ink();   // headings and the support code (27, 39, 64)

    // The desktop's light label colours and system tints, fixed rather than
    // taken from the desktop theme so a dark desktop does not change them.
    static QColor secondaryLabel();  // black at 50 %
    static QColor tertiaryLabel();   // black at 26 %
    static QColor systemRed();       // (255, 59, 48)
    static QColor systemOrange();    // (255, 149, 0)
    static QColor systemIndigo();    // (88, 86, 214)
    // The demonstration's provider: "Fernwick IT" in the system's indigo, no
    // logo, at a sample host that is never contacted.
    static OvBrand sampleBrand();
    static QColor cardBorder();  // (225, 230, 239)

    // The application font at a pixel size and weight.
    static QFont font(int pixels, QFont::Weight weight = QFont::Normal);

    // A light palette: the window looks the same whatever the desktop's dark setting.
    static QPalette lightPalette();
    // Fusion style with the light palette for the whole application (it has one window).
    static void forceLightAppearance();

    // Sets a widget's text colour (and keeps its background transparent).
    static void setTextColour(QWidget* widget, const QColor& colour);

    // Style sheets of the three button kinds.
    enum class ButtonKind { Default, Stop, Plain };
    static QString buttonStyle(ButtonKind kind, const QColor& accent);
};

}  // namespace ov
