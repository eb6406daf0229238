#include "platform/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace ov {

std::optional<UserAccount> UserAccount::current() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    const auto text = [](const char* field) { return std::string(field ? field : ""); };
    return UserAccount{text(found->pw_name), text(found->pw_gecos), text(found->pw_dir)};
}

}  // namespace ov
