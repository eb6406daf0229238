#pragma once

#include <map>
#include <string>
#include <vector>

#include "HttpEngine.h"

namespace ov::server {

// The page people are sent to for the provider's agent: it offers the
// Debian packages of one folder (the provider's agent package and the orvela
// package it needs) and says how to install them. The files are read once,
// at start, so no request path reaches the file system.
class DownloadPage {
  public:
    // Reads every .deb in the folder; answers why it cannot, or "".
    std::string load(const std::string& folder, const std::string& company);

    bool empty() const { return packages_.empty(); }
    std::vector<std::string> fileNames() const;
    HttpResponse page() const;
    HttpResponse file(const std::string& name) const;  // one of fileNames()

  private:
    std::map<std::string, std::string> packages_;  // file name -> bytes
    std::string page_;
};

}  // namespace ov::server
