// Loaded (LD_PRELOAD) into xdg-desktop-portal-wlr by the test session only.
// Version 0.7.0 starts a screen cast only once the compositor has named a
// DMA-BUF format for its screen copies, which sway's pixman renderer (no GPU,
// as in CI) never does, so every cast fails although shared memory would do.
// This names the shared-memory format as the DMA-BUF one too; with no DMA-BUF
// modifiers to offer, the portal then streams shared memory.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

// zwlr_screencopy_frame_v1's events, in protocol order (version 3).
struct FrameListener {
    void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                   uint32_t height, uint32_t stride);
    void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
    void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo,
                  uint32_t nsec);
    void (*failed)(void* data, struct wl_proxy* frame);
    void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width,
                   uint32_t height);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                         uint32_t height);
    void (*buffer_done)(void* data, struct wl_proxy* frame);
};

static const struct FrameListener* portalListener;
static struct FrameListener shimListener;

// DRM fourcc codes of the two wl_shm formats whose numbers differ from them.
static uint32_t drmFormat(uint32_t shmFormat) {
    if (shmFormat == 0) return 0x34325241;  // ARGB8888 'AR24'
    if (shmFormat == 1) return 0x34325258;  // XRGB8888 'XR24'
    return shmFormat;
}

static void buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                   uint32_t height, uint32_t stride) {
    portalListener->buffer(data, frame, format, width, height, stride);
    portalListener->linux_dmabuf(data, frame, drmFormat(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*next)(struct wl_proxy*, void (**)(void), void*);
    if (next == NULL)
        next = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT,
                                                                       "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0 ||
        wl_proxy_get_version(proxy) < 3)
        return next(proxy, implementation, data);
    if (portalListener == NULL) {
        portalListener = (const struct FrameListener*)implementation;
        shimListener = *portalListener;
        shimListener.buffer = buffer;
    }
    return next(proxy, (void (**)(void)) & shimListener, data);
}
