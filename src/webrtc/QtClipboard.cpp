#include "webrtc/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "platform/MainThreadCall.h"

namespace ov {

QtClipboard::QtClipboard(std::shared_ptr<MainDispatcher> main, std::chrono::milliseconds limit)
    : main_(std::move(main)), limit_(limit) {}

std::optional<std::string> QtClipboard::text() {
    return callOnMainThread(
        *main_,
        [] {
            // text() answers only plain text; an image gives "".
            return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
        },
        limit_);
}

bool QtClipboard::setText(const std::string& text) {
    return callOnMainThread(
               *main_,
               [text] {
                   QClipboard* board = QGuiApplication::clipboard();
                   board->clear(QClipboard::Clipboard);
                   board->setText(QString::fromStdString(text), QClipboard::Clipboard);
                   return true;
               },
               limit_)
        .value_or(false);
}

}  // namespace ov
