// The only translation unit that includes Boost.Beast and Asio: they are slow
// to compile, so everything else speaks the plain types of HttpEngine.h.
#include "HttpEngine.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Listening.h"

namespace ov::server {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query's parameters in order, names and values decoded.
std::optional<std::string> findParam(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        if (percentDecoded(pair.substr(0, equals)) == name)
            return equals == std::string_view::npos ? std::string()
                                                    : percentDecoded(pair.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// One Host, and a body framed one way only: a proxy in front may read two
// Host headers or an odd Transfer-Encoding list differently from us, and
// the difference lets a request hide inside another.
template <class Fields>
bool unambiguousFraming(const Fields& message) {
    if (message.count(http::field::host) > 1) return false;
    const auto codings = message.count(http::field::transfer_encoding);
    if (codings == 0) return true;
    const auto value = message[http::field::transfer_encoding];
    return codings == 1 && message.count(http::field::content_length) == 0 && value.size() == 7 &&
           strncasecmp(value.data(), "chunked", 7) == 0;
}

// A malformed request, as opposed to a client that went away or ran out of time.
bool isParseError(const ErrorCode& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// TLS straight over the socket: OpenSSL reads and writes the descriptor
// itself and Asio only waits for readiness. Asio's own TLS stream keeps two
// 17 KB buffers and a BIO pair per connection, about 70 KB that thousands of
// kept-alive agents would pin; with SSL_MODE_RELEASE_BUFFERS an idle
// connection here holds little more than OpenSSL's session state.
// Beast's ssl_stream would carry our deadlines (they are timers beside the
// stream) but not the hand-over below: its socket and engine are bound to the
// executor it was made on, and it offers no way to release both to the
// serving threads after the handshake ran on the handshake thread, so the
// handshake thread would have to serve every request too.
// Thread: used only on its connection's strand.
class TlsStream {
  public:
    using executor_type = tcp::socket::executor_type;

    TlsStream(tcp::socket socket, SSL_CTX* context)
        : socket_(std::move(socket)), ssl_(SSL_new(context)) {
        ErrorCode ignored;
        socket_.non_blocking(true, ignored);
        if (ssl_) SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    }
    // Takes over other's connection and TLS state, served from now on by
    // executor's threads. other must have no operation pending.
    TlsStream(TlsStream&& other, const executor_type& executor)
        : socket_(executor), ssl_(std::exchange(other.ssl_, nullptr)) {
        ErrorCode ec;
        const auto protocol = other.socket_.local_endpoint(ec).protocol();
        if (!ec) {
            const auto descriptor = other.socket_.release(ec);
            if (!ec) socket_.assign(protocol, descriptor, ec);
        }
        if (ec) {
            SSL_free(std::exchange(ssl_, nullptr));  // Step answers bad_descriptor from then on
            return;
        }
        socket_.non_blocking(true, ec);
    }
    ~TlsStream() { SSL_free(ssl_); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }

    // Waits for the client's first bytes before OpenSSL sees the connection:
    // OpenSSL sets up its handshake buffers (tens of KB) on the first call,
    // and a client that connects and says nothing should not cost that.
    template <class Token>
    auto async_handshake(Token&& token) {
        auto handshake = step([](TlsStream& s, std::size_t&) { return SSL_accept(s.ssl_); });
        handshake.waitFirst = true;
        return net::async_compose<Token, void(ErrorCode)>(std::move(handshake), token, socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        net::mutable_buffer first;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it)
            if (net::mutable_buffer b(*it); b.size() > 0) {
                first = b;
                break;
            }
        return net::async_compose<Token, void(ErrorCode, std::size_t)>(
            step([first](TlsStream& s, std::size_t& done) {
                if (first.size() == 0) return 1;
                return SSL_read_ex(s.ssl_, first.data(), first.size(), &done) == 1 ? 1 : 0;
            }),
            token, socket_);
    }

    // Small pieces (a header, then its body) go out as one TLS record.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto pending = std::make_shared<std::string>();
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            net::const_buffer b(*it);
            const std::size_t room = kCoalesce - pending->size();
            pending->append(static_cast<const char*>(b.data()), std::min(b.size(), room));
            if (b.size() >= room) break;
        }
        return net::async_compose<Token, void(ErrorCode, std::size_t)>(
            step([pending](TlsStream& s, std::size_t& done) {
                if (pending->empty()) return 1;
                return SSL_write_ex(s.ssl_, pending->data(), pending->size(), &done) == 1 ? 1 : 0;
            }),
            token, socket_);
    }

    // Sends close_notify if the socket takes it at once, then ends our side.
    void shutdown() {
        if (ssl_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() {
        ErrorCode ignored;
        socket_.close(ignored);
    }

  private:
    static constexpr std::size_t kCoalesce = 16 * 1024;

    // One OpenSSL call, retried each time the socket is ready as OpenSSL
    // asks. A result ready at once is still delivered through the executor,
    // never inside the initiating call.
    template <class Attempt>
    struct Step {
        TlsStream& stream;
        Attempt attempt;
        std::size_t done = 0;
        bool waited = false;
        bool waitFirst = false;  // wait until the socket is readable before the first attempt
        std::optional<ErrorCode> result;

        template <class Self>
        void operator()(Self& self, ErrorCode waitError = {}) {
            if (result) return finish(self, *result);
            if (waitError) return finish(self, waitError);
            if (waitFirst && !waited) {
                waited = true;
                return stream.socket_.async_wait(tcp::socket::wait_read, std::move(self));
            }
            if (!stream.ssl_ || !stream.socket_.is_open())
                return deliver(self, net::error::bad_descriptor);
            ERR_clear_error();
            const int outcome = attempt(stream, done);
            if (outcome == 1) return deliver(self, ErrorCode());
            switch (SSL_get_error(stream.ssl_, outcome)) {
                case SSL_ERROR_WANT_READ:
                    waited = true;
                    return stream.socket_.async_wait(tcp::socket::wait_read, std::move(self));
                case SSL_ERROR_WANT_WRITE:
                    waited = true;
                    return stream.socket_.async_wait(tcp::socket::wait_write, std::move(self));
                case SSL_ERROR_ZERO_RETURN:
                    return deliver(self, net::error::eof);
                case SSL_ERROR_SYSCALL:
                    return deliver(self, errno != 0
                                             ? ErrorCode(errno, boost::system::system_category())
                                             : ErrorCode(net::error::eof));
                default:
                    return deliver(self, net::ssl::error::stream_truncated);
            }
        }

        template <class Self>
        void deliver(Self& self, ErrorCode ec) {
            if (waited) return finish(self, ec);
            result = ec;
            net::post(stream.socket_.get_executor(), std::move(self));
        }

        template <class Self>
        void finish(Self& self, ErrorCode ec) {
            if constexpr (requires { self.complete(ec, done); }) {
                self.complete(ec, ec ? 0 : done);
            } else {
                self.complete(ec);
            }
        }
    };

    template <class Attempt>
    Step<Attempt> step(Attempt attempt) {
        return Step<Attempt>{*this, std::move(attempt), 0, false, false, std::nullopt};
    }

    tcp::socket socket_;
    SSL* ssl_;
};

std::string addressText(const tcp::endpoint& endpoint) {
    net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    return "";
}

bool HttpRequest::hasParam(std::string_view name) const {
    return findParam(query, name).has_value();
}

std::string HttpRequest::param(std::string_view name) const {
    return findParam(query, name).value_or("");
}

class HttpEngine::Impl {
  public:
    Impl(const HttpLimits& limits, Hooks hooks) : limits(limits), hooks(std::move(hooks)) {}

    // Counts a new connection from address unless that address or the whole
    // server is at its cap.
    bool admit(const std::string& address) {
        std::lock_guard guard(countLock);
        int& fromAddress = perAddress[address];
        if (total >= limits.maxConnections || fromAddress >= limits.maxConnectionsPerAddress) {
            if (fromAddress == 0) perAddress.erase(address);
            return false;
        }
        ++fromAddress;
        ++total;
        return true;
    }

    // Sets aside bytes of the body budget, unless that would pass it.
    bool reserveBody(std::size_t bytes) {
        std::size_t inFlight = bodyBytes.load();
        do {
            if (bytes > limits.bodyBudgetBytes || inFlight > limits.bodyBudgetBytes - bytes)
                return false;
        } while (!bodyBytes.compare_exchange_weak(inFlight, inFlight + bytes));
        return true;
    }
    void releaseBody(std::size_t bytes) { bodyBytes -= bytes; }

    void release(const std::string& address) {
        std::lock_guard guard(countLock);
        --total;
        if (auto found = perAddress.find(address);
            found != perAddress.end() && --found->second <= 0)
            perAddress.erase(found);
    }

    void accept();

    const HttpLimits& limits;
    Hooks hooks;
    std::shared_ptr<ssl::context>
        tls;  // set by load(); replaced on the handshake thread by reload()
    std::mutex countLock;
    std::unordered_map<std::string, int> perAddress;  // guarded by countLock
    int total = 0;                                    // guarded by countLock
    std::atomic<std::size_t> bodyBytes{0};  // of the body budget, set aside by connections
    std::atomic<bool> draining{false};      // answers close their connections
    std::atomic<int> requestsInFlight{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> handshakesDone{0};
    std::atomic<std::uint64_t> handshakesFailed{0};
    // Last: destroying them destroys the pending handlers, and with them the
    // connections and handshakes, which still use the members above.
    net::io_context ioc;         // the serving threads
    net::io_context handshakes;  // accepting and TLS handshakes, on a thread of their own
    tcp::acceptor acceptor{handshakes};
    net::steady_timer acceptPause{handshakes};
};

namespace {

// A connection's place in the engine's caps, from accept to close.
class Admission {
  public:
    Admission(HttpEngine::Impl& engine, std::string address)
        : engine_(&engine), address_(std::move(address)) {}
    Admission(Admission&& other) noexcept
        : engine_(std::exchange(other.engine_, nullptr)), address_(std::move(other.address_)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (engine_) engine_->release(address_);
    }
    const std::string& address() const { return address_; }

  private:
    HttpEngine::Impl* engine_;
    std::string address_;
};

// A new connection's TLS handshake. It runs on the engine's handshake
// thread: a burst of new clients costs key exchanges' worth of CPU each,
// and on the serving threads that queued ahead of every request on the
// connections already open.
// Thread: the handshake thread only.
class Handshake : public std::enable_shared_from_this<Handshake> {
  public:
    Handshake(HttpEngine::Impl& engine, tcp::socket socket, Admission admission)
        : engine_(engine),
          stream_(std::move(socket), engine.tls->native_handle()),
          deadline_(stream_.get_executor()),
          admission_(std::move(admission)) {}

    void start() {
        deadline_.expires_after(engine_.limits.handshakeTimeout);
        deadline_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->stream_.close();
        });
        stream_.async_handshake([self = shared_from_this()](const ErrorCode& ec) {
            self->deadline_.cancel();
            ++(ec ? self->engine_.handshakesFailed : self->engine_.handshakesDone);
            if (!ec) self->handOver();
        });
    }

  private:
    void handOver();

    HttpEngine::Impl& engine_;
    TlsStream stream_;
    net::steady_timer deadline_;
    Admission admission_;
};

// One client connection after its handshake: request after request until
// the client closes, a deadline passes or a limit is broken.
// Thread: runs on its own strand of the serving threads; the responder posts back onto it.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(HttpEngine::Impl& engine, TlsStream&& stream, net::any_io_executor strand,
               Admission admission)
        : engine_(engine),
          limits_(engine.limits),
          stream_(std::move(stream), strand),
          deadline_(strand),
          admission_(std::move(admission)),
          buffer_(limits_.maxHeaderBytes + 16 * 1024) {}
    ~Connection() {
        releaseBody();
        if (dispatched_) --engine_.requestsInFlight;
    }

    // Called on the handshake thread: everything from here on runs on the connection's strand.
    void start() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
    }

  private:
    // Whatever the connection is waiting for must happen within limit, or the connection closes.
    void expireAfter(std::chrono::milliseconds limit) {
        deadline_.expires_after(limit);
        deadline_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->stream_.close();
        });
    }

    // Kept-alive and quiet: wait with the idle deadline for the next
    // request's first bytes; the header deadline starts once they arrive.
    void awaitRequest() {
        if (buffer_.size() > 0) return readHeader();
        if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();  // idle connections hold little
        expireAfter(limits_.idleTimeout);
        stream_.async_read_some(buffer_.prepare(2048),
                                [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                                    if (ec) return;
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    void readHeader() {
        request_ = HttpRequest{};
        request_.remoteAddress = admission_.address();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
        parser_->body_limit(limits_.maxBodyBytes);
        expireAfter(limits_.headerTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(const ErrorCode& ec) {
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (ec) {
            if (isParseError(ec)) refuse(400);
            return;  // gone, or out of time: nothing to answer
        }
        const auto& message = parser_->get();
        request_.method = std::string(message.method_string());
        const std::string_view target = message.target();
        const auto question = target.find('?');
        request_.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos)
            request_.query = std::string(target.substr(question + 1));
        if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
            limits_.maxHeaderCount)
            return refuse(431);
        for (const auto& field : message)
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        if (!unambiguousFraming(message)) return refuse(400);
        if (parser_->is_done()) return dispatch();
        if (!allowBody()) return;

        const auto expect = message[http::field::expect];
        if (expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
            auto proceed =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            expireAfter(limits_.writeTimeout);
            return http::async_write(
                stream_, *proceed,
                [self = shared_from_this(), proceed](const ErrorCode& ec, std::size_t) {
                    if (!ec) self->readBody();
                });
        }
        readBody();
    }

    // Whether the body may be read: within what the request's route and
    // authority allow, and with room for it in the engine's budget. Refuses
    // the request when not.
    bool allowBody() {
        std::size_t allowed = limits_.maxBodyBytes;
        if (engine_.hooks.bodyRule) {
            BodyRule rule = engine_.hooks.bodyRule(request_);
            if (rule.refusal) {
                refuseWith(std::move(*rule.refusal));
                return false;
            }
            allowed = std::min(allowed, rule.maxBytes);
        }
        const auto declared = parser_->content_length();
        if (declared && *declared > allowed) {
            refuse(413);
            return false;
        }
        // A declared length is allocated whole as the body starts; a chunked body may grow to the
        // limit.
        const std::size_t needed = declared ? static_cast<std::size_t>(*declared) : allowed;
        if (!engine_.reserveBody(needed)) {
            refuse(503);
            return false;
        }
        reservedBody_ = needed;
        parser_->body_limit(allowed);
        return true;
    }

    void releaseBody() { engine_.releaseBody(std::exchange(reservedBody_, 0)); }

    void readBody() {
        expireAfter(limits_.bodyTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                             if (ec == http::error::body_limit) return self->refuse(413);
                             if (ec) {
                                 if (isParseError(ec)) self->refuse(400);
                                 return;
                             }
                             self->dispatch();
                         });
    }

    void dispatch() {
        keepAlive_ = parser_->get().keep_alive();
        request_.body = std::move(parser_->get().body());
        parser_.reset();
        // The handler may take its time (a timer, another thread): no deadline meanwhile.
        deadline_.cancel();
        HttpRequest handed = std::move(request_);
        request_ = HttpRequest{};
        request_.remoteAddress = handed.remoteAddress;
        request_.method = handed.method;
        request_.path = handed.path;
        dispatched_ = true;
        ++engine_.requestsInFlight;
        ++engine_.requests;
        auto once = std::make_shared<std::atomic<bool>>(false);
        HttpResponder respond = [self = shared_from_this(), once](HttpResponse response) {
            if (once->exchange(true)) return;
            net::post(self->stream_.get_executor(),
                      [self, response = std::move(response)]() mutable {
                          self->write(std::move(response), false);
                      });
        };
        engine_.hooks.handle(std::move(handed), std::move(respond));
    }

    // Answers what the engine itself refuses, then closes: the rest of the
    // stream cannot be trusted to start at a request.
    void refuse(int status) { refuseWith(engine_.hooks.refusal(status)); }

    void refuseWith(HttpResponse response) {
        parser_.reset();
        write(std::move(response), true);
    }

    void write(HttpResponse response, bool close) {
        releaseBody();  // the handler has its copy, or the body was never read
        if (std::exchange(dispatched_, false)) --engine_.requestsInFlight;
        const int status = response.status;
        auto message = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(status), 11);
        for (auto& [name, value] : response.headers) message->insert(name, value);
        message->body() = std::move(response.body);
        const bool keepAlive = keepAlive_ && !close && !engine_.draining;
        message->keep_alive(keepAlive);
        message->prepare_payload();
        engine_.hooks.answered(request_, status);
        expireAfter(limits_.writeTimeout);
        http::async_write(
            stream_, *message,
            [self = shared_from_this(), message, keepAlive](const ErrorCode& ec, std::size_t) {
                if (ec) return;
                if (keepAlive) return self->awaitRequest();
                // The end of the answer: the client sees the stream end, and
                // whatever it still sends is read until it closes too.
                self->expireAfter(std::chrono::seconds(2));
                self->stream_.shutdown();
                self->drain(kDrainBytes);
            });
    }

    // After the last answer the client may still be sending (a body over
    // the cap): read and drop a little of it, within the deadline already
    // set, so it gets to read the answer instead of a reset.
    static constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
    void drain(std::size_t left) {
        buffer_.clear();
        stream_.async_read_some(
            buffer_.prepare(16 * 1024),
            [self = shared_from_this(), left](const ErrorCode& ec, std::size_t n) {
                if (!ec && n < left) self->drain(left - n);
            });
    }

    HttpEngine::Impl& engine_;
    const HttpLimits& limits_;
    TlsStream stream_;
    net::steady_timer deadline_;
    Admission admission_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;  // what is known of the current request, for the log
    bool keepAlive_ = false;
    std::size_t reservedBody_ = 0;  // of the engine's body budget, until the answer
    bool dispatched_ = false;       // a request is with the handler
};

