// The sink of the streaming benchmarks, a process of its own, so that what it costs to take the messages is
// counted on neither side: a WebSocket server on loopback that counts the data messages of its connections and
// answers any other HTTP request (a run's upload) with 200. One thread; it reads in large blocks and parses
// frames in place, so that it keeps up with a client that writes a million short messages a second.
//   velto-line-sink
// It writes its port on a line to standard output, then reads numbers on standard input, one a line: for each
// it answers, on a line, the count of messages received so far once that count has reached the number. It ends
// at the end of its standard input.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kReadBytes = 256 << 10;

std::string AcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// The value of header name (given in lower case with its colon) in an HTTP head, or empty.
std::string HeaderValue(const std::string& head, const char* name) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(name);
  if (at == std::string::npos) return {};
  std::size_t begin = at + std::strlen(name);
  while (begin < head.size() && head[begin] == ' ') ++begin;
  const std::size_t end = head.find("\r\n", begin);
  return head.substr(begin, end - begin);
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

struct Connection {
  int fd = -1;
  enum class Kind { kHead, kWebSocket, kBody } kind = Kind::kHead;
  std::string held;        // what was read and not parsed yet
  std::size_t bodyLeft = 0;
};

std::uint64_t messages = 0;

// Parses the frames that held holds whole; false when the connection is to end (its close was answered).
bool TakeFrames(Connection& c) {
  std::size_t at = 0;
  bool open = true;
  while (open) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.held.data() + at);
    const std::size_t left = c.held.size() - at;
    if (left < 2) break;
    std::size_t head = 2;
    std::uint64_t size = p[1] & 0x7F;
    if (size == 126) head += 2;
    if (size == 127) head += 8;
    if ((p[1] & 0x80) != 0) head += 4;
    if (left < head) break;
    if (size >= 126) {
      const std::size_t bytes = size == 126 ? 2 : 8;
      size = 0;
      for (std::size_t i = 0; i < bytes; ++i) size = size << 8 | p[2 + i];
    }
    if (left < head + size) break;
    const bool fin = (p[0] & 0x80) != 0;
    const int opcode = p[0] & 0x0F;
    if (opcode == 8) {
      // The same code back, then the end.
      std::string answer = "\x88";
      const std::size_t code = size >= 2 ? 2 : 0;
      answer += static_cast<char>(code);
      for (std::size_t i = 0; i < code; ++i) answer += static_cast<char>(p[head + i] ^ p[head - 4 + i]);
      SendAll(c.fd, answer);
      open = false;
    } else if (opcode < 8 && fin) {
      ++messages;
    }
    at += head + size;
  }
  c.held.erase(0, at);
  return open;
}

// Takes what was read; false when the connection is to end.
bool Take(Connection& c) {
  if (c.kind == Connection::Kind::kHead) {
    const std::size_t end = c.held.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    const std::string head = c.held.substr(0, end + 2);
    c.held.erase(0, end + 4);
    const std::string key = HeaderValue(head, "sec-websocket-key:");
    if (!key.empty()) {
      c.kind = Connection::Kind::kWebSocket;
      const int on = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return SendAll(c.fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n") &&
             TakeFrames(c);
    }
    c.kind = Connection::Kind::kBody;
    c.bodyLeft = std::strtoull(HeaderValue(head, "content-length:").c_str(), nullptr, 10);
  }
  if (c.kind == Connection::Kind::kWebSocket) return TakeFrames(c);
  const std::size_t taken = std::min(c.bodyLeft, c.held.size());
  c.bodyLeft -= taken;
  c.held.erase(0, taken);
  if (c.bodyLeft > 0) return true;
  SendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  return false;
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("velto-line-sink: listen");
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<Connection> connections;
  const auto buffer = std::make_unique<char[]>(kReadBytes);
  std::string command;
  std::uint64_t target = 0;
  bool asked = false;
  for (;;) {
    if (asked && messages >= target) {
      std::printf("%llu\n", static_cast<unsigned long long>(messages));
      std::fflush(stdout);
      asked = false;
    }
    std::vector<pollfd> events{{STDIN_FILENO, static_cast<short>(asked ? 0 : POLLIN), 0}, {listener, POLLIN, 0}};
    for (const Connection& c : connections) events.push_back({c.fd, POLLIN, 0});
    if (::poll(events.data(), events.size(), -1) < 0) continue;
    if (events[0].revents != 0) {
      char text[64];
      const ssize_t got = ::read(STDIN_FILENO, text, sizeof text);
      if (got <= 0) return 0;
      command.append(text, static_cast<std::size_t>(got));
      if (const std::size_t end = command.find('\n'); end != std::string::npos) {
        target = std::strtoull(command.c_str(), nullptr, 10);
        command.erase(0, end + 1);
        asked = true;
      }
    }
    if (events[1].revents != 0) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.push_back({fd});
    }
    for (std::size_t i = 2; i < events.size(); ++i) {
      if (events[i].revents == 0) continue;
      Connection& c = connections[i - 2];
      const ssize_t got = ::recv(c.fd, buffer.get(), kReadBytes, 0);
      if (got > 0) c.held.append(buffer.get(), static_cast<std::size_t>(got));
      if (got <= 0 || !Take(c)) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
}
