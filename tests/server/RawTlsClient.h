#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ov::server::test {

// A TLS connection that sends exactly the bytes a test gives it (broken
// requests, pipelined requests, a header a byte at a time), with the
// server's certificate checked against the test CA. Blocking, one thread.
class RawTlsClient {
  public:
    // Connects to 127.0.0.1:port from sourceAddress (any 127.x.y.z works on
    // Linux loopback). handshake() is separate so a test can hold a bare TCP
    // connection too.
    RawTlsClient(int port, const std::string& caFile,
                 const std::string& sourceAddress = "127.0.0.1") {
        std::signal(SIGPIPE,
                    SIG_IGN);  // writing to a connection the server refused must not end the test
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
        setTimeout(std::chrono::seconds(5));
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        SSL_set_fd(ssl_, fd_);
    }

    ~RawTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
    }
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    bool handshake() { return SSL_connect(ssl_) == 1; }

    // Offers TLS 1.2 at most, with only these cipher suites (OpenSSL's names).
    void offerOnly(const char* tls12Suites) {
        SSL_set_max_proto_version(ssl_, TLS1_2_VERSION);
        SSL_set_cipher_list(ssl_, tls12Suites);
    }

    // The certificate the server presented, DER-encoded; "" before the handshake.
    std::string peerCertificate() const {
        X509* certificate = SSL_get1_peer_certificate(ssl_);
        if (!certificate) return "";
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        std::string out =
            length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length))
                       : "";
        OPENSSL_free(der);
        X509_free(certificate);
        return out;
    }

    bool send(const std::string& bytes) {
        return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                    static_cast<int>(bytes.size());
    }

    // Reads until the server closes, the read times out or the text read so
    // far holds `until` that many times. Answers what was read.
    std::string receive(const std::string& until = "", int times = 1) {
        std::string out;
        char chunk[16384];
        for (;;) {
            if (!until.empty() && occurrences(out, until) >= times) return out;
            const int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n <= 0) {
                closed_ = true;
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Whether the server has closed (or reset) the connection: a read
    // answers end of stream within the timeout.
    bool closedByServer() {
        char byte;
        const int n = SSL_read(ssl_, &byte, 1);
        return n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
    }
    bool closed() const { return closed_; }

    void setTimeout(std::chrono::milliseconds timeout) {
        timeval value{};
        value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

    static int occurrences(const std::string& text, const std::string& part) {
        int count = 0;
        for (auto at = text.find(part); at != std::string::npos;
             at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

  private:
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool closed_ = false;
};

}  // namespace ov::server::test
