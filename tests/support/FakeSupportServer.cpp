#include "FakeSupportServer.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "TestPki.h"

namespace ov::test {

ScriptedReply ScriptedReply::json(const nlohmann::json& object, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = object.dump();
    return reply;
}

ScriptedReply ScriptedReply::raw(std::string body, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::redirect(std::string location, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.location = std::move(location);
    return reply;
}

ScriptedReply ScriptedReply::silent(std::chrono::milliseconds delay) {
    ScriptedReply reply = json({{"ok", true}});
    reply.delay = delay;
    return reply;
}

ScriptedReply ScriptedReply::after(std::chrono::milliseconds wait) const {
    ScriptedReply copy = *this;
    copy.delay = wait;
    return copy;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeSupportServer::FakeSupportServer(const TestPki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.certFile().c_str(), pki.keyFile().c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("fake server: TLS setup failed");
    server_->set_payload_max_length(64 * 1024 * 1024);
    server_->set_keep_alive_timeout(5);  // longer than any test's pause between requests
    auto handler = [this](const httplib::Request& in, httplib::Response& out) {
        RecordedRequest request;
        request.method = in.method;
        request.path = in.path;
        for (const auto& [key, value] : in.params) {
            request.params[key] = value;
            request.query += (request.query.empty() ? "" : "&") + key + "=" + value;
        }
        for (const auto& header : in.headers) request.headers.push_back(header);
        request.body = in.body;
        request.remotePort = in.remote_port;
        {
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        changed_.notify_all();

        const ScriptedReply reply = answerFor(request);
        if (reply.delay.count() > 0) {
            std::unique_lock guard(lock_);
            changed_.wait_for(guard, reply.delay, [this] { return stopping_; });
        }
        out.status = reply.status;
        if (!reply.location.empty()) out.set_header("Location", reply.location);
        if (!reply.body.empty()) out.set_content(reply.body, reply.contentType.c_str());
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: bind failed");
    listener_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeSupportServer::~FakeSupportServer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    // The server's workers wait out the keep-alive on idle connections before
    // they can be joined; ending those connections lets them go at once.
    shutDownAcceptedConnections(port_);
    listener_.join();
}

void FakeSupportServer::shutDownAcceptedConnections(int port) {
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return;
    while (const dirent* entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(folder)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (local.ss_family != AF_INET) continue;
        // Our side of an accepted connection: bound to the server's port and connected
        // (the listening socket has no peer, a client socket a different local port).
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        shutdown(fd, SHUT_RDWR);
    }
    closedir(folder);
}

std::string FakeSupportServer::baseUrl() const {
    return "https://localhost:" + std::to_string(port_);
}

void FakeSupportServer::reply(const std::string& path, ScriptedReply reply) {
    std::lock_guard guard(lock_);
    standing_[path] = std::move(reply);
}

void FakeSupportServer::replyOnce(const std::string& path, ScriptedReply reply) {
    std::lock_guard guard(lock_);
    once_[path].push_back(std::move(reply));
}

void FakeSupportServer::replyWith(const std::string& path,
                                  std::function<ScriptedReply(const RecordedRequest&)> responder) {
    std::lock_guard guard(lock_);
    responders_[path] = std::move(responder);
}

ScriptedReply FakeSupportServer::answerFor(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> responder;
    {
        std::lock_guard guard(lock_);
        auto queued = once_.find(request.path);
        if (queued != once_.end() && !queued->second.empty()) {
            ScriptedReply reply = std::move(queued->second.front());
            queued->second.pop_front();
            return reply;
        }
        auto found = responders_.find(request.path);
        if (found != responders_.end()) {
            responder = found->second;
        } else {
            auto standing = standing_.find(request.path);
            if (standing != standing_.end()) return standing->second;
            return ScriptedReply::json({{"ok", false}, {"error", "not scripted"}}, 404);
        }
    }
    return responder(request);  // outside the lock: it may call back into the fake
}

std::vector<RecordedRequest> FakeSupportServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<RecordedRequest> FakeSupportServer::requestsTo(const std::string& path) const {
    std::lock_guard guard(lock_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_)
        if (request.path == path) matching.push_back(request);
    return matching;
}

bool FakeSupportServer::waitForRequests(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        std::size_t seen = 0;
        for (const auto& request : requests_)
            if (request.path == path) ++seen;
        return seen >= count;
    });
}

}  // namespace ov::test
