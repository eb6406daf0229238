#include "webrtc/wayland/DataControlClipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace ov {
namespace {

// What we offer, and what we take, best first: programs differ in the names
// they give plain text.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};
// A paste of more than this is refused rather than held in memory.
constexpr std::size_t kMaxText = 16 * 1024 * 1024;

int textRank(const char* type) {
    for (int rank = 0; rank < static_cast<int>(std::size(kTextTypes)); ++rank)
        if (std::strcmp(type, kTextTypes[rank]) == 0) return rank;
    return -1;
}

std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
}

// Everything the other end writes to `fd` before closing it, or none when it
// takes longer than `limit`, fails or writes too much. Closes `fd`.
std::optional<std::string> readAll(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[8192];
    std::optional<std::string> result;
    while (timeLeft(until).count() > 0 && text.size() <= kMaxText) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(timeLeft(until).count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            result = std::move(text);
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            break;
        }
    }
    close(fd);
    return result;
}

// Writes `text` to a reader that may be slow, giving up after `limit`. Closes `fd`.
void writeAll(int fd, const std::string& text, std::chrono::milliseconds limit) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t written = 0;
    while (written < text.size() && timeLeft(until).count() > 0) {
        pollfd writable{fd, POLLOUT, 0};
        if (poll(&writable, 1, static_cast<int>(timeLeft(until).count())) <= 0) continue;
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put > 0)
            written += static_cast<std::size_t>(put);
        else if (put < 0 && errno != EINTR && errno != EAGAIN)
            break;  // the reader went away
    }
    close(fd);
}

}  // namespace

// The compositor's events, on the dispatch thread (or in bind(), before it runs).
struct DataControlClipboard::Listeners {
    static DataControlClipboard& of(void* data) {
        return *static_cast<DataControlClipboard*>(data);
    }

    static constexpr zwlr_data_control_offer_v1_listener kOffer = {
        .offer =
            [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
                DataControlClipboard& c = of(data);
                std::lock_guard guard(c.lock_);
                const int rank = textRank(type);
                if (offer != c.announced_ || rank < 0) return;
                if (c.announcedType_.empty() || rank < textRank(c.announcedType_.c_str()))
                    c.announcedType_ = type;
            },
    };

    static constexpr zwlr_data_control_device_v1_listener kDevice = {
        .data_offer =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                DataControlClipboard& c = of(data);
                std::lock_guard guard(c.lock_);
                if (c.announced_ != nullptr) zwlr_data_control_offer_v1_destroy(c.announced_);
                c.announced_ = offer;
                c.announcedType_.clear();
                zwlr_data_control_offer_v1_add_listener(offer, &kOffer, data);
            },
        .selection =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                DataControlClipboard& c = of(data);
                std::lock_guard guard(c.lock_);
                if (c.selection_ != nullptr) zwlr_data_control_offer_v1_destroy(c.selection_);
                c.selection_ = offer;
                c.selectionType_ =
                    offer != nullptr && offer == c.announced_ ? c.announcedType_ : "";
                if (offer == c.announced_) c.announced_ = nullptr;
            },
        .finished =
            [](void* data, zwlr_data_control_device_v1* device) {
                DataControlClipboard& c = of(data);
                std::lock_guard guard(c.lock_);
                zwlr_data_control_device_v1_destroy(device);
                c.device_ = nullptr;
            },
        // Bound at version 1: the primary selection is never announced.
        .primary_selection = [](void*, zwlr_data_control_device_v1*,
                                zwlr_data_control_offer_v1*) {},
    };

    static constexpr zwlr_data_control_source_v1_listener kSource = {
        .send =
            [](void* data, zwlr_data_control_source_v1* source, const char*, std::int32_t fd) {
                DataControlClipboard& c = of(data);
                std::string text;
                {
                    std::lock_guard guard(c.lock_);
                    if (source == c.ownSource_) text = c.ownText_;
                }
                writeAll(fd, text, c.limit_);
            },
        .cancelled =
            [](void* data, zwlr_data_control_source_v1* source) {
                DataControlClipboard& c = of(data);
                std::lock_guard guard(c.lock_);
                if (source != c.ownSource_) return;
                zwlr_data_control_source_v1_destroy(source);
                c.ownSource_ = nullptr;
                c.ownText_.clear();
            },
    };

    static constexpr wl_registry_listener kRegistry = {
        .global =
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t) {
                DataControlClipboard& c = of(data);
                if (std::strcmp(interface, wl_seat_interface.name) == 0 && c.seat_ == nullptr)
                    c.seat_ = static_cast<wl_seat*>(
                        wl_registry_bind(registry, name, &wl_seat_interface, 1));
                else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
                    c.manager_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
                        registry, name, &zwlr_data_control_manager_v1_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
};

