#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

// An X client with one window over the whole screen that holds the keyboard
// focus and records the pointer and key events it receives. Its own thread
// reads the events; on a keyboard mapping change it fetches the mapping anew
// before the next event, as an ordinary client does, so each key is recorded
// with the keysym the mapping gave it when the key arrived.
class X11TestWindow {
  public:
    enum class Type { Motion, ButtonPress, ButtonRelease, KeyPress, KeyRelease };
    struct Event {
        Type type = Type::Motion;
        int x = 0;  // root position
        int y = 0;
        int detail = 0;  // button number or keycode
        std::uint16_t state = 0;
        std::uint32_t keysym = 0;  // keys: from the keycode and the Shift state
    };
    using Events = std::vector<Event>;

    explicit X11TestWindow(const std::string& display);
    ~X11TestWindow();
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    // Whether the window is up and focused.
    bool ok() const { return up; }
    Events events() const;
    void clear();
    // Waits until `done` holds for the events received so far; false after `limit`.
    bool waitFor(const std::function<bool(const Events&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The whole core keyboard mapping as the server has it now.
    std::vector<std::uint32_t> keyboardMapping();
    // Whether the server has any key down.
    bool anyKeyDown();
    // This client's connection, for setting up the display (thread-safe).
    xcb_connection_t* connection() const { return conn; }
    xcb_window_t root() const { return screen->root; }

  private:
    void pump(std::stop_token stop);
    void record(const xcb_generic_event_t& event);

    xcb_connection_t* conn = nullptr;
    const xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    bool up = false;
    std::vector<std::uint32_t> keymap;  // pump thread only
    int keysymsPerKeycode = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Events received;  // guarded by mutex
    std::jthread reader;
};

}  // namespace ov::test
