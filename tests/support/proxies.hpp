// Real proxies on loopback for the connection tests: tinyproxy (HTTP CONNECT) and microsocks (SOCKS5), each
// run as a child process that the destructor ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreeLoopbackPort();

// Waits until something accepts TCP connections on 127.0.0.1:port; false after a few seconds.
bool WaitForListener(std::uint16_t port);

using Credentials = std::optional<std::pair<std::string, std::string>>;

class ProxyProcess {
 public:
  enum class Kind { kHttp, kSocks5 };
  ProxyProcess(Kind kind, const Credentials& credentials = std::nullopt);
  std::uint16_t Port() const { return port_; }
  // The proxy's URL, with the credentials written in it when given.
  std::string Url(const Credentials& credentials = std::nullopt) const;

 private:
  Kind kind_;
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Child> process_;
};

}  // namespace velto::test
