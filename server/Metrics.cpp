#include "Metrics.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace ov::server {

Histogram::Histogram(std::vector<std::chrono::microseconds> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::observe(std::chrono::microseconds elapsed) {
    std::size_t bucket = 0;
    while (bucket < bounds_.size() && elapsed > bounds_[bucket]) ++bucket;
    ++counts_[bucket];
    sumMicros_ += static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    ++count_;
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string prefix = std::string(labels) + (labels.empty() ? "" : ",");
    std::uint64_t cumulative = 0;
    char line[64];
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        cumulative += counts_[i];
        out += std::string(name) + "_bucket{" + prefix + "le=\"";
        if (i < bounds_.size()) {
            std::snprintf(line, sizeof line, "%g", static_cast<double>(bounds_[i].count()) / 1e6);
            out += line;
        } else {
            out += "+Inf";
        }
        out += "\"} " + std::to_string(cumulative) + "\n";
    }
    const std::string braces = labels.empty() ? "" : "{" + std::string(labels) + "}";
    std::snprintf(line, sizeof line, "%.6f", static_cast<double>(sumMicros_.load()) / 1e6);
    out += std::string(name) + "_sum" + braces + " " + line + "\n";
    out += std::string(name) + "_count" + braces + " " + std::to_string(count_.load()) + "\n";
}

void MetricsText::header(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
}

void MetricsText::sample(std::string_view name, std::string_view labels, double value) {
    char number[48];
    std::snprintf(number, sizeof number, "%.17g", value);
    out_ += std::string(name);
    if (!labels.empty()) out_ += "{" + std::string(labels) + "}";
    out_ += " " + std::string(number) + "\n";
}

void MetricsText::histogram(std::string_view name, std::string_view labels,
                            const Histogram& histogram) {
    histogram.write(out_, name, labels);
}

ProcessUsage processUsage() {
    ProcessUsage usage;
    static const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double kPageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    // After the command name in parentheses: state is field 3, utime 14, stime 15.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(stat.c_str() + close + 1,
                        " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) == 2)
            usage.cpuSeconds = static_cast<double>(utime + stime) / kTicks;
    }
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (statm >> size >> resident) usage.residentBytes = static_cast<double>(resident) * kPageBytes;
    return usage;
}

}  // namespace ov::server
