// A Wayland client for the tests: one window (sway makes it fill the output)
// painted in four known colours, a quadrant each; SIGUSR1 swaps them for the
// second set. It writes what it sees on standard output, a line each:
//   size WIDTH HEIGHT         the compositor has the picture of a new size
//   painted N                 picture N (from 1) is committed
//   swapped N                 the Nth swap of colours is committed
//   motion X Y                pointer at surface pixel X, Y
//   button CODE 1|0           Linux button code, pressed or released
//   axis VALUE                vertical scroll, in surface units
//   key KEYSYM 1|0 TEXT       keysym (hex), pressed or released, and its text
//   modifiers MASK            the modifiers now held (XKB mask, decimal)
//   seat pointer|keyboard     the seat now has that device
//   seat lost pointer|keyboard  the seat has none any more
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

// The first and the second set: top-left, top-right, bottom-left, bottom-right.
constexpr std::uint32_t kColours[2][4] = {{0xd02020, 0x20b040, 0x2040d0, 0xe0c020},
                                          {0x20b040, 0xd02020, 0xe0c020, 0x2040d0}};

// Written by the SIGUSR1 handler, read by the main loop.
int swapPipe[2] = {-1, -1};

struct Client {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    // The compositor's size, or our own choice when it leaves it to us.
    int width = 640;
    int height = 480;
    int paintedWidth = 0;
    int paintedHeight = 0;
    wl_buffer* pictureBuffers[2] = {};  // by set of colours, for picturesWidth x picturesHeight
    int picturesWidth = 0;
    int picturesHeight = 0;
    int pictures = 0;
    int palette = 0;
    int swaps = 0;
    bool closed = false;
    xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = nullptr;
    xkb_state* keyState = nullptr;
};

void say(const char* format, auto... values) {
    if constexpr (sizeof...(values) == 0)
        std::fputs(format, stdout);
    else
        std::printf(format, values...);
    std::fflush(stdout);
}

// The size of the picture whose commit is being confirmed.
int committedWidth = 0;
int committedHeight = 0;

// A buffer of the client's size in one set of colours; null when out of memory.
wl_buffer* makePicture(const Client& c, int palette) {
    const int stride = c.width * 4;
    const int size = stride * c.height;
    const int fd = memfd_create("orvela-test-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    auto* pixels =
        static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const int quadrant = (y >= c.height / 2 ? 2 : 0) + (x >= c.width / 2 ? 1 : 0);
            pixels[y * c.width + x] = 0xff000000u | kColours[palette][quadrant];
        }
    }
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, size);
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, c.width, c.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

// The picture of the current set of colours. Each set's buffer is made once
// per size and attached again at every swap, as a real program reuses its
// buffers: new memory each time would cost the compositor a fresh mapping
// and copy per picture, which no real program makes it pay.
wl_buffer* currentPicture(Client& c) {
    if (c.width != c.picturesWidth || c.height != c.picturesHeight) {
        for (wl_buffer*& picture : c.pictureBuffers) {
            if (picture != nullptr) wl_buffer_destroy(picture);
            picture = nullptr;
        }
        c.picturesWidth = c.width;
        c.picturesHeight = c.height;
    }
    wl_buffer*& picture = c.pictureBuffers[c.palette];
    if (picture == nullptr) picture = makePicture(c, c.palette);
    return picture;
}

void paint(Client& c) {
    wl_buffer* buffer = currentPicture(c);
    if (buffer == nullptr) return;
    wl_surface_attach(c.surface, buffer, 0, 0);
    wl_surface_damage_buffer(c.surface, 0, 0, c.width, c.height);
    wl_surface_commit(c.surface);
    if (c.width != c.paintedWidth || c.height != c.paintedHeight) {
        c.paintedWidth = c.width;
        c.paintedHeight = c.height;
        // Said once the compositor has taken the commit, so that input sent
        // after the line meets the new size.
        static const wl_callback_listener kCommitted = {
            [](void*, wl_callback* callback, std::uint32_t) {
                wl_callback_destroy(callback);
                say("size %d %d\n", committedWidth, committedHeight);
            }};
        committedWidth = c.width;
        committedHeight = c.height;
        wl_callback_add_listener(wl_display_sync(c.display), &kCommitted, nullptr);
    }
    wl_display_flush(c.display);
    ++c.pictures;
    say("painted %d\n", c.pictures);
}

