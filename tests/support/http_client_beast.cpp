// The tests' HTTP client on Asio and Beast's response parser: the request written by hand, the response read
// with blocking calls that a receive time-out bounds.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <optional>

#include "net/url.hpp"
#include "support/http_client.hpp"

namespace velto::test {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

constexpr timeval kPatience{30, 0};

}  // namespace

HttpResponse HttpFetch(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, const std::string& caFile) {
  HttpResponse response;
  auto parsed = ParseUrl(url);
  if (!parsed) return {0, "", parsed.error().text};
  const bool secure = parsed->scheme == "https";
  const std::string port = parsed->port.empty() ? (secure ? "443" : "80") : parsed->port;
  try {
    net::io_context io;
    tcp::socket socket(io);
    net::connect(socket, tcp::resolver(io).resolve(parsed->host, port));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &kPatience, sizeof kPatience);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &kPatience, sizeof kPatience);
    std::optional<ssl::context> context;
    std::optional<ssl::stream<tcp::socket&>> tls;
    if (secure) {
      context.emplace(ssl::context::tls_client);
      if (caFile.empty()) {
        context->set_default_verify_paths();
      } else {
        context->load_verify_file(caFile);
      }
      context->set_verify_mode(ssl::verify_peer);
      tls.emplace(socket, *context);
      tls->set_verify_callback(ssl::host_name_verification(parsed->host));
      tls->handshake(ssl::stream_base::client);
    }
    // The caller's Host, when it gives one, replaces the URL's.
    std::string request = method + " " + parsed->target + " HTTP/1.1\r\n";
    bool namesConnection = false, namesHost = false;
    for (const std::string& header : headers) {
      request += header + "\r\n";
      namesConnection |= header.starts_with("Connection:");
      namesHost |= header.starts_with("Host:");
    }
    if (!namesHost) request += "Host: " + parsed->HostPort(port) + "\r\n";
    if (method == "POST" || !body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += std::string(namesConnection ? "" : "Connection: close\r\n") + "\r\n" + body;
    if (tls) {
      net::write(*tls, net::buffer(request));
    } else {
      net::write(socket, net::buffer(request));
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::beast::flat_buffer buffer;
    while (!parser.is_done()) {
      boost::system::error_code ec;
      const auto into = buffer.prepare(64 * 1024);
      const std::size_t got = tls ? tls->read_some(into, ec) : socket.read_some(into, ec);
      if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
        if (!parser.got_some()) return {0, "", "the connection ended without a response"};
        parser.put_eof(ec);
        if (ec) return {0, "", "the connection ended before the whole response"};
        break;
      }
      if (ec) return {0, "", ec.message()};
      buffer.commit(got);
      while (buffer.size() > 0 && !parser.is_done()) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) break;
        if (ec) return {0, "", ec.message()};
      }
    }
    response.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = std::string(field.value());
    }
    response.body = std::move(parser.get().body());
  } catch (const boost::system::system_error& error) {
    response.error = error.what();
  }
  return response;
}

}  // namespace velto::test
