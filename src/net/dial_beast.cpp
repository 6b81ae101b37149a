#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "net/dial.hpp"
#include "net/trusted_roots.hpp"
#include "net/tunnel.hpp"
#include "net/url.hpp"

namespace velto {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

Result<std::unique_ptr<ssl::context>> ClientTls() {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (auto roots = AddDefaultRoots(SSL_CTX_get_cert_store(tls->native_handle())); !roots) {
    return Fail("tls: " + roots.error().text);
  }
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

net::awaitable<Status> Dial(NetStream& stream, const DialPlan& plan) {
  tcp::socket& socket = stream.next_layer().next_layer();
  boost::system::error_code ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  const std::string& dialHost = plan.proxy ? plan.proxy->host : plan.host;
  const std::string& dialPort = plan.proxy ? plan.proxy->port : plan.port;
  const auto starting = [&](DialStep step) {
    if (plan.starting) plan.starting(step);
  };

  starting(DialStep::kConnect);
  // The lookup blocks this thread, which serves this connection alone. Asio's asynchronous lookup would start
  // a thread of its own for every connection, which a task limit that the jobs share can refuse; nor could it
  // cut a lookup short, since its cancel waits for getaddrinfo to return as well.
  const auto endpoints = tcp::resolver(socket.get_executor()).resolve(dialHost, dialPort, ec);
  if (ec) co_return Fail(fmt::format("dial tcp: lookup {}: {}", dialHost, ec.message()));
  co_await net::async_connect(socket, endpoints, token);
  if (ec) co_return Fail(fmt::format("dial tcp {}:{}: {}", dialHost, dialPort, ec.message()));
  socket.set_option(tcp::no_delay(true), ec);
  if (const int bound = static_cast<int>(plan.deadPeer.count());
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &bound, sizeof bound) != 0) {
    co_return Fail(fmt::format("dial tcp {}:{}: cannot bound the wait for the peer: {}", dialHost, dialPort,
                               std::strerror(errno)));
  }
  // The stream's writes first try the socket on the caller's thread, which must not block.
  socket.non_blocking(true, ec);
  if (ec) co_return Fail(fmt::format("dial tcp {}:{}: cannot make the socket non-blocking: {}", dialHost, dialPort,
                                     ec.message()));
  if (plan.proxy && plan.tunnel) {
    if (auto tunnel = co_await OpenTunnel(socket, *plan.proxy, plan.host, plan.port); !tunnel) co_return tunnel;
  }

  if (NetStream::Tls* tls = stream.TlsLayer()) {
    if (!IsIpLiteral(plan.host) && SSL_set_tlsext_host_name(tls->native_handle(), plan.host.c_str()) != 1) {
      co_return Fail("tls: cannot set the server name " + plan.host);
    }
    tls->set_verify_callback(ssl::host_name_verification(plan.host));
    starting(DialStep::kTlsHandshake);
    co_await tls->async_handshake(ssl::stream_base::client, token);
    if (ec) co_return Fail("tls: " + ec.message());
  }
  co_return Status{};
}

}  // namespace velto
