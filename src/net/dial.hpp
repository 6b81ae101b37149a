// Dial opens a client's connection, the same way for the WebSocket and the HTTP POST: the name's lookup,
// TCP's connection and its options (no delay; the dead-peer bound), the proxy's tunnel, and for a TLS stream
// the handshake, with the server's name sent (SNI) and its certificate checked against the trusted roots and
// the host. The first failure ends the steps, with a text that names the step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/any_stream.hpp"
#include "net/eager_write_socket.hpp"
#include "net/proxy.hpp"

namespace velto {

// The stream of a client connection, plain or TLS, over a socket that writes on the caller's thread.
using NetStream = AnyStream<EagerWriteSocket>;

enum class DialStep { kConnect, kTlsHandshake };

struct DialPlan {
  std::string host;  // the server's, as its URL names it
  std::string port;  // the server's, the scheme's default filled in
  // Connect to this proxy instead; with tunnel, ask it for a tunnel to the server (without, the caller speaks
  // to the proxy itself, as an absolute-form HTTP request does).
  std::optional<Proxy> proxy;
  bool tunnel = true;
  // A peer that leaves written data unacknowledged, or keeps its receive window closed, for longer than this
  // fails the connection (TCP_USER_TIMEOUT).
  std::chrono::milliseconds deadPeer{60'000};
  // Told before each step starts, for bounds of the caller's own.
  std::function<void(DialStep)> starting;
};

// The settings of a client's TLS: OpenSSL's default trusted roots (the system's bundle and directory, or
// SSL_CERT_FILE and SSL_CERT_DIR; the bundle read on demand, trusted_roots.hpp) and the peer's certificate
// required.
Result<std::unique_ptr<boost::asio::ssl::context>> ClientTls();

// Opens stream (made plain, or TLS with ClientTls's settings) as plan says. The name's lookup runs on the
// calling thread and starts none: a bound of the caller's can end the steps after it, not during it.
boost::asio::awaitable<Status> Dial(NetStream& stream, const DialPlan& plan);

}  // namespace velto
