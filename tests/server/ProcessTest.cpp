// The server binary as a process of the test's own: what its signals do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ChildProcess.h"
#include "EngineerAccounts.h"
#include "RawTlsClient.h"
#include "RedisProcess.h"
#include "TestPki.h"

namespace ov::server::test {
namespace {

using namespace std::chrono_literals;

// orvela-server started by the test on a free loopback port, its standard
// error in a file; ended with SIGTERM at the latest when this goes.
class ServerProcess {
  public:
    ServerProcess(const std::vector<std::string>& arguments, const std::string& errorFile) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> argv = {const_cast<char*>(ORVELA_TEST_SERVER_BINARY)};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        // Tests run side by side: each server's metrics on a free port of its own.
        std::string metrics[] = {"--metrics-listen", "127.0.0.1:0"};
        for (auto& argument : metrics) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out[1], STDOUT_FILENO);
            if (error >= 0) dup2(error, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        // "orvela-server listening on https://127.0.0.1:PORT/ ..."
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto colon = line.find(':', line.find("https://") + 8);
        port_ = colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
        if (port_ <= 0) throw std::runtime_error("the server did not start: " + line);
    }
    ~ServerProcess() {
        if (running()) signal(SIGTERM);
        if (pid_ > 0 && !exited_) waitpid(pid_, &status_, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    void signal(int number) const { ::kill(pid_, number); }
    bool running() {
        if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
    // Waits for the end; answers the exit status, or -signal when a signal ended it.
    int wait() {
        if (!exited_ && waitpid(pid_, &status_, 0) == pid_) exited_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
    }

  private:
    pid_t pid_ = -1;
    int port_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ServerProcessTest, HangUpReadsARenewedCertificateAndKeepsConnectionsAndSessions) {
    ov::test::TestPki first({"localhost", "127.0.0.1"});
    ov::test::TestPki renewed({"localhost", "127.0.0.1"});
    const std::string dir = first.directory();
    const std::string cert = dir + "/live.pem", key = dir + "/live.key",
                      cas = dir + "/both-cas.pem";
    std::filesystem::copy_file(first.certFile(), cert);
    std::filesystem::copy_file(first.keyFile(), key);
    std::ofstream(cas) << readAll(first.caFile()) << readAll(renewed.caFile());
    EngineerAccounts accounts(dir + "/engineers");
    ASSERT_EQ(accounts.add("Sam", "correct horse battery staple", 10), "");

    ServerProcess server({"--accounts", dir + "/engineers", "--cert", cert, "--key", key,
                          "--listen", "127.0.0.1", "--port", "0", "--provider-host",
                          "support.fernwick.test", "--console-dir", ORVELA_TEST_CONSOLE_DIR},
                         dir + "/server.log");
    RawTlsClient kept(server.port(), cas);
    ASSERT_TRUE(kept.handshake());
    const std::string before = kept.peerCertificate();
    ASSERT_TRUE(
        kept.send("POST /ktrmm/ov/register HTTP/1.1\r\nHost: "
                  "support.fernwick.test\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n{}"));
    const std::string registered = kept.receive("\"code\":");
    const auto secretAt = registered.find("\"secret\":\"");
    ASSERT_NE(secretAt, std::string::npos) << registered;
    const std::string secret =
        registered.substr(secretAt + 10, registered.find('"', secretAt + 10) - secretAt - 10);

    std::filesystem::copy_file(renewed.certFile(), cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(renewed.keyFile(), key,
                               std::filesystem::copy_options::overwrite_existing);
    server.signal(SIGHUP);
    std::string after = before;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         after == before && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        RawTlsClient fresh(server.port(), cas);
        if (!fresh.handshake()) break;
        after = fresh.peerCertificate();
    }
    ASSERT_TRUE(server.running()) << "SIGHUP ended the server: " << readAll(dir + "/server.log");
    EXPECT_NE(after, before) << "new connections still get the old certificate";

    // The connection made before, and the session registered on it, go on.
    ASSERT_TRUE(
        kept.send("POST /ktrmm/ov/poll HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: "
                  "application/json\r\n"
                  "Authorization: Bearer " +
                  secret + "\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_NE(kept.receive("\"state\":").find("\"state\":\"waiting\""), std::string::npos);
    EXPECT_NE(readAll(dir + "/server.log").find("reloaded the certificate"), std::string::npos);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next message, or "" after 10 s.
    std::string next() const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) return "";
        char text[256];
        const ssize_t size = ::recv(fd_, text, sizeof(text), 0);
        return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServerProcessTest, TellsSystemdWhenItIsReadyReloadsAndStops) {
    ov::test::TestPki pki({"localhost", "127.0.0.1"});
    const std::string dir = pki.directory();
    EngineerAccounts accounts(dir + "/engineers");
    ASSERT_EQ(accounts.add("Sam", "correct horse battery staple", 10), "");
    // The settings come from a file, as the installed service has them.
    const std::string config = dir + "/orvela-server.conf";
    std::ofstream(config) << "# as installed\naccounts = " << dir
                          << "/engineers\ncert = " << pki.certFile() << "\nkey = " << pki.keyFile()
                          << "\nprovider-host = support.fernwick.test\nport = 1\nconsole-dir = "
                          << ORVELA_TEST_CONSOLE_DIR << "\n";
    NotifySocket systemd(dir + "/notify");
    ::setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    ServerProcess server({"--config", config, "--port", "0"}, dir + "/server.log");
    ::unsetenv("NOTIFY_SOCKET");

    EXPECT_EQ(systemd.next(), "READY=1") << readAll(dir + "/server.log");
    server.signal(SIGHUP);
    EXPECT_EQ(systemd.next(), "RELOADING=1");
    EXPECT_EQ(systemd.next(), "READY=1");
    server.signal(SIGTERM);
    EXPECT_EQ(systemd.next(), "STOPPING=1");
    EXPECT_EQ(server.wait(), 0);
}

TEST(ServerProcessTest, ABadSettingsLineStopsTheStart) {
    ov::test::TestPki pki({"localhost"});
    const std::string config = pki.directory() + "/orvela-server.conf";
    std::ofstream(config) << "port = 8443\n\nthreads = many\n";
    const std::string log = pki.directory() + "/server.log";
    ov::test::ChildProcess server({ORVELA_TEST_SERVER_BINARY, "--config", config}, {}, log);
    const auto status = server.waitExit(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << readAll(log);
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(readAll(log),
              "orvela-server: " + config + ":3: --threads needs a number from 1 to 64\n");
}

// A free loopback port, as the kernel hands one out.
int freeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

// Two nodes on one Redis behind haproxy (health check on /readyz), agents
// registering and polling through haproxy all along: SIGTERM to one node
// drains it, and not one request fails.
TEST(ServerProcessTest, DrainingANodeBehindHaproxyLosesNoRequest) {
    ov::test::TestPki pki({"localhost", "127.0.0.1"});
    const std::string dir = pki.directory();
    EngineerAccounts accounts(dir + "/engineers");
    ASSERT_EQ(accounts.add("Sam", "correct horse battery staple", 10), "");
    RedisProcess redis(dir + "/redis");
    auto startNode = [&](const char* name) {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"--accounts",
                                     dir + "/engineers",
                                     "--cert",
                                     pki.certFile(),
                                     "--key",
                                     pki.keyFile(),
                                     "--listen",
                                     "127.0.0.1",
                                     "--port",
                                     "0",
                                     "--provider-host",
                                     "support.fernwick.test",
                                     "--console-dir",
                                     ORVELA_TEST_CONSOLE_DIR,
                                     "--store",
                                     "redis://127.0.0.1:" + std::to_string(redis.port()),
                                     "--register-limit",
                                     "100000",
                                     "--register-net-limit",
                                     "100000",
                                     "--max-connections-per-address",
                                     "1000",
                                     "--drain-seconds",
                                     "8"},
            dir + "/" + name + ".log");
    };
    auto node1 = startNode("node1");
    auto node2 = startNode("node2");

    const int port = freeLoopbackPort();
    std::ofstream(dir + "/haproxy.pem") << readAll(pki.certFile()) << readAll(pki.keyFile());
    std::string servers;
    for (auto* node : {node1.get(), node2.get()})
        servers += "  server node" + std::to_string(node == node1.get() ? 1 : 2) +
                   " 127.0.0.1:" + std::to_string(node->port()) + " ssl verify required ca-file " +
                   pki.caFile() + " verifyhost localhost check inter 200ms fall 1 rise 2\n";
    std::ofstream(dir + "/haproxy.cfg") << "global\n  maxconn 1000\n"
                                           "defaults\n  mode http\n  timeout connect 2s\n"
                                           "  timeout client 30s\n  timeout server 30s\n"
                                           "  retries 3\n  option redispatch 1\n"
                                           "frontend orvela\n  bind 127.0.0.1:"
                                        << port << " ssl crt " << dir
                                        << "/haproxy.pem\n  default_backend nodes\n"
                                           "backend nodes\n  balance roundrobin\n"
                                           "  option httpchk GET /readyz\n"
                                        << servers;
    ov::test::ChildProcess haproxy({"/usr/sbin/haproxy", "-db", "-f", dir + "/haproxy.cfg"}, {},
                                   dir + "/haproxy.log");
    auto client = [&] {
        auto c = std::make_unique<httplib::SSLClient>("localhost", port);
        c->set_ca_cert_path(pki.caFile().c_str());
        c->enable_server_certificate_verification(true);
        c->set_keep_alive(true);
        c->set_read_timeout(10, 0);
        return c;
    };
    // Both nodes up in haproxy's eyes: every request of a burst answered.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(100ms);
        auto probe = client()->Get("/readyz");
        up = probe && probe->status == 200;
    }
    ASSERT_TRUE(up) << readAll(dir + "/haproxy.log");
    std::this_thread::sleep_for(600ms);  // haproxy's "rise 2" on both

