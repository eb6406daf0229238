#include "ScriptedTlsServer.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "TestPki.h"

namespace ov::test {
namespace {

std::shared_ptr<SSL_CTX> contextFor(const TestPki& pki) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context ||
        SSL_CTX_use_certificate_chain_file(context.get(), pki.certFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), pki.keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted server: TLS setup failed");
    return context;
}

// Closes with a reset (RST) rather than an orderly end.
void resetAndClose(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

void readUntilClosed(int fd) {
    char scratch[4096];
    while (read(fd, scratch, sizeof scratch) > 0) {
    }
}

bool writeAll(SSL* ssl, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        std::size_t now = 0;
        if (SSL_write_ex(ssl, bytes.data() + written, bytes.size() - written, &now) != 1)
            return false;
        written += now;
    }
    return true;
}

std::size_t contentLength(const std::string& head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
            return std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    return 0;
}

}  // namespace

ScriptedTlsServer::Reply ScriptedTlsServer::Reply::json(std::string body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ScriptedTlsServer::Reply ScriptedTlsServer::Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.location = std::move(location);
    return reply;
}

ScriptedTlsServer::Reply ScriptedTlsServer::Reply::fault(Misstep misstep) {
    Reply reply = json(R"({"ok":true})");
    reply.misstep = misstep;
    return reply;
}

ScriptedTlsServer::Reply ScriptedTlsServer::Reply::ofSize(std::size_t bytes) {
    const std::string frame = R"({"ok":true,"pad":""})";
    return json(R"({"ok":true,"pad":")" + std::string(bytes - frame.size(), 'x') + "\"}");
}

ScriptedTlsServer::Reply ScriptedTlsServer::Reply::dribbled(std::string body,
                                                            std::chrono::milliseconds gap) {
    Reply reply = json(std::move(body));
    reply.misstep = Misstep::dribble;
    reply.gap = gap;
    return reply;
}

ScriptedTlsServer::ScriptedTlsServer(const TestPki& pki) : context_(contextFor(pki)) {
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-write is part of the script
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("scripted server: listen failed");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        closeOpenConnections();
    }
    changed_.notify_all();
    shutdown(listener_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    close(listener_);
    {
        std::lock_guard guard(lock_);
        workers = std::move(workers_);
    }
    for (auto& worker : workers) worker.join();
}

std::string ScriptedTlsServer::baseUrl() const {
    return "https://localhost:" + std::to_string(port_);
}

void ScriptedTlsServer::reply(const std::string& path, Reply reply) {
    std::lock_guard guard(lock_);
    standing_[path] = std::move(reply);
}

void ScriptedTlsServer::replyNext(const std::string& path, Reply reply, int times) {
    std::lock_guard guard(lock_);
    for (int i = 0; i < times; ++i) next_[path].push_back(reply);
}

void ScriptedTlsServer::setConnections(Connections mode) {
    std::lock_guard guard(lock_);
    mode_ = mode;
    closeOpenConnections();
    // Once nothing listens the kernel refuses connections itself.
    if (mode == Connections::refused) shutdown(listener_, SHUT_RDWR);
}

void ScriptedTlsServer::presentCertificate(const TestPki& pki) {
    auto context = contextFor(pki);
    std::lock_guard guard(lock_);
    context_ = std::move(context);
    closeOpenConnections();
}

std::size_t ScriptedTlsServer::requestsTo(const std::string& path) const {
    std::lock_guard guard(lock_);
    auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

bool ScriptedTlsServer::waitForRequests(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        auto found = counts_.find(path);
        return found != counts_.end() && found->second >= count;
    });
}

void ScriptedTlsServer::closeOpenConnections() {
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
}

void ScriptedTlsServer::forget(int fd) {
    std::lock_guard guard(lock_);
    open_.erase(fd);
}

bool ScriptedTlsServer::pauseFor(std::chrono::milliseconds gap) {
    std::unique_lock guard(lock_);
    return !changed_.wait_for(guard, gap, [this] { return stopping_; });
}

void ScriptedTlsServer::acceptLoop() {
    pthread_setname_np(pthread_self(), "scripted-tls");
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down: stopping, or refusing from now on
        }
        std::lock_guard guard(lock_);
        if (stopping_ || mode_ == Connections::refused) {
            close(fd);
            continue;
        }
        if (mode_ == Connections::reset) {
            resetAndClose(fd);
            continue;
        }
        open_.insert(fd);
        workers_.emplace_back([this, fd] {
            pthread_setname_np(pthread_self(), "scripted-tls");
            serve(fd);
        });
    }
}

void ScriptedTlsServer::serve(int fd) {
    std::shared_ptr<SSL_CTX> context;
    bool silent = false;
    {
        std::lock_guard guard(lock_);
        context = context_;
        silent = mode_ == Connections::silent;
    }
    if (silent) {
        readUntilClosed(fd);
        forget(fd);
        close(fd);
        return;
    }
    SSL* ssl = SSL_new(context.get());
    SSL_set_fd(ssl, fd);
    bool keep = SSL_accept(ssl) == 1;
    while (keep) keep = handleRequest(ssl, fd);
    ERR_clear_error();
    SSL_free(ssl);
    forget(fd);
    close(fd);
}

bool ScriptedTlsServer::handleRequest(SSL* ssl, int fd) {
    std::string received;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return false;
        received.append(buffer, got);
    }
    const std::size_t bodyLength = contentLength(received.substr(0, headEnd + 2));
    while (received.size() < headEnd + 4 + bodyLength) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return false;
        received.append(buffer, got);
    }
    // "POST /path?query HTTP/1.1"
    const std::size_t pathStart = received.find(' ') + 1;
    const std::string target =
        received.substr(pathStart, received.find(' ', pathStart) - pathStart);
    const std::string path = target.substr(0, target.find('?'));
    const Reply reply = replyFor(path);

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    head +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
        "\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    head += "\r\n";
    switch (reply.misstep) {
        case Misstep::none:
            return writeAll(ssl, head + reply.body);
        case Misstep::reset: {
            linger abort{1, 0};  // the close that follows resets the connection
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
            return false;
        case Misstep::silent:
            readUntilClosed(fd);
            return false;
        case Misstep::truncated:
            writeAll(ssl, head + reply.body.substr(0, reply.body.size() / 2));
            return false;  // closed without TLS's close_notify: the body is cut
        case Misstep::dribble:
            for (char byte : head + reply.body)
                if (!pauseFor(reply.gap) || !writeAll(ssl, std::string(1, byte))) return false;
            return true;
    }
    return false;
}

ScriptedTlsServer::Reply ScriptedTlsServer::replyFor(const std::string& path) {
    Reply reply = Reply::json(R"({"ok":false,"error":"not scripted"})", 404);
    {
        std::lock_guard guard(lock_);
        ++counts_[path];
        auto queued = next_.find(path);
        if (queued != next_.end() && !queued->second.empty()) {
            reply = std::move(queued->second.front());
            queued->second.pop_front();
        } else if (auto standing = standing_.find(path); standing != standing_.end()) {
            reply = standing->second;
        }
    }
    changed_.notify_all();
    return reply;
}

}  // namespace ov::test
