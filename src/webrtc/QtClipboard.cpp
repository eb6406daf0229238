#include "webrtc/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ov {

namespace {

// Runs `work` on the main thread and waits for its result at most `limit`.
// The state is shared, so a task that runs after the caller gave up writes
// into memory that is still alive.
template <typename Result, typename Work>
std::optional<Result> onMainThread(Work work, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Result> result;  // guarded by lock
    };
    auto* app = QGuiApplication::instance();
    if (!app) return std::nullopt;
    auto shared = std::make_shared<Shared>();
    const bool posted = QMetaObject::invokeMethod(
        app,
        [shared, work] {
            Result result = work();
            std::lock_guard guard(shared->lock);
            shared->result = std::move(result);
            shared->done.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted) return std::nullopt;
    std::unique_lock guard(shared->lock);
    shared->done.wait_for(guard, limit, [&] { return shared->result.has_value(); });
    return shared->result;
}

}  // namespace

QtClipboard::QtClipboard(std::chrono::milliseconds limit) : limit_(limit) {}

std::optional<std::string> QtClipboard::text() {
    return onMainThread<std::string>(
        [] {
            // text() answers only plain text; an image gives "".
            return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
        },
        limit_);
}

bool QtClipboard::setText(const std::string& text) {
    return onMainThread<bool>(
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