    std::atomic<bool> running{true};
    std::atomic<int> answered{0}, failed{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<std::thread> agents;
    for (int t = 0; t < 6; ++t)
        agents.emplace_back([&] {
            auto c = client();
            std::string secret;
            for (int i = 0; running; ++i) {
                httplib::Headers headers;
                if (!secret.empty()) headers.emplace("Authorization", "Bearer " + secret);
                const bool registering = secret.empty() || i % 10 == 0;
                auto result = c->Post(registering ? "/ktrmm/ov/register" : "/ktrmm/ov/poll",
                                      headers, "{}", "application/json");
                if (result && result->status == 200) {
                    ++answered;
                    if (registering)
                        secret = nlohmann::json::parse(result->body).value("secret", std::string());
                } else {
                    ++failed;
                    std::lock_guard guard(failuresLock);
                    failures.push_back(result ? std::to_string(result->status) + " " + result->body
                                              : "transport: " + httplib::to_string(result.error()));
                }
            }
        });
    std::this_thread::sleep_for(1s);
    const int beforeDrain = answered;
    node1->signal(SIGTERM);
    const auto drainStart = std::chrono::steady_clock::now();
    const int exitStatus = node1->wait();
    const auto drained = std::chrono::steady_clock::now() - drainStart;
    std::this_thread::sleep_for(1s);  // node2 alone
    running = false;
    for (auto& agent : agents) agent.join();

    EXPECT_EQ(exitStatus, 0) << readAll(dir + "/node1.log");
    EXPECT_LT(drained, 8s) << "the drain is bounded";
    EXPECT_GT(beforeDrain, 20) << "the load reached the nodes";
    EXPECT_GT(answered - beforeDrain, 20) << "node2 went on serving";
    EXPECT_EQ(failed.load(), 0) << (failures.empty() ? "" : failures.front()) << "\n"
                                << readAll(dir + "/haproxy.log");
    EXPECT_NE(readAll(dir + "/node1.log").find("draining"), std::string::npos);
}

}  // namespace
}  // namespace ov::server::test
