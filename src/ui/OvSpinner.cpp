#include "ui/OvSpinner.h"

#include <QPainter>

namespace ov {

namespace {
constexpr int kSpokes = 12;
}

OvSpinner::OvSpinner(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    timer_.setInterval(1000 / kSpokes);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void OvSpinner::showEvent(QShowEvent*) { timer_.start(); }

void OvSpinner::hideEvent(QHideEvent*) { timer_.stop(); }

void OvSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const qreal outer = side / 2.0;
    const qreal inner = outer * 0.45;
    QPen pen;
    pen.setWidthF(qMax(2.0, side / 11.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The leading spoke is darkest; the ones behind it fade out.
        const int age = (step_ - i + kSpokes) % kSpokes;
        pen.setColor(QColor(0, 0, 0, 200 - age * 14));
        p.setPen(pen);
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer + pen.widthF() / 2));
        p.restore();
    }
}

}  // namespace ov
