#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

// Number of user-perceived characters (extended grapheme clusters) in UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD,
// for texts the system hands over in an unknown encoding (a Latin-1 passwd entry).
std::string validUtf8(std::string_view bytes);

}  // namespace ov
