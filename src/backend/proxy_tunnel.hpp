// The tunnel through a proxy to the backend, opened on a TCP connection to the proxy before TLS and the
// WebSocket handshake: an HTTP proxy is asked with CONNECT, a SOCKS5 proxy with its CONNECT command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "backend/proxy.hpp"

namespace velto {

// Asks proxy, on socket, for a tunnel to host:port; the error's text, or nullopt once the tunnel is open.
boost::asio::awaitable<std::optional<std::string>> OpenTunnel(boost::asio::ip::tcp::socket& socket,
                                                              const Proxy& proxy, const std::string& host,
                                                              const std::string& port);

}  // namespace velto