const wl_pointer_listener kPointerListener = {
    .enter = [](void*, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x,
                wl_fixed_t y) { say("motion %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y)); },
    .leave = [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    .motion = [](void*, wl_pointer*, std::uint32_t, wl_fixed_t x,
                 wl_fixed_t y) { say("motion %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y)); },
    .button = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                 std::uint32_t state) { say("button %u %u\n", button, state); },
    .axis =
        [](void*, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
            if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) say("axis %d\n", wl_fixed_to_int(value));
        },
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, std::uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    .axis_value120 = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_keyboard_listener kKeyboardListener = {
    .keymap =
        [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
            auto& c = *static_cast<Client*>(data);
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
                void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (text != MAP_FAILED) {
                    xkb_keymap* fresh = xkb_keymap_new_from_string(
                        c.xkb, static_cast<const char*>(text), XKB_KEYMAP_FORMAT_TEXT_V1,
                        XKB_KEYMAP_COMPILE_NO_FLAGS);
                    munmap(text, size);
                    if (fresh != nullptr) {
                        if (c.keyState != nullptr) xkb_state_unref(c.keyState);
                        if (c.keymap != nullptr) xkb_keymap_unref(c.keymap);
                        c.keymap = fresh;
                        c.keyState = xkb_state_new(fresh);
                    }
                }
            }
            close(fd);
        },
    .enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    .leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    .key =
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
           std::uint32_t state) {
            auto& c = *static_cast<Client*>(data);
            if (c.keyState == nullptr) return;
            const xkb_keycode_t code = key + 8;
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(c.keyState, code);
            char text[64] = {};
            xkb_state_key_get_utf8(c.keyState, code, text, sizeof text);
            say("key %x %u %s\n", sym, state, text);
        },
    .modifiers =
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
            auto& c = *static_cast<Client*>(data);
            if (c.keyState != nullptr)
                xkb_state_update_mask(c.keyState, depressed, latched, locked, 0, 0, group);
            say("modifiers %u\n", depressed);
        },
    .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener kSeatListener = {
    .capabilities =
        [](void* data, wl_seat* seat, std::uint32_t caps) {
            auto& c = *static_cast<Client*>(data);
            if ((caps & WL_SEAT_CAPABILITY_POINTER) && c.pointer == nullptr) {
                c.pointer = wl_seat_get_pointer(seat);
                wl_pointer_add_listener(c.pointer, &kPointerListener, &c);
                say("seat pointer\n");
            }
            if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && c.keyboard == nullptr) {
                c.keyboard = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(c.keyboard, &kKeyboardListener, &c);
                say("seat keyboard\n");
            }
            // A virtual device's client left (wtype does at once): its
            // object is dead, and the next device needs a new one.
            if (!(caps & WL_SEAT_CAPABILITY_POINTER) && c.pointer != nullptr) {
                wl_pointer_release(c.pointer);
                c.pointer = nullptr;
                say("seat lost pointer\n");
            }
            if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && c.keyboard != nullptr) {
                wl_keyboard_release(c.keyboard);
                c.keyboard = nullptr;
                say("seat lost keyboard\n");
            }
        },
    .name = [](void*, wl_seat*, const char*) {},
};

const xdg_wm_base_listener kWmBaseListener = {
    .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

const xdg_surface_listener kShellSurfaceListener = {
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) {
            auto& c = *static_cast<Client*>(data);
            xdg_surface_ack_configure(surface, serial);
            paint(c);
        },
};

const xdg_toplevel_listener kToplevelListener = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
            auto& c = *static_cast<Client*>(data);
            if (width > 0 && height > 0) {
                c.width = width;
                c.height = height;
            }
        },
    .close = [](void* data, xdg_toplevel*) { static_cast<Client*>(data)->closed = true; },
    .configure_bounds = [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
           std::uint32_t) {
            auto& c = *static_cast<Client*>(data);
            if (std::strcmp(interface, wl_compositor_interface.name) == 0)
                c.compositor = static_cast<wl_compositor*>(
                    wl_registry_bind(registry, name, &wl_compositor_interface, 4));
            else if (std::strcmp(interface, wl_shm_interface.name) == 0)
                c.shm =
                    static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
                c.wmBase = static_cast<xdg_wm_base*>(
                    wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
            else if (std::strcmp(interface, wl_seat_interface.name) == 0 && c.seat == nullptr)
                c.seat =
                    static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

int main(int argc, char** argv) {
    const char* appId = argc > 1 ? argv[1] : "orvela-test-client";
    Client c;
    c.display = wl_display_connect(nullptr);
    if (c.display == nullptr) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(c.display), &kRegistryListener, &c);
    wl_display_roundtrip(c.display);
    if (c.compositor == nullptr || c.shm == nullptr || c.wmBase == nullptr) {
        std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(c.wmBase, &kWmBaseListener, &c);
    if (c.seat != nullptr) wl_seat_add_listener(c.seat, &kSeatListener, &c);
    c.surface = wl_compositor_create_surface(c.compositor);
    c.shellSurface = xdg_wm_base_get_xdg_surface(c.wmBase, c.surface);
    xdg_surface_add_listener(c.shellSurface, &kShellSurfaceListener, &c);
    c.toplevel = xdg_surface_get_toplevel(c.shellSurface);
    xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
    xdg_toplevel_set_app_id(c.toplevel, appId);
    wl_surface_commit(c.surface);

    if (pipe2(swapPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction onSwap = {};
    onSwap.sa_handler = [](int) {
        const char one = 1;
        [[maybe_unused]] const auto written = write(swapPipe[1], &one, 1);
    };
    sigaction(SIGUSR1, &onSwap, nullptr);
    while (!c.closed) {
        while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
        wl_display_flush(c.display);
        pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {swapPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(c.display);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(c.display) != 0) break;
        } else {
            wl_display_cancel_read(c.display);
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) break;
        wl_display_dispatch_pending(c.display);
        if (fds[1].revents & POLLIN) {
            char drained[16];
            while (read(swapPipe[0], drained, sizeof drained) > 0) {
            }
            c.palette = 1 - c.palette;
            paint(c);
            say("swapped %d\n", ++c.swaps);
        }
    }
    return 0;
}
