#include "perf/SystemReaders.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ov::perf {
namespace {

namespace fs = std::filesystem;

std::string under(const std::string& root, const std::string& path) {
    if (root.empty() || root == "/") return "/" + path;
    return root + (root.back() == '/' ? "" : "/") + path;
}

std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base = 10) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// Mount table fields escape space, tab, newline and backslash as \ooo.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                         (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::string fileNameOf(std::string path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<CpuTicks> readCpuTicks(const std::string& root) {
    auto text = readText(under(root, "proc/stat"));
    if (!text) return std::nullopt;
    const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
    const auto fields = splitFields(first);
    // cpu user nice system idle iowait irq softirq steal guest guest_nice: the
    // guest times are already counted in user and nice, so they are left out.
    if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
    CpuTicks ticks;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
        auto value = parseUnsigned(fields[i]);
        if (!value) return std::nullopt;
        ticks.total += *value;
        if (i == 4 || i == 5) ticks.idle += *value;
    }
    return ticks;
}

int readCoreCount(const std::string& root) {
    auto text = readText(under(root, "proc/stat"));
    if (!text) return 0;
    int cores = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 3 && line.starts_with("cpu") &&
            std::isdigit(static_cast<unsigned char>(line[3])))
            ++cores;
    }
    return cores;
}

std::optional<Memory> readMemory(const std::string& root) {
    auto text = readText(under(root, "proc/meminfo"));
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto fields = splitFields(line);
        if (fields.size() < 2) continue;
        if (fields[0] == "MemTotal:") total = parseUnsigned(fields[1]);
        if (fields[0] == "MemAvailable:") available = parseUnsigned(fields[1]);
    }
    if (!total || !available) return std::nullopt;
    return Memory{*total, *available};
}

std::optional<double> readUptime(const std::string& root) {
    auto text = readText(under(root, "proc/uptime"));
    if (!text) return std::nullopt;
    const auto fields = splitFields(*text);
    if (fields.empty()) return std::nullopt;
    double seconds = 0;
    auto [end, error] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), seconds);
    // from_chars takes "inf" and "nan"; the report turns this into whole seconds.
    constexpr double kLongestUptime = 0x1p62;
    if (error != std::errc() || !(seconds >= 0 && seconds < kLongestUptime)) return std::nullopt;
    return seconds;
}

std::vector<Volume> readVolumes(const std::string& root) {
    std::vector<Volume> volumes;
    auto text = readText(under(root, "proc/self/mounts"));
    if (!text) return volumes;
    static const std::set<std::string, std::less<>> kFatTypes = {"vfat", "msdos", "fat", "exfat"};
    std::set<std::string> devicesSeen;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto fields = splitFields(line);
        if (fields.size() < 3 || kFatTypes.contains(fields[2])) continue;
        const std::string source = unescapeMountField(fields[0]);
        if (!source.starts_with("/dev/")) continue;
        // The kernel's name of the device, following links such as /dev/mapper/* or
        // /dev/disk/by-uuid/*; a block device is one the kernel lists in sys/class/block.
        std::error_code error;
        const fs::path resolved = fs::canonical(under(root, source.substr(1)), error);
        const std::string device = error ? fileNameOf(source) : resolved.filename().string();
        if (device.empty() || !fs::exists(under(root, "sys/class/block/" + device), error))
            continue;
        if (!devicesSeen.insert(device).second) continue;
        volumes.push_back({unescapeMountField(fields[1]), device});
    }
    return volumes;
}

std::optional<InterfaceBytes> readInterfaceBytes(const std::string& root) {
    constexpr std::uint64_t kUp = 0x1;        // IFF_UP
    constexpr std::uint64_t kLoopback = 0x8;  // IFF_LOOPBACK
    std::error_code error;
    fs::directory_iterator interfaces(under(root, "sys/class/net"), error);
    if (error) return std::nullopt;
    InterfaceBytes bytes;
    for (const auto& entry : interfaces) {
        const std::string folder = entry.path().string() + "/";
        auto flagsText = readText(folder + "flags");
        auto flags = flagsText ? parseUnsigned(*flagsText, 16) : std::nullopt;
        if (!flags || (*flags & kUp) == 0 || (*flags & kLoopback) != 0) continue;
        auto received = readText(folder + "statistics/rx_bytes");
        auto sent = readText(folder + "statistics/tx_bytes");
        bytes.received += received ? parseUnsigned(*received).value_or(0) : 0;
        bytes.sent += sent ? parseUnsigned(*sent).value_or(0) : 0;
    }
    return bytes;
}

std::optional<ProcessTimes> parseProcessStat(const std::string& line) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the
    // fields are counted from its last ')'.
    const std::size_t open = line.find(" (");
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    auto pid = parseUnsigned(std::string_view(line).substr(0, open));
    const auto fields = splitFields(std::string_view(line).substr(close + 1));
    // fields[0] is the state (field 3); flags 9, utime 14, stime 15, starttime 22, rss 24.
    if (!pid || *pid == 0 || fields.size() < 22) return std::nullopt;
    constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
    auto flags = parseUnsigned(fields[6]);
    auto user = parseUnsigned(fields[11]);
    auto system = parseUnsigned(fields[12]);
    auto start = parseUnsigned(fields[19]);
    auto rss =
        fields[21].starts_with('-') ? std::optional<std::uint64_t>(0) : parseUnsigned(fields[21]);
    if (!flags || !user || !system || !start || !rss) return std::nullopt;
    return ProcessTimes{static_cast<pid_t>(*pid), *user + *system, *start, *rss,
                        (*flags & kKernelThreadFlag) != 0};
}

namespace {

std::optional<ProcessTimes> readStat(const std::string& path) {
    const auto text = readText(path);
    if (!text) return std::nullopt;
    return parseProcessStat(text->substr(0, text->find('\n')));
}

}  // namespace

std::vector<ProcessTimes> readProcesses(const std::string& root) {
    std::vector<ProcessTimes> processes;
    std::error_code error;
    fs::directory_iterator entries(under(root, "proc"), error);
    if (error) return processes;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // A process may end between the listing and the read: it is simply left out.
        if (auto times = readStat(entry.path().string() + "/stat")) processes.push_back(*times);
    }
    return processes;
}

std::optional<ProcessTimes> readProcess(const std::string& root, pid_t pid) {
    return readStat(under(root, "proc/" + std::to_string(pid) + "/stat"));
}

std::string readProcessName(const std::string& root, pid_t pid) {
    const std::string folder = under(root, "proc/" + std::to_string(pid) + "/");
    std::error_code error;
    std::string executable = fs::read_symlink(folder + "exe", error).string();
    if (!error && !executable.empty()) {
        constexpr std::string_view kDeleted = " (deleted)";
        if (executable.ends_with(kDeleted)) executable.resize(executable.size() - kDeleted.size());
        return fileNameOf(executable);
    }
    // Another user's process or a kernel thread: its first argument, else its short name.
    if (auto arguments = readText(folder + "cmdline"); arguments && !arguments->empty()) {
        const std::string first = arguments->substr(0, arguments->find('\0'));
        if (!fileNameOf(first).empty()) return fileNameOf(first);
    }
    if (auto stat = readText(folder + "stat")) {
        const std::size_t open = stat->find('(');
        const std::size_t close = stat->rfind(')');
        if (open != std::string::npos && close != std::string::npos && close > open)
            return stat->substr(open + 1, close - open - 1);
    }
    return "";
}

}  // namespace ov::perf
