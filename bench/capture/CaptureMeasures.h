#pragma once

// What the capture benchmarks measure the same way on X11 and on Wayland: the
// time from a change on screen to the frame that shows it, and the processor
// time per delivered frame while the whole screen keeps changing.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture/ScreenSource.h"

namespace ov::bench {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples);

// This process's processor time (user plus system), in seconds.
double ownCpuSeconds();

// One line of /proc/PID/stat.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    std::string name;
    double cpuSeconds = 0;  // user plus system
};

// The processor seconds of the processes `counts` picks, summed by program
// name. A process that ends in between loses its share.
using ProcessFilter = std::function<bool(const ProcessInfo&)>;
std::map<std::string, double> cpuSecondsByProgram(const ProcessFilter& counts);

// Frames from a screen source, for a waiter.
class FrameArrivals {
  public:
    ScreenSource::FrameCallback callback();
    // Waits until a frame shows `rgb` at (x, y); false after 2 s.
    bool waitForColour(int x, int y, std::uint32_t rgb);
    int count();

  private:
    std::mutex lock_;
    std::condition_variable arrived_;
    FramePtr latest_;
    int count_ = 0;
};

// Microseconds from each change until a frame shows it at (x, y): `change`
// makes change number `round` (from 1) and returns the colour it puts there.
// Each change follows a quiet spell past the 30 fps frame interval. Empty when
// a change never arrived.
std::vector<double> changeLatencies(FrameArrivals& arrivals, int rounds, int x, int y,
                                    const std::function<std::uint32_t(int round)>& change);

// The processor time capture costs while the whole screen changes 30 times a
// second: `change(step)` makes one change. The same changes are made first
// with nobody capturing, so that what the other programs spend on drawing
// them anyway can be told from what capture adds.
struct BusyFigures {
    int changes = 0;
    int frames = 0;
    double wallSeconds = 0;
    double ownCpuSeconds = 0;
    std::map<std::string, double> otherCpuSeconds;         // by program, while captured
    std::map<std::string, double> otherCpuWithoutCapture;  // by program, the same span

    double otherCpuTotal() const;
    // What the other programs spent more while captured.
    double otherCpuForCapture() const;
};
BusyFigures busyScreen(ScreenSource& source, std::chrono::seconds span,
                       const std::function<void(int step)>& change, const ProcessFilter& others);

}  // namespace ov::bench
