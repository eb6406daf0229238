#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ov::test {

class TestPki;

// An HTTPS server on 127.0.0.1 built on raw sockets and OpenSSL, so it can
// misbehave below HTTP: refuse or reset connections, accept and never speak,
// answer a byte at a time, cut a body short, or present another certificate.
// Each connection runs on a thread of its own named "scripted-tls" (tests
// that count the agent's threads leave those out); every thread is joined by
// the destructor. Thread: every method may be called from any thread.
class ScriptedTlsServer {
  public:
    // What happens to a connection before any request is read.
    enum class Connections {
        serve,    // TLS and HTTP
        reset,    // accepted, then reset at once
        silent,   // accepted, never a byte back
        refused,  // nothing listens: connecting fails
    };

    // What happens once a request has been read.
    enum class Misstep {
        none,       // the reply, whole; the connection is kept for the next request
        reset,      // the connection is reset instead of an answer
        silent,     // no answer ever; the connection stays open
        truncated,  // the headers promise the whole body, half of it comes, then the connection
                    // closes
        dribble,    // the reply one byte at a time, `gap` apart
    };

    struct Reply {
        int status = 200;
        std::string body;  // sent as application/json
        std::string location;
        Misstep misstep = Misstep::none;
        std::chrono::milliseconds gap{0};

        static Reply json(std::string body, int status = 200);
        static Reply redirect(std::string location, int status = 302);
        static Reply fault(Misstep misstep);
        // A 200 JSON object of exactly `bytes` bytes.
        static Reply ofSize(std::size_t bytes);
        static Reply dribbled(std::string body, std::chrono::milliseconds gap);
    };

    explicit ScriptedTlsServer(const TestPki& pki);
    ~ScriptedTlsServer();
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;  // "https://localhost:<port>"

    // The reply for every request to path (without its query) from now on;
    // unscripted paths answer 404.
    void reply(const std::string& path, Reply reply);
    // Used `times` times, before the standing reply.
    void replyNext(const std::string& path, Reply reply, int times = 1);

    // From now on, and for the connections already open (they are closed).
    void setConnections(Connections mode);
    // The certificate presented on new connections; open ones are closed.
    void presentCertificate(const TestPki& pki);

    // Requests read (whatever followed them) per path.
    std::size_t requestsTo(const std::string& path) const;
    bool waitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void acceptLoop();
    void serve(int fd);
    bool handleRequest(SSL* ssl, int fd);
    Reply replyFor(const std::string& path);
    bool pauseFor(std::chrono::milliseconds gap);  // false once stopping
    void closeOpenConnections();                   // under lock_
    void forget(int fd);

    std::shared_ptr<SSL_CTX> context_;  // guarded by lock_
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Connections mode_ = Connections::serve;
    std::set<int> open_;                // connections being served
    std::vector<std::thread> workers_;  // one per accepted connection
    std::map<std::string, std::deque<Reply>> next_;
    std::map<std::string, Reply> standing_;
    std::map<std::string, std::size_t> counts_;
};

}  // namespace ov::test
