#pragma once

#include <QTimer>
#include <QWidget>

namespace ov {

// An indeterminate spinning progress indicator: twelve spokes fading round a
// circle, animating while it is shown. Qt Widgets has no such control.
// Thread: main thread.
class OvSpinner : public QWidget {
  public:
    explicit OvSpinner(int size, QWidget* parent = nullptr);

    bool isAnimating() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTimer timer_;
    int step_ = 0;
};

}  // namespace ov
