// One HTTP/1.1 POST of a built upload request, on Asio with Beast's response parser and OpenSSL: the body
// streamed from the request's framing and files in blocks, with its exact Content-Length; redirects followed
// (301/302/303 as a GET without body, 307/308 with the same POST and body, relative Locations resolved,
// ten at most, each hop dialled afresh with its own proxy choice); https verified against the system's
// trusted roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR count) and the URL's host, with
// SNI; the proxy that the environment names for the URL, as for the backend connection (CONNECT or SOCKS5
// for https, an absolute-form request through an HTTP proxy or SOCKS5 for http); bounded waits. Blocks its
// calling thread, which runs the attempt's own I/O; any number of threads may post at once.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/url.hpp"
#include "base/error.hpp"
#include "runner/multipart.hpp"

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
};

struct PostFailure {
  enum class Kind {
    kNoResponse,   // the attempt got no response; another may
    kUnusable,     // the URL or the proxy setting can't be used; retrying can't help
    kBodyChanged,  // a result file changed after the request was built; the body was not sent whole
  };
  Error error;
  Kind kind = Kind::kNoResponse;
};

// Sends request once. Any response, whatever its status, is a success.
std::expected<HttpResponse, PostFailure> PostOnce(const UploadRequest& request, const HttpPostLimits& limits);

// The URL that a redirect's Location names, resolved against the URL it answered: absolute, scheme-relative
// ("//host/path"), absolute-path ("/path"), query ("?q") or relative to the base's directory ("path").
std::string ResolveLocation(const Url& base, std::string_view location);

}  // namespace velto