void Handshake::handOver() {
    auto strand = net::make_strand(engine_.ioc);
    std::make_shared<Connection>(engine_, std::move(stream_), strand, std::move(admission_))
        ->start();
}

}  // namespace

void HttpEngine::Impl::accept() {
    acceptor.async_accept(handshakes, [this](const ErrorCode& ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or similar: pause rather than spin.
            acceptPause.expires_after(std::chrono::milliseconds(100));
            acceptPause.async_wait([this](const ErrorCode& waited) {
                if (!waited) accept();
            });
            return;
        }
        ErrorCode peerError;
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        if (!peerError) {
            std::string address = addressText(peer);
            if (admit(address)) {
                ErrorCode ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<Handshake>(*this, std::move(socket),
                                            Admission(*this, std::move(address)))
                    ->start();
            }
        }
        accept();
    });
}

HttpEngine::HttpEngine(HttpLimits limits, Hooks hooks)
    : limits_(std::move(limits)), impl_(std::make_unique<Impl>(limits_, std::move(hooks))) {}

HttpEngine::~HttpEngine() = default;

namespace {

// A server TLS context for the certificate chain and key; none, with why
// set, when they cannot be used together.
std::shared_ptr<ssl::context> tlsContext(const std::string& certFile, const std::string& keyFile,
                                         std::string& why) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    ErrorCode ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
    // TLS 1.2 only with ephemeral key exchange and AEAD ciphers; TLS 1.3's own suites all are.
    SSL_CTX_set_cipher_list(
        tls->native_handle(),
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    tls->use_certificate_chain_file(certFile, ec);
    if (!ec) tls->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        why = "cannot use the certificate " + certFile + " with its key";
        return nullptr;
    }
    // Idle kept-alive connections give their TLS buffers back; a write may
    // be partial and be retried from a moved buffer (TlsStream coalesces).
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS |
                                               SSL_MODE_ENABLE_PARTIAL_WRITE |
                                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return tls;
}

}  // namespace

