#pragma once

namespace ov::server {

// `orvela-server account add|password|remove|list [NAME] --accounts FILE
// [--cost N]`: manages the engineers' accounts file. The password is asked
// twice on the terminal with echo off, or read as one line from standard
// input when that is not a terminal (for scripts). Answers the exit status.
// Thread: the main thread, before any server starts.
int runAccountCommand(int argc, const char* const* argv);

}  // namespace ov::server
