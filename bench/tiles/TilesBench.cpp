// Tile bundles on a 1920 x 1080 desktop-like picture. Each bundle benchmark
// also measures its ceiling (a memcpy of the frame, a bare JPEG of it, one
// tile's JPEG) in the same run and reports its time as a ratio to it, both in
// the thread's processor time:
// "ratio" is the measured multiple, "limit" the goal, "meets" 1 when met.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "capture/Frame.h"
#include "tiles/JpegEncoder.h"
#include "tiles/TileBundler.h"

namespace ov {
namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kQuality = 70;

using Pixels = std::vector<std::uint32_t>;  // 0xAARRGGBB: B, G, R, A in memory

void fill(Pixels& kPixels, int x0, int y0, int w, int h, std::uint32_t colour) {
    for (int y = y0; y < std::min(kFrameHeight, y0 + h); ++y)
        std::fill_n(kPixels.begin() + y * kFrameWidth + x0, std::min(w, kFrameWidth - x0), colour);
}

// A desktop: a gradient wallpaper, a panel, three windows with title bars and
// lines of "text" (short dark runs), and a photo-like noisy picture in one.
Pixels desktopPicture() {
    Pixels kPixels(kFrameWidth * kFrameHeight);
    for (int y = 0; y < kFrameHeight; ++y)
        for (int x = 0; x < kFrameWidth; ++x)
            kPixels[y * kFrameWidth + x] = 0xff000000u | (40 + x * 60 / kFrameWidth) << 16 |
                                           (70 + y * 80 / kFrameHeight) << 8 | 140u;
    fill(kPixels, 0, 0, kFrameWidth, 32, 0xff202428u);
    std::mt19937 random(7);
    struct Window {
        int x, y, w, h;
    };
    for (const Window window :
         {Window{80, 90, 900, 700}, Window{700, 200, 1000, 760}, Window{1300, 60, 560, 420}}) {
        fill(kPixels, window.x, window.y, window.w, window.h, 0xfff6f6f4u);
        fill(kPixels, window.x, window.y, window.w, 36, 0xffd8dadeu);
        for (int line = window.y + 56; line + 12 < window.y + window.h - 20; line += 22)
            for (int x = window.x + 20; x < window.x + window.w - 40;) {
                const int word = 12 + static_cast<int>(random() % 60);
                for (int y = line; y < line + 12; ++y)
                    for (int xx = x; xx < std::min(x + word, kFrameWidth); xx += 2)
                        if (random() % 3 != 0) kPixels[y * kFrameWidth + xx] = 0xff303234u;
                x += word + 8;
            }
    }
    for (int y = 300; y < 600; ++y)
        for (int x = 760; x < 1160; ++x)
            kPixels[y * kFrameWidth + x] = 0xff000000u | (100 + random() % 80) << 16 |
                                           (90 + random() % 60) << 8 | (random() % 90);
    return kPixels;
}

FramePtr frameOf(const Pixels& kPixels, std::uint64_t sequence) {
    auto frame = std::make_shared<Frame>();
    frame->width = kFrameWidth;
    frame->height = kFrameHeight;
    frame->stride = kFrameWidth * 4;
    frame->sequence = sequence;
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[kPixels.size() * 4]);
    std::memcpy(bytes.get(), kPixels.data(), kPixels.size() * 4);
    frame->pixels = std::move(bytes);
    return frame;
}

const Pixels& desktop() {
    static const Pixels kPixels = desktopPicture();
    return kPixels;
}

std::vector<std::uint8_t> rgbaOf(const Pixels& kPixels) {
    std::vector<std::uint8_t> kRgba(kPixels.size() * 4);
    for (std::size_t i = 0; i < kPixels.size(); ++i) {
        const std::uint32_t p = kPixels[i];
        kRgba[i * 4] = p >> 16, kRgba[i * 4 + 1] = p >> 8, kRgba[i * 4 + 2] = p,
                  kRgba[i * 4 + 3] = 255;
    }
    return kRgba;
}

// Processor time of this thread, in seconds: other work on the machine
// (parallel builds) slows the wall clock of the ceiling and the measured code
// unevenly, but not the time each spends on a processor.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds per call of work, the best of several batches of at least 20 ms.
double secondsPer(const std::function<void()>& work) {
    double best = 1e9;
    for (int batch = 0; batch < 5; ++batch) {
        int calls = 0;
        const double start = threadSeconds();
        double elapsed = 0;
        while (elapsed < 0.02) {
            work();
            ++calls;
            elapsed = threadSeconds() - start;
        }
        best = std::min(best, elapsed / calls);
    }
    return best;
}

double frameCopySeconds() {
    static std::vector<std::uint8_t> target(kFrameWidth * kFrameHeight * 4);
    const FramePtr frame = frameOf(desktop(), 1);
    return secondsPer([&] {
        std::memcpy(target.data(), frame->pixels.get(), frame->byteSize());
        benchmark::ClobberMemory();
    });
}

