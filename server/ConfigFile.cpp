#include "ConfigFile.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "ServerSettings.h"

namespace ov::server {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What the server's own parser says of these arguments alone. "--help" at
// the end stops it before the checks that need the whole set of settings,
// so only a fault of these arguments themselves comes back.
ParsedArguments parsedAlone(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv = {"orvela-server"};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back("--help");
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

// A switch is a flag that takes no value: the parser sees "--help" after it
// as a flag of its own rather than as the switch's value.
bool isSwitch(const std::string& flag) {
    const ParsedArguments parsed = parsedAlone({flag});
    return parsed.help && parsed.error.empty();
}

bool validKey(const std::string& key) {
    return !key.empty() && key.front() != '-' && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The flag a command-line argument sets ("--port" of "--port=8443"), or "".
std::string flagOf(const std::string& argument) {
    if (argument.rfind("--", 0) != 0) return "";
    return argument.substr(0, argument.find('='));
}

}  // namespace

ConfigArguments withConfigFile(const std::vector<std::string>& commandLine) {
    ConfigArguments out;
    std::string file;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < commandLine.size(); ++i) {
        const std::string& argument = commandLine[i];
        if (argument == "--config") {
            if (i + 1 == commandLine.size()) {
                out.error = "--config needs a value";
                return out;
            }
            file = commandLine[++i];
        } else if (argument.rfind("--config=", 0) == 0) {
            file = argument.substr(9);
        } else {
            rest.push_back(argument);
        }
    }
    out.arguments.push_back(commandLine.empty() ? "orvela-server" : commandLine.front());
    if (file.empty()) {
        out.arguments.insert(out.arguments.end(), rest.begin(), rest.end());
        return out;
    }

    std::set<std::string> givenFlags;
    for (const auto& argument : rest) givenFlags.insert(flagOf(argument));

    std::ifstream in(file);
    if (!in) {
        out.error = "cannot read the configuration file " + file;
        return out;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = file + ":" + std::to_string(number) + ": ";
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            out.error = where + "expected key = value";
            return out;
        }
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (!validKey(key) || key == "help" || key == "config") {
            out.error = where + "\"" + key + "\" is not a setting (see --help)";
            return out;
        }
        const std::string flag = "--" + key;
        std::vector<std::string> setting;
        if (isSwitch(flag)) {
            if (value != "true" && value != "false") {
                out.error = where + key + " takes true or false";
                return out;
            }
            if (value == "true") setting.push_back(flag);
        } else {
            setting.push_back(flag + "=" + value);
        }
        if (const ParsedArguments parsed = parsedAlone(setting); !parsed.error.empty()) {
            out.error = where + parsed.error;
            return out;
        }
        if (!givenFlags.count(flag))
            out.arguments.insert(out.arguments.end(), setting.begin(), setting.end());
    }
    if (in.bad()) {
        out.error = "cannot read the configuration file " + file;
        return out;
    }
    out.arguments.insert(out.arguments.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace ov::server
