// The floor of the agent's idle cost: a bare client on libc and OpenSSL alone, which holds one WebSocket
// connection and, every two seconds, does a telemetry tick's reads and writes one message of the telemetry's
// size. It loads no C++ runtime and builds no message.
//   velto-floor-client HOST PORT TARGET [--tls]
// With --tls it trusts OpenSSL's default roots (so SSL_CERT_FILE and SSL_CERT_DIR count) and verifies HOST,
// as the agent does.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "snapshot_files.hpp"

namespace {

constexpr std::size_t kMessageBytes = 3300;  // a telemetry message on a two-CPU host

SSL* tls = nullptr;
int fd = -1;

bool SendAll(const char* data, std::size_t size) {
  while (size > 0) {
    const int n = tls ? SSL_write(tls, data, static_cast<int>(size)) : static_cast<int>(::send(fd, data, size, 0));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int Receive(char* data, std::size_t size) {
  return tls ? SSL_read(tls, data, static_cast<int>(size)) : static_cast<int>(::recv(fd, data, size, 0));
}

bool Connect(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, port, &hints, &found) != 0) return false;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd >= 0;
}

bool StartTls(const char* host) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) return false;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  tls = SSL_new(context);
  in6_addr address;
  const bool literal = ::inet_pton(AF_INET, host, &address) == 1 || ::inet_pton(AF_INET6, host, &address) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host);
  } else {
    SSL_set_tlsext_host_name(tls, host);
    SSL_set1_host(tls, host);
  }
  SSL_set_fd(tls, fd);
  return SSL_connect(tls) == 1;
}

bool Upgrade(const char* host, const char* port, const char* target) {
  char request[2048];
  const int size = std::snprintf(request, sizeof request,
                                 "GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                 target, host, port);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof request || !SendAll(request, std::size_t(size))) {
    return false;
  }
  char answer[4096];
  std::size_t got = 0;
  while (got < sizeof answer - 1) {
    const int n = Receive(answer + got, sizeof answer - 1 - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    answer[got] = '\0';
    if (std::strstr(answer, "\r\n\r\n") != nullptr) return std::strncmp(answer, "HTTP/1.1 101", 12) == 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velto-floor-client HOST PORT TARGET [--tls]\n");
    return 2;
  }
  const char *host = argv[1], *port = argv[2], *target = argv[3];
  const bool secure = argc > 4 && std::strcmp(argv[4], "--tls") == 0;
  if (!Connect(host, port) || (secure && !StartTls(host)) || !Upgrade(host, port, target)) {
    std::fprintf(stderr, "velto-floor-client: no connection to %s:%s\n", host, port);
    return 1;
  }
  // A masked text frame with a zero mask, so that the payload goes out as it stands: a JSON text.
  static char frame[8 + kMessageBytes];
  const unsigned char head[] = {0x81, 0xFE, kMessageBytes >> 8, kMessageBytes & 0xFF, 0, 0, 0, 0};
  std::memcpy(frame, head, sizeof head);
  char* payload = frame + sizeof head;
  std::memset(payload, 'x', kMessageBytes);
  std::memcpy(payload, "{\"type\":\"floor\",\"pad\":\"", 23);
  std::memcpy(payload + kMessageBytes - 2, "\"}", 2);

  static char content[64 * 1024];
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  unsigned long seen = 0;
  for (;;) {
    // Waits two seconds, or until the peer sends something or ends the connection.
    pollfd event{fd, POLLIN, 0};
    if (::poll(&event, 1, 2000) != 0) break;
    seen += velto::bench::ReadSnapshotFiles(content, sizeof content, cpus);
    if (!SendAll(frame, sizeof frame)) break;
  }
  return seen == 0 ? 1 : 0;
}
