#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::server {

// Prometheus' text exposition format, written by hand: the server needs a
// few counters, gauges and histograms, and a client library would bring a
// registry and an HTTP server of its own besides ours. Names and label values
// come from the server's own tables, never from a request.

// A latency histogram with fixed buckets.
// Thread: observe() and write() from any thread (atomics, no lock).
class Histogram {
  public:
    // Upper bounds of the buckets, ascending; one more bucket catches the rest.
    explicit Histogram(std::vector<std::chrono::microseconds> bounds);
    void observe(std::chrono::microseconds elapsed);
    // Appends NAME_bucket, NAME_sum and NAME_count, labels inside the braces (may be empty).
    void write(std::string& out, std::string_view name, std::string_view labels) const;

  private:
    std::vector<std::chrono::microseconds> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sumMicros_{0};
};

// Builds one exposition: a header per metric, then its samples.
class MetricsText {
  public:
    void header(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::string_view labels, double value);
    void histogram(std::string_view name, std::string_view labels, const Histogram& histogram);
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

// This process's CPU time and resident memory, from /proc/self.
struct ProcessUsage {
    double cpuSeconds = 0;
    double residentBytes = 0;
};
ProcessUsage processUsage();

}  // namespace ov::server
