#include "ui/QtMainDispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace ov {

void QtMainDispatcher::post(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !task) return;
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

}  // namespace ov
