// Relay passes TCP connections on loopback through to an upstream port, byte for byte in both directions, as
// a load balancer or a NAT box on the way to a backend would. A test can make it stop reading what clients
// send, so that its kernel's buffers fill and acknowledge bytes that the relay never read, and then reset
// every client connection: what the relay had read is passed on, what its kernel held unread is lost. One
// thread per connection and one for accepting; the destructor ends them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/listener.hpp"

namespace velto::test {

class Relay {
 public:
  explicit Relay(std::uint16_t upstreamPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t Port() const { return acceptor_.Port(); }

  // Stops reading from the clients, or reads again.
  void PauseClients(bool paused) { paused_ = paused; }

  // Resets every client connection (its upstream connection ends after what was passed on); how many bytes
  // the clients had sent that the relay's kernel held unread and that are lost with the reset.
  std::size_t ResetClients();

 private:
  struct Pair {
    int client = -1, upstream = -1;
    std::atomic<bool> reset{false}, ended{false};
  };
  void Accepted(int client);
  void Pump(Pair& pair);

  const std::uint16_t upstreamPort_;
  std::atomic<bool> paused_{false}, stopping_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> pairs_;  // guarded by mutex_, as the threads
  std::vector<std::thread> threads_;
  LoopbackAcceptor acceptor_;
};

}  // namespace velto::test
