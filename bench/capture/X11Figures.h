#pragma once

// The X11 figures the Wayland benchmarks compare with, each measured on a
// private 1920x1080 Xvfb in the benchmark's own run (CaptureBench.cpp).

#include <chrono>
#include <optional>
#include <vector>

#include "CaptureMeasures.h"

namespace ov::bench {

// Microseconds from a whole-screen colour change until the frame shows it;
// empty without Xvfb or when a change never arrived.
std::vector<double> x11WholeScreenLatencies(int rounds);

// The whole screen changing 30 times a second; otherCpuSeconds holds the X
// server's. None without Xvfb.
std::optional<BusyFigures> x11BusyScreen(std::chrono::seconds span);

}  // namespace ov::bench
