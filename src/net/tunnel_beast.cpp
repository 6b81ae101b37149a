/*
 * Opens a tunnel through a proxy on a socket that is already connected to it. OpenTunnel picks the
 * exchange by the proxy's kind, and either one returns success only after the proxy has reported
 * the connection made. I/O errors land in a local error code instead of being thrown, so each
 * operation's result has to be checked before its data is used. After a failure the socket is left
 * open, in the middle of the exchange, and cannot be used for another attempt.
 */
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "net/tunnel.hpp"

namespace velto {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Here target is already host:port with any IPv6 brackets, and serves as both the request target
// and the Host header.
net::awaitable<Status> HttpConnect(tcp::socket& socket, const Proxy& proxy,
                                                       const std::string& target) {
  error_code ec;
  // The token refers to ec, and each operation that completes overwrites it.
  auto token = net::redirect_error(net::use_awaitable, ec);
  http::request<http::empty_body> request(http::verb::connect, target, 11);
  request.set(http::field::host, target);
  // Credentials go out with the first request, without waiting for a challenge; a 407 answer
  // therefore ends as a failure below.
  if (proxy.username) request.set(http::field::proxy_authorization, ProxyAuthorization(proxy));
  co_await http::async_write(socket, request, token);
  if (ec) co_return Fail("proxy: CONNECT: " + ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body, whatever its headers say
  co_await http::async_read_header(socket, buffer, parser, token);
  if (ec) co_return Fail("proxy: CONNECT: " + ec.message());
  const auto& response = parser.get();
  if (response.result_int() != 200) {
    co_return Fail(fmt::format("proxy: CONNECT answered {} {}", response.result_int(),
                               std::string(response.reason())));
  }
  co_return Status{};
}

// Runs the greeting, the login if the proxy chooses it, and the connect request, in that order.
// Every read asks for an exact number of bytes, so nothing that belongs to the tunnel is consumed.
net::awaitable<Status> Socks5Connect(tcp::socket& socket, const Proxy& proxy,
                                                         const std::string& host, const std::string& port) {
  error_code ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  // A failed write skips the read, which would otherwise overwrite the error. The returned string
  // then holds zeros, so callers test ec before looking at it.
  const auto exchange = [&](const std::string& out, std::size_t answer) -> net::awaitable<std::string> {
    std::string in(answer, '\0');
    if (!out.empty()) co_await net::async_write(socket, net::buffer(out), token);
    if (!ec && answer > 0) co_await net::async_read(socket, net::buffer(in), token);
    co_return in;
  };
  // "No authentication" always, and user name and password too when the proxy URL names them; the proxy's
  // choice must be one of those.
  const bool withPassword = proxy.username.has_value();
  // The lengths are explicit because the messages contain zero bytes, at which a plain literal
  // would be cut.
  std::string greeting = withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  std::string choice = co_await exchange(greeting, 2);
  if (ec) co_return Fail("socks5: " + ec.message());
  const auto method = static_cast<unsigned char>(choice[1]);
  if (choice[0] != 5 || method == 0xFF) {
    co_return Fail("socks5: the proxy accepts none of the offered authentication methods");
  }
  // Method 2 passes only if it was offered, which guarantees that the user name dereferenced below
  // is set.
  if (method != 0 && !(method == 2 && withPassword)) {
    co_return Fail(fmt::format("socks5: the proxy chose authentication method {}, which was not offered", method));
  }
  if (method == 2) {
    const std::string& user = *proxy.username;
    const std::string password = proxy.password.value_or("");
    // Each length travels in a single byte.
    if (user.size() > 255 || password.size() > 255) co_return Fail("socks5: user name or password too long");
    std::string login = "\x01" + std::string(1, static_cast<char>(user.size())) + user +
                        std::string(1, static_cast<char>(password.size())) + password;
    const std::string status = co_await exchange(login, 2);
    if (ec) co_return Fail("socks5: " + ec.message());
    if (status[1] != 0) co_return Fail("socks5: the proxy refused the user name and password");
  }

  std::string request("\x05\x01\x00", 3);
  error_code notIp;
  // A literal address is sent as raw bytes (type 1 or 4); anything else goes as a length and a
  // name (type 3) for the proxy to resolve.
  const auto address = net::ip::make_address(host, notIp);
  if (!notIp && address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    request += '\x01';
    request.append(bytes.begin(), bytes.end());
  } else if (!notIp) {
    const auto bytes = address.to_v6().to_bytes();
    request += '\x04';
    request.append(bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) co_return Fail("socks5: host name too long");
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // The port must be a decimal number, as stoul throws otherwise. It is sent high byte first: 443
  // becomes 01 BB.
  const unsigned portNumber = static_cast<unsigned>(std::stoul(port));
  request += static_cast<char>(portNumber >> 8);
  request += static_cast<char>(portNumber & 0xFF);
  // Five bytes reach just past the address type to the first address byte, which for a name is its
  // length.
  const std::string reply = co_await exchange(request, 5);
  if (ec) co_return Fail("socks5: " + ec.message());
  if (reply[1] != 0) {
    co_return Fail(fmt::format("socks5: the proxy could not connect to {}:{} (reply {})", host, port,
                               static_cast<int>(reply[1])));
  }
  // The bound address that follows: four or sixteen bytes, or a name whose length came in reply[4].
  const std::size_t rest = reply[3] == 1 ? 3 + 2 : reply[3] == 4 ? 15 + 2
                         : static_cast<std::size_t>(static_cast<unsigned char>(reply[4])) + 2;
  // The rest is read although unused, or it would appear as the tunnel's first data. An IPv4 reply
  // has 5 bytes left (3 of address, 2 of port), an IPv6 one 17, and a nine-letter name 11.
  co_await exchange("", rest);
  if (ec) co_return Fail("socks5: " + ec.message());
  co_return Status{};
}

}  // namespace

// Expects host without brackets: CONNECT gets them added, "::1" and "443" giving "[::1]:443",
// while the SOCKS5 side parses the bare address.
net::awaitable<Status> OpenTunnel(tcp::socket& socket, const Proxy& proxy,
                                                      const std::string& host, const std::string& port) {
  if (proxy.kind == Proxy::Kind::kHttpConnect) {
    const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    co_return co_await HttpConnect(socket, proxy, target);
  }
  co_return co_await Socks5Connect(socket, proxy, host, port);
}

}  // namespace velto
