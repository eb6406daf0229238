#pragma once

#include <string>

namespace ov::test {

// Moves this process into a network namespace of its own, with loopback up
// and a veth pair holding 10.231.0.1/24 and a default route through it (the
// browser gathers no candidate without one), so WebRTC traffic of the test
// never leaves the namespace. Call first thing in main(), before any thread
// exists (a namespace belongs to the calling thread). Needs root; answers ""
// on success, else why not. In a program started by one that entered it (so
// already inside), answers "" at once.
std::string enterPrivateNetwork();

// The outcome of the call above, for tests to skip on.
const std::string& privateNetworkProblem();

}  // namespace ov::test
