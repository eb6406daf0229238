#pragma once

#include <optional>
#include <string>

namespace ov {

// This process's user as the password database has it (getpwuid_r), texts as
// stored (not necessarily UTF-8). Thread: any.
struct UserAccount {
    std::string login;
    std::string gecos;  // full name and more, comma-separated
    std::string home;

    // None when the user has no entry.
    static std::optional<UserAccount> current();
};

}  // namespace ov
