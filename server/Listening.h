#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace ov::server {

// Opens, binds and listens on address:port (0: a free port). Answers the port
// bound, or -1 when the address is no address or any step fails.
inline int listenOn(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, int port,
                    int backlog) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec) return -1;
    const net::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (ec) return -1;
    const int bound = acceptor.local_endpoint(ec).port();
    return ec ? -1 : bound;
}

}  // namespace ov::server
