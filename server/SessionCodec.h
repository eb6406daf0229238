#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SessionStore.h"

namespace ov::server {

// The stored form of the store's records: one JSON object each, every field
// of the struct kept, times as nanoseconds since the epoch and digests as
// hexadecimal. A shared store keeps these texts; a new field of a record is
// added here too, at the end, with a default when an older text lacks it.
// Thread: pure functions, any thread.
std::string encodeSession(const SupportSession& session);
std::optional<SupportSession> decodeSession(
    std::string_view text);  // none when the text is not a session

std::string encodeSignIn(const EngineerSignIn& signIn);
std::optional<EngineerSignIn> decodeSignIn(std::string_view text);

}  // namespace ov::server
