#pragma once

#include <string>
#include <vector>

#include "TestPki.h"
#include "api/HttpTransport.h"

namespace ov::test {

// Points the agent's HTTPS stack at the test CA (and optional connect-to
// entries), as ORVELA_CA_FILE and ORVELA_CONNECT_TO would.
inline void trustTestCa(const TestPki& pki, std::vector<std::string> connectTo = {}) {
    TransportSettings settings;
    settings.caFile = pki.caFile();
    settings.connectTo = std::move(connectTo);
    HttpTransport::shared().setSettings(std::move(settings));
}

}  // namespace ov::test
