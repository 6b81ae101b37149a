// WebSocket is one client WebSocket connection. Each connection has an I/O thread of its own
// that carries every operation on to its end; the calls below start their operation on the calling thread,
// under the same lock that the I/O thread's handlers take, and block until it completes. A write that the
// socket takes at once completes on the caller's thread without waking the I/O thread. A read in one thread
// and a write in another can be in flight together, and the library's automatic answers to pings and closes
// interleave safely with them.
//
// A connection never returns to health: after a failed write every write fails with the same error, after a
// failed read every read does, after a close was sent or answered every write fails, and after CloseNetwork
// or Retire everything fails. The destructor closes whatever is still open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "base/error.hpp"

namespace velto {

// The longest message a peer may send: far above any command (a job's message is a few KiB), and a bound on
// what a peer can make the reader hold.
inline constexpr std::size_t kReadMessageMax = 16 << 20;

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Writes one text message: a text frame and continuation frames of at most 4096 payload bytes. One
  // write at a time; concurrent callers wait for each other.
  virtual Status WriteText(std::string_view text) = 0;

  // Writes texts as text messages, in order, each framed as WriteText frames it, with as few system calls
  // as the kernel allows: their frames are gathered and handed over together. ends[i] gets the connection's
  // byte count (as WrittenThrough counts) at the last byte of texts[i]. Fails as WriteText does; taken then
  // says how many of them, from the first, the kernel took whole (all of them on success). Each text should
  // fit a few frames.
  virtual Status WriteTexts(std::span<const std::string_view> texts, std::span<std::uint64_t> ends,
                            std::size_t& taken) = 0;

  // Writes a close message with code and no reason, then waits for the peer to answer and end TCP, at most
  // for the close linger. A close that went out is a success, whether or not the peer answered; the
  // answer, if any, ends a pending read.
  virtual Status WriteClose(std::uint16_t code) = 0;

  // Reads one whole data message, text or binary, fragments joined. Pings are answered and a close from
  // the peer is answered with the same code, after which this fails with a close error. A message longer
  // than kReadMessageMax fails the read, and the connection with it, as soon as its length shows: a frame
  // that announces more is answered with a close (1009) unread. One reader at a time.
  virtual Result<std::string> Read() = 0;

  // Closes the network connection at once, without a closing handshake; pending reads and writes fail. What
  // the kernel still held to send, or had received unread, may be lost with a reset.
  virtual Status CloseNetwork() = 0;

  // Whether the socket takes a message of a few KiB at once: its send buffer has the room the kernel calls
  // writable (a third of it free), so that a write now completes without waiting for the peer.
  virtual bool Writable() = 0;

  // How far the connection's bytes went, all layers counted (TLS, the handshake, frames) from its start: the
  // bytes the kernel had taken when the last successful WriteText completed. A write that failed does not
  // move it.
  virtual std::uint64_t WrittenThrough() = 0;

  // How many of the connection's bytes the peer's TCP has acknowledged, counted as WrittenThrough is; also
  // after the connection failed. nullopt once it is closed, or when the kernel can't say.
  virtual std::optional<std::uint64_t> Acknowledged() = 0;

  // Ends the connection for good, without a closing handshake, and says how many of its bytes the peer's
  // TCP acknowledged, as Acknowledged does. When kOrderly, TCP's end first follows the last byte written and
  // what the peer still sends is read and dropped until it ends TCP too (for the close linger, counted afresh
  // while the peer shows progress, and never past the dead-peer bound), so that no reset discards what the
  // peer has not read yet. Then, unless everything was acknowledged, the connection is reset: nothing of it
  // arrives after the count that was read. No read or write may be in flight when kOrderly; later ones fail.
  enum class Ending { kOrderly, kAtOnce };
  virtual std::optional<std::uint64_t> Retire(Ending ending) = 0;
};

struct DialOptions {
  // Bound on the whole attempt: name look-up, TCP, proxy, TLS and the opening handshake.
  std::chrono::milliseconds timeout{45'000};
  // How long after a close was sent or answered the connection waits for the peer to end TCP.
  std::chrono::milliseconds closeLinger{1'000};
  // A connection whose peer leaves written data unacknowledged, or keeps its receive window closed, for
  // longer than this fails (TCP_USER_TIMEOUT): a blocked write and the pending read then end with an error.
  // Far above the few seconds that a busy backend may stall.
  std::chrono::milliseconds deadPeer{60'000};
};

// Opens a connection to a ws or wss URL, through the proxy that the environment names for it. TLS verifies
// the server's certificate against the system's trusted roots and its name against the URL's host.
Result<std::shared_ptr<WebSocket>> DialWebSocket(const Url& url, const DialOptions& options = {});

}  // namespace velto
