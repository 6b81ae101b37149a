#include "support/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "support/listener.hpp"

namespace velto::test {

namespace {

int ConnectToLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data to fd; false when fd failed.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

Relay::Relay(std::uint16_t upstreamPort) : upstreamPort_(upstreamPort), acceptor_(0, "relay") {
  acceptor_.Start([this](int client) { Accepted(client); });
}

Relay::~Relay() {
  stopping_ = true;
  acceptor_.Stop();
  // Each pump sees the stop within its poll's 20 ms.
  for (auto& thread : threads_) thread.join();
  for (auto& pair : pairs_) {
    if (pair->client >= 0) ::close(pair->client);
    ::close(pair->upstream);
  }
}

std::size_t Relay::ResetClients() {
  std::size_t unread = 0;
  std::vector<Pair*> reset;
  {
    std::lock_guard lock(mutex_);
    for (auto& pair : pairs_) {
      if (pair->ended || pair->reset) continue;
      int pending = 0;
      if (::ioctl(pair->client, FIONREAD, &pending) == 0) unread += static_cast<std::size_t>(pending);
      // Closed with this, the client's connection is reset rather than ended.
      const linger abort{1, 0};
      ::setsockopt(pair->client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      pair->reset = true;
      reset.push_back(pair.get());
    }
  }
  // Each pump closes its client as soon as it sees the reset.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (Pair* pair : reset) {
    while (!pair->ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return unread;
}

void Relay::Accepted(int client) {
  const int upstream = ConnectToLoopback(upstreamPort_);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  std::lock_guard lock(mutex_);
  auto pair = std::make_unique<Pair>();
  pair->client = client;
  pair->upstream = upstream;
  Pair& pumped = *pair;
  pairs_.push_back(std::move(pair));
  threads_.emplace_back([this, &pumped] { Pump(pumped); });
}

void Relay::Pump(Pair& pair) {
  char buffer[16384];
  for (;;) {
    const bool reading = !paused_;
    pollfd events[] = {{pair.client, static_cast<short>(reading ? POLLIN : 0), 0}, {pair.upstream, POLLIN, 0}};
    if (::poll(events, 2, 20) < 0 || stopping_) break;
    if (pair.reset) {
      ::close(pair.client);
      pair.client = -1;
      break;
    }
    if (reading && (events[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(pair.client, buffer, sizeof buffer, 0);
      if (got <= 0 || !WriteAll(pair.upstream, buffer, static_cast<std::size_t>(got))) break;
    }
    if ((events[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(pair.upstream, buffer, sizeof buffer, 0);
      if (got <= 0 || !WriteAll(pair.client, buffer, static_cast<std::size_t>(got))) break;
    }
  }
  // What was passed on stays; the upstream connection ends after it.
  ::shutdown(pair.upstream, SHUT_WR);
  if (pair.client >= 0) ::shutdown(pair.client, SHUT_RDWR);
  pair.ended = true;
}

}  // namespace velto::test
