#include "capture/wayland/PipeWireCapture.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "capture/OpaqueCopy.h"

namespace ov::wayland {
namespace {

constexpr int kMaxSide = 8192;
constexpr std::uint32_t kFramesPerSecond = 30;

void initPipeWireOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireCapture::Stream {
    PipeWireCapture* owner = nullptr;
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    int width = 0;
    int height = 0;
    bool swapRedBlue = false;  // RGB order in memory

    ~Stream() {
        if (stream != nullptr) pw_stream_destroy(stream);
        if (core != nullptr) pw_core_disconnect(core);
        if (context != nullptr) pw_context_destroy(context);
        if (loop != nullptr) {
            pw_loop_leave(loop);
            pw_loop_destroy(loop);
        }
    }

    void onParamChanged(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || param == nullptr) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        width = static_cast<int>(info.size.width);
        height = static_cast<int>(info.size.height);
        swapRedBlue = info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
        // Memory we can read directly; DMA-BUF would need a GPU to read back.
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        pw_stream_update_params(stream, params, 1);
    }

    void onProcess() {
        // Only the newest picture matters; older ones go straight back.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
            newest = next;
        }
        if (newest == nullptr) return;
        if (auto frame = read(*newest->buffer)) owner->onPicture_(std::move(frame));
        pw_stream_queue_buffer(stream, newest);
    }

    std::shared_ptr<Frame> read(const spa_buffer& buffer) {
        if (buffer.n_datas < 1 || width <= 0 || height <= 0) return nullptr;
        const spa_data& data = buffer.datas[0];
        if (data.data == nullptr || data.chunk == nullptr || data.chunk->size == 0) return nullptr;
        if ((data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return nullptr;
        const int sourceStride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
        const std::size_t needed =
            static_cast<std::size_t>(sourceStride) * (height - 1) + std::size_t{4} * width;
        if (sourceStride < width * 4 || data.chunk->offset + needed > data.maxsize) return nullptr;
        const auto* source = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;

        auto frame = std::make_shared<Frame>();
        frame->width = width;
        frame->height = height;
        frame->stride = width * 4;
        frame->captured = std::chrono::steady_clock::now();
        std::shared_ptr<std::uint8_t[]> pixels = owner->pool_.take(frame->byteSize());
        const auto copyRow = swapRedBlue ? copyOpaqueSwappingRedBlue : copyOpaque;
        for (int y = 0; y < height; ++y)
            copyRow(pixels.get() + static_cast<std::size_t>(y) * frame->stride,
                    source + static_cast<std::size_t>(y) * sourceStride,
                    static_cast<std::size_t>(width) * 4);
        frame->pixels = std::move(pixels);
        return frame;
    }
};

PipeWireCapture::PipeWireCapture(GMainContext* context, int fd, std::uint32_t node,
                                 PictureCallback onPicture)
    : stream_(std::make_unique<Stream>()), onPicture_(std::move(onPicture)) {
    initPipeWireOnce();
    Stream& s = *stream_;
    s.owner = this;
    s.loop = pw_loop_new(nullptr);
    if (s.loop == nullptr) {
        close(fd);
        fail("no PipeWire loop");
        return;
    }
    pw_loop_enter(s.loop);
    s.context = pw_context_new(s.loop, nullptr, 0);
    s.core = s.context != nullptr ? pw_context_connect_fd(s.context, fd, nullptr, 0) : nullptr;
    if (s.core == nullptr) {
        if (s.context == nullptr) close(fd);
        fail("cannot connect to PipeWire through the portal");
        return;
    }
    static const pw_core_events kCoreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = [](void* data, std::uint32_t id, int, int, const char* message) {
            auto* self = static_cast<Stream*>(data);
            if (id == PW_ID_CORE) self->owner->fail(std::string("PipeWire: ") + message);
        };
        return events;
    }();
    pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);

    s.stream = pw_stream_new(s.core, "orvela-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (s.stream == nullptr) {
        fail("no PipeWire stream");
        return;
    }
    static const pw_stream_events kStreamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                                  const char* error) {
            auto* self = static_cast<Stream*>(data);
            if (state == PW_STREAM_STATE_ERROR)
                self->owner->fail(std::string("the stream failed: ") + (error ? error : ""));
            else if (state == PW_STREAM_STATE_UNCONNECTED)
                self->owner->fail("the stream ended");
        };
        events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<Stream*>(data)->onParamChanged(id, param);
        };
        events.process = [](void* data) { static_cast<Stream*>(data)->onProcess(); };
        return events;
    }();
    pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    const spa_rectangle maxSize = SPA_RECTANGLE(kMaxSide, kMaxSide);
    const spa_fraction anyRate = SPA_FRACTION(0, 1);
    const spa_fraction wantedRate = SPA_FRACTION(kFramesPerSecond, 1);
    const spa_fraction lowestRate = SPA_FRACTION(1, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&wantedRate, &lowestRate, &wantedRate)));
    if (pw_stream_connect(
            s.stream, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0) {
        fail("cannot connect to the portal's stream");
        return;
    }

    source_ = g_unix_fd_source_new(pw_loop_get_fd(s.loop), G_IO_IN);
    GUnixFDSourceFunc turnLoop = [](int, GIOCondition, gpointer data) -> gboolean {
        pw_loop_iterate(static_cast<pw_loop*>(data), 0);
        return G_SOURCE_CONTINUE;
    };
    g_source_set_callback(source_, G_SOURCE_FUNC(turnLoop), s.loop, nullptr);
    g_source_attach(source_, context);
    // Requests queued above go out on the loop's first turn.
    pw_loop_iterate(s.loop, 0);
}

PipeWireCapture::~PipeWireCapture() {
    if (source_ != nullptr) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    stream_.reset();
}

}  // namespace ov::wayland
