// The tunnel through a proxy to a server, opened on a TCP connection to the proxy before TLS and the
// protocol's own exchange: an HTTP proxy is asked with CONNECT, a SOCKS5 proxy with its CONNECT command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/error.hpp"
#include "net/proxy.hpp"

namespace velto {

// Asks proxy, on socket, for a tunnel to host:port; succeeds once the tunnel is open.
boost::asio::awaitable<Status> OpenTunnel(boost::asio::ip::tcp::socket& socket, const Proxy& proxy,
                                          const std::string& host, const std::string& port);

}  // namespace velto
