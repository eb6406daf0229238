#pragma once

#include <string>

namespace ov::server {

// A provider's own small Debian package of the agent: it depends on the
// maker's "orvela" package and adds the launcher named with the provider's
// tag (Orvela@HOST, a link to orvela), which makes the agent the
// provider's, and a menu entry under the provider's name.
struct AgentPackageRequest {
    std::string providerHost;
    std::string company;
    std::string version;     // the package's version
    std::string maintainer;  // "Name <address>"
    std::string outputDir;
};

struct AgentPackageResult {
    std::string path;   // the .deb written
    std::string error;  // not empty when nothing was written
};

// "orvela-provider-" and the host.
std::string agentPackageName(const std::string& providerHost);

// Checks the request, lays the package out in a folder of its own under the
// output folder and has dpkg-deb build it there.
AgentPackageResult buildAgentPackage(const AgentPackageRequest& request);

// `orvela-server agent-package --provider-host HOST --company NAME ...`
int runAgentPackageCommand(int argc, char** argv);

}  // namespace ov::server
