#include "support/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "support/test_backend.hpp"

namespace velto::test {

Listener ListenOnLoopback(std::uint16_t port, const char* who) {
  Listener listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0};
  const int yes = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 64) != 0) {
    ::close(listener.fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

LoopbackAcceptor::LoopbackAcceptor(std::uint16_t port, const char* who) {
  const Listener listener = ListenOnLoopback(port, who);
  fd_ = listener.fd;
  port_ = listener.port;
}

void LoopbackAcceptor::Start(std::function<void(int fd)> accepted) {
  thread_ = std::thread([this, accepted = std::move(accepted)] {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted(fd);
      } else if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) {
        return;
      }
    }
  });
}

void LoopbackAcceptor::Stop() {
  if (fd_ < 0) return;
  stopping_ = true;
  // Ends the accept that waits, and every later one.
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
}

void* NewServerTlsContext(const TestCertificates& certificates, const char* who) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(context, certificates.CertFile().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificates.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error(std::string(who) + ": cannot load its certificate");
  }
  return context;
}

}  // namespace velto::test
