#include "platform/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ov::log {

bool enabled() {
    static const bool kDebugOn = [] {
        const char* level = std::getenv("ORVELA_LOG");
        return level != nullptr && std::strcmp(level, "debug") == 0;
    }();
    return kDebugOn;
}

void debug(const char* area, const char* format, ...) {
    if (!enabled()) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // One fprintf per line: stdio locks the stream, so lines from threads do not mix.
    std::fprintf(stderr, "orvela %s: %s\n", area, text);
}

}  // namespace ov::log
