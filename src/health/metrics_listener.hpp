// The health and metrics listener: an HTTP server on an address of the operator's choosing, loopback unless
// told otherwise, that answers GET /health (200 while the agent is in contact with its backend, else 503) and
// GET /metrics (Prometheus's text format), HEAD as GET without the body, 404 to any other path and 405 to any
// other method, and, on a loopback address, 421 to a request whose Host names neither the address it came to
// nor a name given for the listener (HostNames). One
// thread of its own serves many clients at once, each given two seconds and a few kilobytes of request; a
// client past either is dropped, and a newcomer past the number served at once takes the place of the oldest
// client that has not sent its request, so that no client can keep a health check out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto {

class MetricsListener {
 public:
  // Listens on address, "HOST:PORT" (an IPv6 host in brackets; an empty HOST is 127.0.0.1; PORT 0 takes a
  // free port) and starts serving; the error, naming the address, when it can't. A request's Host may name
  // the address, HOST when it is a name, or one of names.
  static Result<std::unique_ptr<MetricsListener>> Start(const std::string& address,
                                                        std::vector<std::string> names = {});
  virtual ~MetricsListener() = default;

  // The address listened on, "HOST:PORT", with the port that the system chose for port 0.
  virtual std::string Address() const = 0;
};

}  // namespace velto
