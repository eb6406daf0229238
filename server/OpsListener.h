#pragma once

#include <functional>
#include <memory>
#include <string>

#include "HttpEngine.h"

namespace ov::server {

// Plain HTTP for operators' tools on a listener of its own (loopback by
// default): Prometheus' scrape and a load balancer's health check. GET
// only, one request per connection, a few connections at once, a small
// header within a short deadline. No TLS: what it serves holds no secret.
// Thread: start() and stop() on one thread; the handler runs on the
// listener's own thread.
class OpsListener {
  public:
    // Answers a GET of path (without the query).
    using Handler = std::function<HttpResponse(const std::string& path)>;

    explicit OpsListener(Handler handler);
    ~OpsListener();  // stops
    OpsListener(const OpsListener&) = delete;
    OpsListener& operator=(const OpsListener&) = delete;

    // Listens on address:port (0 picks a free port) and serves on a thread of
    // its own. Answers the port, or -1.
    int start(const std::string& address, int port);
    void stop();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::server
