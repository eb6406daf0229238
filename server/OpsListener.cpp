#include "OpsListener.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "Listening.h"

namespace ov::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr int kMaxConnections = 16;  // a scraper and a health checker or two
constexpr std::chrono::seconds kDeadline{5};
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;

}  // namespace

class OpsListener::Impl {
  public:
    explicit Impl(Handler handler) : handler(std::move(handler)) {}

    void accept() {
        acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec && open < kMaxConnections) serve(std::move(socket));
            accept();
        });
    }

    // Reads one request and answers it; the connection then closes.
    void serve(tcp::socket socket) {
        struct Exchange {
            explicit Exchange(tcp::socket s) : stream(std::move(s)) {}
            beast::tcp_stream stream;
            beast::flat_buffer buffer;
            http::request_parser<http::empty_body> parser;
            http::response<http::string_body> response;
        };
        auto exchange = std::make_shared<Exchange>(std::move(socket));
        ++open;
        exchange->parser.header_limit(kMaxHeaderBytes);
        exchange->parser.body_limit(0);
        exchange->stream.expires_after(kDeadline);
        http::async_read(
            exchange->stream, exchange->buffer, exchange->parser,
            [this, exchange](const beast::error_code& ec, std::size_t) {
                auto& response = exchange->response;
                response.version(11);
                response.keep_alive(false);
                if (ec) {
                    response.result(http::status::bad_request);
                } else if (exchange->parser.get().method() != http::verb::get) {
                    response.result(http::status::method_not_allowed);
                } else {
                    const std::string_view target = exchange->parser.get().target();
                    HttpResponse answer = handler(std::string(target.substr(0, target.find('?'))));
                    response.result(static_cast<http::status>(answer.status));
                    for (auto& [name, value] : answer.headers) response.set(name, value);
                    response.body() = std::move(answer.body);
                }
                response.prepare_payload();
                http::async_write(exchange->stream, response,
                                  [this, exchange](const beast::error_code&, std::size_t) {
                                      beast::error_code ignored;
                                      exchange->stream.socket().shutdown(tcp::socket::shutdown_both,
                                                                         ignored);
                                      --open;
                                  });
            });
    }

    Handler handler;
    int open = 0;  // on the listener's thread only
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
};

OpsListener::OpsListener(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

OpsListener::~OpsListener() { stop(); }

int OpsListener::start(const std::string& address, int port) {
    const int bound =
        listenOn(impl_->acceptor, address, port, net::socket_base::max_listen_connections);
    if (bound < 0) return -1;
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
    return bound;
}

void OpsListener::stop() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace ov::server
