#pragma once

namespace ov::App {

// The agent's identity, sent with every request it makes.
inline constexpr const char* kVersion = "1.0.2";
inline constexpr const char* kUserAgent = "Orvela/1.0.2";

}  // namespace ov::App
