#include "session/Host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/Unicode.h"
#include "platform/UserAccount.h"

namespace ov {

const Host& Host::current() {
    static const Host kHost = [] {
        Host described;
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) == 0) described.name = validUtf8(name);
        utsname system{};
        if (uname(&system) == 0) described.os = validUtf8(osText(system.sysname, system.release));
        return described;
    }();
    return kHost;
}

std::string Host::personName() {
    if (const auto account = UserAccount::current())
        return personNameFrom(account->gecos.c_str(), account->login.c_str());
    return personNameFrom(nullptr, std::getenv("USER"));
}

std::string Host::personNameFrom(const char* gecos, const char* login) {
    std::string fullName = gecos ? gecos : "";
    fullName = fullName.substr(0, fullName.find(','));
    return validUtf8(fullName.empty() ? (login ? login : "") : fullName);
}

std::string Host::osText(const std::string& system, const std::string& release) {
    // Read up to three dot-separated numbers; the first non-digit ends a number
    // ("0-18-amd64" is 0) and anything after a number but a dot ends the version.
    long numbers[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (at >= release.size() || !std::isdigit(static_cast<unsigned char>(release[at]))) break;
        long value = 0;
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])) &&
               value < 100000000) {
            value = value * 10 + (release[at++] - '0');
        }
        numbers[part] = value;
        if (at >= release.size() || release[at] != '.') break;
        ++at;
    }
    return system + " " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
}

}  // namespace ov
