#pragma once
// The motion scene both screen benchmarks time: the document scrolling a line
// a picture with the marker stepping, painted from a thread of the benchmark
// on a steady schedule, so that every sender sees the same stimulus.
#include <chrono>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "XPainter.h"

namespace ov::bench {

// Sleeps until the wall-clock time given (ms since the epoch), if still ahead.
inline void sleepUntil(double wallClockMs) {
    const double wait = wallClockMs - bench::wallClockMs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
}

// Scrolls `picturesPerSecond` pictures a second for `duration`, each on its own
// slot from the start (a late one does not push the later ones back). Returns
// when each picture started, in wall-clock ms: picture i is step i + 1.
inline std::vector<double> paintMotion(test::XPainter& painter, std::chrono::milliseconds duration,
                                       double picturesPerSecond) {
    std::vector<double> drawnAt;
    const double from = wallClockMs();
    for (int step = 1; wallClockMs() - from < duration.count(); ++step) {
        drawnAt.push_back(wallClockMs());
        painter.scroll(step);
        painter.marker(step);
        sleepUntil(from + step * 1000 / picturesPerSecond);
    }
    return drawnAt;
}

}  // namespace ov::bench
