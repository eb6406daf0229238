#pragma once

#include <cstddef>
#include <string_view>

namespace ov {

// Number of user-perceived characters (extended grapheme clusters) in UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

}  // namespace ov
