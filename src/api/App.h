#pragma once

namespace ov::App {

// The agent's identity, sent with every request it makes.
inline constexpr const char* version = "1.0.2";
inline constexpr const char* userAgent = "Orvela/1.0.2";

}  // namespace ov::App