// Seconds per JPEG of the frame or of a width x height part of it; its size in
// bytes into *bytes when given.
double jpegSeconds(int width, int height, std::size_t* bytes = nullptr) {
    static const std::vector<std::uint8_t> kRgba = rgbaOf(desktop());
    JpegEncoder encoder;
    std::string out;
    // A tile from the middle of a window (text on white), as a changed tile would be.
    const std::uint8_t* first = kRgba.data() + (400 * kFrameWidth + 300) * 4;
    const double seconds = secondsPer([&] {
        out.clear();
        encoder.encode(width == kFrameWidth ? kRgba.data() : first, width, height, kFrameWidth * 4,
                       kQuality, out);
        benchmark::DoNotOptimize(out.data());
    });
    if (bytes != nullptr) *bytes = out.size();
    return seconds;
}

// Runs the benchmark loop over work, timing it, and reports the ratio to ceiling.
void runAgainst(benchmark::State& state, const std::function<void()>& work, double ceiling,
                double limit) {
    const double start = threadSeconds();
    for (auto _ : state) work();
    const double perCall =
        (threadSeconds() - start) / std::max<benchmark::IterationCount>(1, state.iterations());
    state.counters["ratio"] = perCall / ceiling;
    state.counters["limit"] = limit;
    state.counters["meets"] = perCall / ceiling <= limit ? 1 : 0;
}

void BM_FrameCopy(benchmark::State& state) {
    const FramePtr frame = frameOf(desktop(), 1);
    std::vector<std::uint8_t> target(frame->byteSize());
    for (auto _ : state) {
        std::memcpy(target.data(), frame->pixels.get(), frame->byteSize());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * frame->byteSize());
}

void BM_BareJpeg(benchmark::State& state) {
    const std::vector<std::uint8_t> kRgba = rgbaOf(desktop());
    JpegEncoder encoder;
    std::string out;
    for (auto _ : state) {
        out.clear();
        encoder.encode(kRgba.data(), kFrameWidth, kFrameHeight, kFrameWidth * 4, kQuality, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

// A new frame with the same pixels each time: no bundle. Goal: 2 x a frame copy.
void BM_BundleUnchanged(benchmark::State& state) {
    const FramePtr frames[2] = {frameOf(desktop(), 1), frameOf(desktop(), 2)};
    TileBundler bundler;
    bundler.build(frames[0], 0, kQuality, 128, false);
    std::uint64_t calls = 0;
    const double ceiling = frameCopySeconds();
    runAgainst(
        state,
        [&] {
            const auto bundle = bundler.build(frames[++calls % 2], 0, kQuality, 128, false);
            if (bundle) state.SkipWithError("an unchanged frame gave a bundle");
        },
        ceiling, 2.0);
}

// One 128 x 128 tile differs between two alternating frames: a one-tile
// bundle each time. Goal: 3 x a frame copy plus one tile's JPEG, as a multiple
// of the frame copy.
void BM_BundleOneTile(benchmark::State& state) {
    Pixels changed = desktop();
    fill(changed, 384, 512, 128, 128, 0xff3070d0u);
    const FramePtr frames[2] = {frameOf(desktop(), 1), frameOf(changed, 2)};
    TileBundler bundler;
    bundler.build(frames[0], 0, kQuality, 128, false);
    std::uint64_t calls = 0;
    const double copy = frameCopySeconds();
    std::size_t textTileBytes = 0;
    const double tileJpeg = jpegSeconds(128, 128, &textTileBytes);
    state.counters["tile_jpeg_us"] = tileJpeg * 1e6;
    // The size of a text tile's JPEG, the common changed tile on a desktop.
    state.counters["text_tile_bytes"] = static_cast<double>(textTileBytes);
    runAgainst(
        state,
        [&] {
            const auto bundle = bundler.build(frames[++calls % 2], 0, kQuality, 128, false);
            if (!bundle || bundle->size() > 100000)
                state.SkipWithError("expected a one-tile bundle");
        },
        copy, (3 * copy + tileJpeg) / copy);
}

// A complete frame after the grid was discarded (first bundle, new width,
// lower quality): every tile converted and hashed, one whole-frame JPEG.
// Goal: 2 x a bare JPEG of the frame.
void BM_BundleFull(benchmark::State& state) {
    const FramePtr frames[2] = {frameOf(desktop(), 1), frameOf(desktop(), 2)};
    TileBundler bundler;
    std::uint64_t calls = 0;
    const double ceiling = jpegSeconds(kFrameWidth, kFrameHeight);
    std::size_t size = 0;
    runAgainst(
        state,
        [&] {
            bundler.discardGrid();
            const auto bundle = bundler.build(frames[++calls % 2], 0, kQuality, 128, true);
            if (!bundle)
                state.SkipWithError("a full frame gave no bundle");
            else
                size = bundle->size();
        },
        ceiling, 2.0);
    state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_FrameCopy)->Name("BM_FrameCopy/1920x1080")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareJpeg)->Name("BM_BareJpeg/1920x1080")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleUnchanged)->Name("BM_BundleUnchanged/1920x1080")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BundleOneTile)->Name("BM_BundleOneTile/1920x1080")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BundleFull)->Name("BM_BundleFull/1920x1080")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ov
