#include "support/proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace velto::test {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool WaitForListener(std::uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ProxyProcess::ProxyProcess(Kind kind, const Credentials& credentials) : kind_(kind), port_(FreeLoopbackPort()) {
  std::vector<std::string> argv;
  if (kind == Kind::kHttp) {
    std::string config = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n";
    if (credentials) config += "BasicAuth " + credentials->first + " " + credentials->second + "\n";
    dir_.Write("tinyproxy.conf", config);
    argv = {"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()};
  } else {
    argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (credentials) argv.insert(argv.end(), {"-u", credentials->first, "-P", credentials->second});
  }
  process_ = std::make_unique<Child>(argv);
  if (!WaitForListener(port_)) throw std::runtime_error("proxy did not start: " + argv[0]);
}

std::string ProxyProcess::Url(const Credentials& credentials) const {
  std::string url = kind_ == Kind::kHttp ? "http://" : "socks5://";
  if (credentials) url += credentials->first + ":" + credentials->second + "@";
  return url + "127.0.0.1:" + std::to_string(port_);
}

}  // namespace velto::test
