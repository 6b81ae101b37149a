// What the loopback test servers share: a listening socket on 127.0.0.1, the thread that accepts its
// connections, and a TLS server context for the test certificate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace velto::test {

class TestCertificates;

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1:port, or on a free port for 0; throws std::runtime_error naming who when it can't.
Listener ListenOnLoopback(std::uint16_t port, const char* who);

// A listening socket on 127.0.0.1 and its accepting thread. Start hands each accepted connection (its socket,
// close-on-exec) to accepted on that thread, which owns it from then on; Stop, or the destructor, ends the
// listening and waits for the thread, so that accepted is not called after it.
class LoopbackAcceptor {
 public:
  // Listens at once, on port or a free one for 0; throws as ListenOnLoopback does.
  LoopbackAcceptor(std::uint16_t port, const char* who);
  ~LoopbackAcceptor() { Stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  std::uint16_t Port() const { return port_; }
  // Once, after what accepted uses is ready.
  void Start(std::function<void(int fd)> accepted);
  void Stop();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An SSL_CTX (as void*, so that users need no OpenSSL header) that serves the test certificate; throws when
// it can't load it. The caller frees it with SSL_CTX_free.
void* NewServerTlsContext(const TestCertificates& certificates, const char* who);

}  // namespace velto::test
