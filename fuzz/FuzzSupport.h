#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the fuzz targets.
namespace ov::fuzz {

// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Several messages in one input, separated by a line of three dashes
// ("\n---\n"), so that a stored corpus file stays readable and libFuzzer can
// still grow or drop a part. At most `limit` parts; the rest goes to the last.
inline std::vector<std::string> parts(std::string_view input, std::size_t limit) {
    static constexpr std::string_view kSeparator = "\n---\n";
    std::vector<std::string> out;
    while (out.size() + 1 < limit) {
        const auto at = input.find(kSeparator);
        if (at == std::string_view::npos) break;
        out.emplace_back(input.substr(0, at));
        input.remove_prefix(at + kSeparator.size());
    }
    out.emplace_back(input);
    return out;
}

// An invariant the code promises was broken: report it and stop, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) broken(what);
}

}  // namespace ov::fuzz
