#pragma once

#include <string>
#include <string_view>

namespace ov {

// The text as a URL query value or user name: every byte but the unreserved
// ones (letters, digits, "-", ".", "_", "~") as %XX, so that "&", "=", "+",
// ":" or "@" in it can never split or change the URL.
std::string percentEncoded(std::string_view text);

}  // namespace ov
