#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "webrtc/Clipboard.h"

struct wl_display;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace ov {

// The person's clipboard on a wlroots desktop (sway and friends), through
// the data-control protocol on a connection of its own. Unlike the regular
// Wayland clipboard, which Qt uses, it needs no focused window: the agent's
// window is rarely the one in front while an engineer helps.
// A thread of its own answers the compositor, which asks it for the text it
// put on the clipboard whenever a program pastes.
// Thread: any thread.
class DataControlClipboard : public Clipboard {
  public:
    // Null when there is no Wayland display or its compositor lacks the
    // protocol (GNOME, for one).
    static std::unique_ptr<DataControlClipboard> connect(
        std::chrono::milliseconds limit = std::chrono::milliseconds(1500));
    ~DataControlClipboard() override;
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    // The selection's text, as a program offering it writes it within `limit`.
    std::optional<std::string> text() override;
    // Takes the selection, offering `text` as plain UTF-8 text.
    bool setText(const std::string& text) override;

  private:
    struct Listeners;
    DataControlClipboard(wl_display* display, std::chrono::milliseconds limit);
    bool bind();
    void dispatchUntilStopped();

    wl_display* const display_;
    const std::chrono::milliseconds limit_;
    int wakeFd_ = -1;  // written to stop the dispatch thread

    std::mutex lock_;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;  // null once the compositor ended it
    // The current selection (none when empty) and the text type to ask it
    // for ("" when it offers no text); an offer introduced for the next one.
    zwlr_data_control_offer_v1* selection_ = nullptr;
    std::string selectionType_;
    zwlr_data_control_offer_v1* announced_ = nullptr;
    std::string announcedType_;
    zwlr_data_control_source_v1* ownSource_ = nullptr;  // ours while it holds the selection
    std::string ownText_;

    std::thread dispatcher_;
};

}  // namespace ov
