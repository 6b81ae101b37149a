// One HTTP POST of a built upload request on libcurl: redirects followed (301/302/303 as a GET, 307/308 with
// the same POST, ten at most), TLS verified against the trusted roots, the proxy that the environment names
// for the URL (the same choice as the backend connection's), bounded waits. Blocks its calling thread; any
// number of threads may post at once.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "runner/multipart.hpp"

namespace velto {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, as received
  std::string body;
};

struct HttpPostLimits {
  std::chrono::seconds connect{30};
  std::chrono::seconds tlsHandshake{10};
  // An attempt that receives nothing for this long (no response begun, or a response that stalls) fails.
  std::chrono::seconds stalled{600};
};

struct PostFailure {
  Error error;
  bool permanent = false;  // retrying can't help: the URL or the protocol is unusable
};

// Sends request once. Any response, whatever its status, is a success.
std::expected<HttpResponse, PostFailure> PostOnce(const UploadRequest& request, const HttpPostLimits& limits);

}  // namespace velto
