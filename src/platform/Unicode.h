#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// The user-perceived characters (extended grapheme clusters) of UTF-8 text, as
// views into it. An ill-formed byte sequence counts as one character.
std::vector<std::string_view> graphemes(std::string_view utf8);

// Number of user-perceived characters in UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD,
// for texts the system hands over in an unknown encoding (a Latin-1 passwd entry).
std::string validUtf8(std::string_view bytes);

}  // namespace ov
