// The floor of the send benchmarks: a bare Beast client, connected and upgraded. With a read pending (as the
// agent must keep one, for pings and closes) it writes each message with async_write, running the I/O
// context on the writing thread until the write completed: no hand-off to another thread. Without one it may
// also write synchronously, which Beast forbids beside a pending read. Built once, in bare_client_beast.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velto::bench {

class BareClient {
 public:
  enum class PendingRead { kKept, kNone };
  // Whether each write goes out at once (TCP_NODELAY, as the agent's), or the kernel may join small writes
  // while earlier ones wait for their acknowledgement (TCP's default), which a client that writes message after
  // message as fast as it can gains from.
  enum class SmallWrites { kAtOnce, kJoined };
  explicit BareClient(std::uint16_t port, PendingRead read = PendingRead::kKept,
                      SmallWrites writes = SmallWrites::kAtOnce);
  ~BareClient();
  bool AsyncWrite(const std::string& text);
  // Only without a pending read.
  bool SyncWrite(const std::string& text);

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
};

}  // namespace velto::bench
