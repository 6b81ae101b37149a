// One HTTP/1.1 POST on Asio with Beast's response parser and OpenSSL: the body streamed from its source in
// blocks, with its exact Content-Length; redirects followed (301/302/303 as a GET without body, 307/308 with
// the same POST and body, relative Locations resolved, ten at most, each hop dialled afresh with its own
// proxy choice); https verified against the system's trusted roots (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR count) and the URL's host, with SNI; the proxy that the environment names
// for the URL (CONNECT or SOCKS5 for https, an absolute-form request through an HTTP proxy or SOCKS5 for
// http); bounded waits. Blocks its calling thread, which runs the attempt's own I/O; any number of threads
// may post at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velto {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, as received
  std::string body;
};

struct HttpPostLimits {
  std::chrono::seconds connect{30};       // name lookup, connection and proxy tunnel
  std::chrono::seconds tlsHandshake{10};
  // An attempt that sends or receives nothing for this long (no response begun, or a body or response that
  // stalls) fails.
  std::chrono::seconds stalled{600};
  // A peer that leaves written data unacknowledged, or keeps its receive window closed, for longer than this
  // fails the attempt (TCP_USER_TIMEOUT), as for the backend connection.
  std::chrono::milliseconds deadPeer{60'000};
};

// A body being read from its start: each Read fills buffer with its next bytes, and gives 0 at its end. A
// body that can't be read as announced fails; what was read of it must then be thrown away.
class PostBodyReader {
 public:
  virtual ~PostBodyReader() = default;
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

struct PostRequest {
  std::string url;
  std::string contentType;
  std::uint64_t contentLength = 0;
  // A reader of the body from its start, for each hop that carries it.
  std::function<std::unique_ptr<PostBodyReader>()> openBody;
};

// Sends request once. Any response, whatever its status, is a success. A failure's kind says what another
// attempt could do: kUnusable when a URL or the proxy setting can't be used, kChanged when the body could
// not be read whole (it was not sent whole), kFailed when no response came.
Result<HttpResponse> PostOnce(const PostRequest& request, const HttpPostLimits& limits);

// Whether url is one that a POST can be sent to: an absolute http or https URL. Fails with the reason.
Status CheckPostURL(const std::string& url);

}  // namespace velto
