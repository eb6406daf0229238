#pragma once

#include <string>

namespace ov {

// This computer as described to the support server at registration.
struct Host {
    std::string name;  // the host name the system reports
    std::string os;    // system name and dotted version, e.g. "Linux 6.1.0"

    // Computed once per process on first use, then reused.
    static const Host& current();
    // The account's full name (first field of the passwd comment), else its login name.
    static std::string personName();
    // personName's rule on given passwd fields. The result is valid UTF-8: bytes
    // in another encoding (a Latin-1 comment) are replaced, since a body that
    // cannot be written as JSON would be sent as "{}" and never get a code.
    static std::string personNameFrom(const char* gecos, const char* login);
    // "Linux" and "6.1.0-18-amd64" give "Linux 6.1.0": three numbers, missing ones 0.
    static std::string osText(const std::string& system, const std::string& release);
};

}  // namespace ov
