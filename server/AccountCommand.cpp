#include "AccountCommand.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "EngineerAccounts.h"

namespace ov::server {
namespace {

constexpr char kUsage[] =
    "Usage: orvela-server account add NAME --accounts FILE\n"
    "       orvela-server account password NAME --accounts FILE\n"
    "       orvela-server account remove NAME --accounts FILE\n"
    "       orvela-server account list --accounts FILE\n"
    "The password is asked on the terminal, or read from standard input.\n"
    "--cost N sets scrypt's N to 2^N (10 to 20, default 15).\n";

// One line of standard input; on a terminal with echo off and a prompt.
std::optional<std::string> readSecretLine(const char* prompt) {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::cerr << prompt << std::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!read) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> askPassword() {
    auto first = readSecretLine("Password: ");
    if (!first) return std::nullopt;
    if (isatty(STDIN_FILENO) == 1) {
        auto again = readSecretLine("The same password again: ");
        if (!again || *again != *first) {
            std::cerr << "orvela-server: the two passwords differ\n";
            return std::nullopt;
        }
    }
    return first;
}

}  // namespace

int runAccountCommand(int argc, const char* const* argv) {
    std::vector<std::string> positional;
    std::string file;
    int cost = EngineerAccounts::kDefaultCostLog2;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--accounts" || arg == "--cost") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--accounts") {
                file = value;
            } else {
                try {
                    cost = std::stoi(value);
                } catch (const std::exception&) {
                    cost = 0;
                }
                if (cost < 10 || cost > 20) {
                    std::cerr << "orvela-server: --cost needs a number from 10 to 20\n";
                    return 2;
                }
            }
        } else if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg.rfind("--", 0) == 0) {
            std::cerr << "orvela-server: unknown option " << arg << "\n" << kUsage;
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    const std::string action = positional.empty() ? "" : positional[0];
    const bool named = action == "add" || action == "password" || action == "remove";
    if (file.empty() ||
        !(named ? positional.size() == 2 : action == "list" && positional.size() == 1)) {
        std::cerr << kUsage;
        return 2;
    }

    EngineerAccounts accounts(file);
    std::string problem;
    if (action == "list") {
        if (problem = accounts.load(); problem.empty())
            for (const auto& name : accounts.names()) std::cout << name << "\n";
    } else if (action == "remove") {
        problem = accounts.remove(positional[1]);
    } else {
        auto password = askPassword();
        if (!password) return 1;
        problem = action == "add" ? accounts.add(positional[1], *password, cost)
                                  : accounts.setPassword(positional[1], *password, cost);
        std::fill(password->begin(), password->end(), '\0');
    }
    if (!problem.empty()) {
        std::cerr << "orvela-server: " << problem << "\n";
        return 1;
    }
    return 0;
}

}  // namespace ov::server
