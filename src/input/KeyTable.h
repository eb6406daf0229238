#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ov {

// The viewer's key numbering and typed text turned into X keysyms. Pure
// functions, callable from any thread.
namespace KeyTable {

// The keysym of one of the viewer's 50 key codes (letters as their lower-case
// keysyms, digits, Backspace, Tab, Enter, Escape, Space, the page and arrow
// keys, Home, End, Delete); none for any other code, modifier keys included.
std::optional<std::uint32_t> keysymForViewerKey(std::int64_t code);

// The keysyms that type `utf8`, one per code point in order: Latin-1
// characters as their own keysyms, others as Unicode keysyms, newline (LF,
// CR or CR LF) as Return and tab as Tab. Other control characters and
// malformed bytes type nothing.
std::vector<std::uint32_t> keysymsForText(std::string_view utf8);

// Whether `present`, a keysym in a keymap, types the same character as
// `wanted`. A Unicode keysym also matches the layout's legacy keysym for its
// character (Cyrillic_a for U+0430), so a layout's own key is used when it has
// one. Keypad and function keysyms (0xffxx) never stand in for a character.
bool typesSameCharacter(std::uint32_t present, std::uint32_t wanted);

}  // namespace KeyTable
}  // namespace ov
