#include "input/KeyTable.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <utility>

#include <X11/keysym.h>

namespace ov::KeyTable {
namespace {

// Viewer codes outside the letter and digit runs (the browser's keyCode values).
constexpr std::array<std::pair<std::int64_t, std::uint32_t>, 14> kOtherKeys{{
    {8, XK_BackSpace},
    {9, XK_Tab},
    {13, XK_Return},
    {27, XK_Escape},
    {32, XK_space},
    {33, XK_Prior},
    {34, XK_Next},
    {35, XK_End},
    {36, XK_Home},
    {37, XK_Left},
    {38, XK_Up},
    {39, XK_Right},
    {40, XK_Down},
    {46, XK_Delete},
}};

constexpr std::uint32_t kUnicodeKeysymBase = 0x01000000;

// Decodes one UTF-8 sequence at `pos`; none (and one byte consumed) when malformed.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos++]);
    if (lead < 0x80) return lead;
    int length = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) return std::nullopt;
    for (int i = 0; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    pos += length;
    return value;
}

}  // namespace

std::optional<std::uint32_t> keysymForViewerKey(std::int64_t code) {
    if (code >= 'A' && code <= 'Z') return static_cast<std::uint32_t>(XK_a + (code - 'A'));
    if (code >= '0' && code <= '9') return static_cast<std::uint32_t>(XK_0 + (code - '0'));
    for (const auto& [viewerCode, keysym] : kOtherKeys) {
        if (viewerCode == code) return keysym;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> keysymsForText(std::string_view utf8) {
    std::vector<std::uint32_t> keysyms;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::optional<char32_t> c = nextCodePoint(utf8, pos);
        if (!c) continue;
        if (*c == '\r') {
            if (pos < utf8.size() && utf8[pos] == '\n') ++pos;
            keysyms.push_back(XK_Return);
        } else if (*c == '\n') {
            keysyms.push_back(XK_Return);
        } else if (*c == '\t') {
            keysyms.push_back(XK_Tab);
        } else if ((*c >= 0x20 && *c <= 0x7E) || (*c >= 0xA0 && *c <= 0xFF)) {
            keysyms.push_back(*c);  // Latin-1 keysyms equal their code points
        } else if (*c > 0xFF) {
            keysyms.push_back(kUnicodeKeysymBase + *c);
        }
    }
    return keysyms;
}

bool typesSameCharacter(std::uint32_t present, std::uint32_t wanted) {
    if (present == wanted) return true;
    if (wanted < kUnicodeKeysymBase + 0x100 || present == 0 || present >= 0xff00) return false;
    return xkb_keysym_to_utf32(present) == wanted - kUnicodeKeysymBase;
}

}  // namespace ov::KeyTable