std::string HttpEngine::load(const std::string& certFile, const std::string& keyFile) {
    std::string why;
    impl_->tls = tlsContext(certFile, keyFile, why);
    return why;
}

std::string HttpEngine::reload(const std::string& certFile, const std::string& keyFile) {
    std::string why;
    auto tls = tlsContext(certFile, keyFile, why);
    if (!tls) return why;
    // Handshakes read the context on their own thread: swap it there. Each
    // connection's TLS state holds a reference to the context it began with.
    net::post(impl_->handshakes, [impl = impl_.get(), tls = std::move(tls)] { impl->tls = tls; });
    return "";
}

int HttpEngine::bind(const std::string& address, int port) {
    const int bound = listenOn(impl_->acceptor, address, port, limits_.backlog);
    if (bound < 0) return -1;
    impl_->accept();
    return bound;
}

void HttpEngine::run() {
    // The serving threads wait for connections even while none is open.
    const auto keepServing = net::make_work_guard(impl_->ioc);
    std::vector<std::thread> helpers;
    helpers.emplace_back([this] { impl_->handshakes.run(); });
    for (int i = 1; i < limits_.threads; ++i) helpers.emplace_back([this] { impl_->ioc.run(); });
    impl_->ioc.run();
    for (auto& helper : helpers) helper.join();
}

void HttpEngine::stop() {
    impl_->handshakes.stop();
    impl_->ioc.stop();
}

void HttpEngine::drain() {
    impl_->draining = true;
    net::post(impl_->handshakes, [impl = impl_.get()] {
        ErrorCode ignored;
        impl->acceptor.close(ignored);
        impl->acceptPause.cancel();
    });
}

HttpEngineStats HttpEngine::stats() const {
    HttpEngineStats stats;
    {
        std::lock_guard guard(impl_->countLock);
        stats.connections = impl_->total;
    }
    stats.handshakes = impl_->handshakesDone;
    stats.handshakeFailures = impl_->handshakesFailed;
    stats.requestsInFlight = impl_->requestsInFlight;
    stats.requests = impl_->requests;
    return stats;
}

void HttpEngine::after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<net::steady_timer>(impl_->ioc, delay);
    timer->async_wait([timer, task = std::move(task)](const ErrorCode& ec) {
        if (!ec) task();
    });
}

}  // namespace ov::server
