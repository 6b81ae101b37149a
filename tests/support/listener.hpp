// What the loopback test servers share: a listening socket on 127.0.0.1 and a TLS server context for the
// test certificate.
#pragma once

#include <cstdint>

namespace velto::test {

class TestCertificates;

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1:port, or on a free port for 0; throws std::runtime_error naming who when it can't.
Listener ListenOnLoopback(std::uint16_t port, const char* who);

// An SSL_CTX (as void*, so that users need no OpenSSL header) that serves the test certificate; throws when
// it can't load it. The caller frees it with SSL_CTX_free.
void* NewServerTlsContext(const TestCertificates& certificates, const char* who);

}  // namespace velto::test
