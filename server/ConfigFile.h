#pragma once

#include <string>
#include <vector>

namespace ov::server {

// The server's settings from a file of "key = value" lines, one per setting
// that --help lists (without its "--"), as the installed service reads them.
// A switch takes "true" or "false"; a repeatable key may appear on several
// lines; a line starting with "#" is a comment. A key given on the command
// line replaces every line of that key in the file, so flags win.
struct ConfigArguments {
    std::vector<std::string> arguments;  // for parseArguments, program name first
    std::string error;                   // names the file and the line when it is about one
};

// Takes "--config FILE" (or "--config=FILE") out of the command line and
// answers the file's settings ahead of the rest of it; without --config,
// the command line unchanged.
ConfigArguments withConfigFile(const std::vector<std::string>& commandLine);

}  // namespace ov::server
