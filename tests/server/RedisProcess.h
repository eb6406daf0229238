#pragma once

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ChildProcess.h"

namespace ov::server::test {

// A redis-server of the test's own on a free loopback port, nothing saved to
// disk; stopped (and started again on the same port) by the test.
class RedisProcess {
  public:
    explicit RedisProcess(std::string directory)
        : directory_(std::move(directory)), port_(freePort()) {
        std::filesystem::create_directories(directory_);
        start();
    }

    void start() {
        process_ = std::make_unique<ov::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port",
                                     std::to_string(port_), "--save", "", "--appendonly", "no",
                                     "--dir", directory_},
            std::vector<std::string>{}, directory_ + "/redis.log");
        for (int i = 0; i < 200; ++i) {
            if (ping()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("redis-server did not start: " +
                                 ov::test::readFileText(directory_ + "/redis.log"));
    }

    void stop() { process_.reset(); }

    // Runs one command on a fresh connection; its reply's integer, or -1.
    long long integer(const std::vector<std::string>& words) const {
        redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeval{1, 0});
        long long out = -1;
        if (context && !context->err) {
            std::vector<const char*> argv;
            std::vector<std::size_t> lengths;
            for (const auto& word : words) {
                argv.push_back(word.c_str());
                lengths.push_back(word.size());
            }
            auto* reply = static_cast<redisReply*>(redisCommandArgv(
                context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
            if (reply && reply->type == REDIS_REPLY_INTEGER) out = reply->integer;
            if (reply) freeReplyObject(reply);
        }
        if (context) redisFree(context);
        return out;
    }

    bool ping() const { return integer({"DBSIZE"}) >= 0; }
    int port() const { return port_; }
    const std::string& directory() const { return directory_; }

  private:
    static int freePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(fd);
            throw std::runtime_error("no free port");
        }
        close(fd);
        return ntohs(address.sin_port);
    }

    std::string directory_;
    int port_;
    std::unique_ptr<ov::test::ChildProcess> process_;
};

}  // namespace ov::server::test
