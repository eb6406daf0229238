#pragma once

#include <string>
#include <vector>

namespace ov::test {

// A certificate authority and one server certificate minted at run time, so
// tests speak real TLS with full checks: the client trusts caFile through its
// CA setting. Names that parse as IPv4 addresses become IP entries.
class TestPki {
  public:
    // An expired server certificate ran out yesterday; the CA stays valid.
    enum class Validity { current, expired };

    explicit TestPki(const std::vector<std::string>& serverNames,
                     Validity validity = Validity::current);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& caFile() const { return caFile_; }
    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }
    const std::string& directory() const { return directory_; }

  private:
    std::string directory_;
    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
};

}  // namespace ov::test