std::unique_ptr<DataControlClipboard> DataControlClipboard::connect(
    std::chrono::milliseconds limit) {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return nullptr;
    std::unique_ptr<DataControlClipboard> clipboard(new DataControlClipboard(display, limit));
    if (!clipboard->bind()) return nullptr;
    clipboard->dispatcher_ = std::thread([c = clipboard.get()] { c->dispatchUntilStopped(); });
    return clipboard;
}

DataControlClipboard::DataControlClipboard(wl_display* display, std::chrono::milliseconds limit)
    : display_(display), limit_(limit), wakeFd_(eventfd(0, EFD_CLOEXEC)) {}

DataControlClipboard::~DataControlClipboard() {
    if (dispatcher_.joinable()) {
        const std::uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) == sizeof one) dispatcher_.join();
    }
    if (ownSource_ != nullptr) zwlr_data_control_source_v1_destroy(ownSource_);
    if (announced_ != nullptr) zwlr_data_control_offer_v1_destroy(announced_);
    if (selection_ != nullptr) zwlr_data_control_offer_v1_destroy(selection_);
    if (device_ != nullptr) zwlr_data_control_device_v1_destroy(device_);
    if (manager_ != nullptr) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    wl_display_disconnect(display_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool DataControlClipboard::bind() {
    if (wakeFd_ < 0) return false;
    wl_registry* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &Listeners::kRegistry, this);
    const bool announced = wl_display_roundtrip(display_) >= 0;
    wl_registry_destroy(registry);
    if (!announced || seat_ == nullptr || manager_ == nullptr) return false;
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &Listeners::kDevice, this);
    // The current selection arrives with this round trip.
    return wl_display_roundtrip(display_) >= 0;
}

void DataControlClipboard::dispatchUntilStopped() {
    for (;;) {
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        wl_display_flush(display_);
        pollfd ready[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(display_);
            break;
        }
        if (ready[1].revents != 0) {
            wl_display_cancel_read(display_);
            return;
        }
        if ((ready[0].revents & POLLIN) == 0) {
            wl_display_cancel_read(display_);
            if ((ready[0].revents & (POLLERR | POLLHUP)) != 0) break;
            continue;
        }
        if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0)
            break;
    }
    // The connection is gone: the clipboard cannot be reached any more.
    std::lock_guard guard(lock_);
    device_ = nullptr;
}

std::optional<std::string> DataControlClipboard::text() {
    int pipe[2];
    {
        std::lock_guard guard(lock_);
        if (device_ == nullptr) return std::nullopt;
        // Ours: the compositor would only ask us for it.
        if (ownSource_ != nullptr) return ownText_;
        if (selection_ == nullptr || selectionType_.empty()) return std::string();
        if (pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
        zwlr_data_control_offer_v1_receive(selection_, selectionType_.c_str(), pipe[1]);
        wl_display_flush(display_);
    }
    close(pipe[1]);
    return readAll(pipe[0], limit_);
}

bool DataControlClipboard::setText(const std::string& text) {
    std::lock_guard guard(lock_);
    if (device_ == nullptr) return false;
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source, &Listeners::kSource, this);
    for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
    zwlr_data_control_device_v1_set_selection(device_, source);
    // Dropped after the new one is set, so the clipboard is never empty between.
    if (ownSource_ != nullptr) zwlr_data_control_source_v1_destroy(ownSource_);
    ownSource_ = source;
    ownText_ = text;
    return wl_display_flush(display_) >= 0;
}

}  // namespace ov
