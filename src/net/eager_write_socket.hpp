// A TCP socket whose asynchronous write first offers the bytes to the kernel at once, on the calling thread,
// and completes there when the kernel took any of them; only a full send buffer leaves the write to the I/O
// thread. Asio would instead queue even an immediate completion for the I/O thread, which costs a wake-up of
// that thread and of the caller per write. Completing inside the initiating call is safe for Asio's and
// Beast's composed operations, which return as soon as they have started their next step.
//
// Each inline completion runs the composed operation's next step inside this call, so a message that the
// kernel takes frame by frame nests one chain of frames per write. Past kMaxInlineDepth nested writes on a
// thread, the write goes to the I/O thread instead, which bounds the stack however large the message.
//
// It also counts the bytes the kernel took, every layer's included (a proxy's CONNECT, TLS, the WebSocket
// handshake and frames), which is the count the peer's TCP acknowledges.
//
// Gathering spares a system call per message where several go together: from StartGathering to AsyncFlush,
// every write is appended to a buffer of the socket's own and completes at once; AsyncFlush hands all of it to
// the kernel, inline as far as the kernel takes it, and completes once the kernel took the last byte (or the
// socket failed). A write that comes while a flush waits for the kernel (a pong of the reading side) goes
// behind it, so the bytes reach the kernel in the order they were written. Gathered writes complete inline
// whatever their depth: gather messages of a few frames only.
//
// The socket must be in non-blocking mode (next_layer().non_blocking(true)) before writes start, and the caller must hold
// whatever serialises the stream's handlers, as it must for any operation on the stream.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/version.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

// Completing inside the initiating call relies on how Asio's write op, Beast's WebSocket write and Asio's SSL
// io_op start their next step: each returns right after it. On a Boost upgrade, re-read those three
// (asio/impl/write.hpp, beast/websocket/impl/write.hpp, asio/ssl/detail/io.hpp) for any work done after
// starting the next step, then run the send path's interleaving tests under ThreadSanitizer.
static_assert(BOOST_VERSION == 108100, "EagerWriteSocket's inline completion was checked against Boost 1.81");

namespace velto {

// A write's completion handler that first adds the bytes written to a count; Asio sees the handler inside
// (its executor, allocator and cancellation slot) through the associator below.
template <typename Handler>
class CountingHandler {
 public:
  CountingHandler(Handler handler, std::uint64_t& count) : handler_(std::move(handler)), count_(count) {}
  void operator()(boost::system::error_code ec, std::size_t written) {
    count_ += written;
    std::move(handler_)(ec, written);
  }
  const Handler& Inner() const noexcept { return handler_; }

 private:
  Handler handler_;
  std::uint64_t& count_;
};

class EagerWriteSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit EagerWriteSocket(const executor_type& executor) : socket_(executor) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (gathering_ || !held_.empty()) {
      const std::size_t size = boost::asio::buffer_size(buffers);
      const std::size_t at = held_.size();
      held_.resize(at + size);
      boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, size), buffers);
      std::forward<Handler>(handler)(boost::system::error_code(), size);
      return;
    }
    if (inlineDepth < kMaxInlineDepth) {
      boost::system::error_code ec;
      const std::size_t written = socket_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block) {
        written_ += written;
        ++inlineDepth;
        std::forward<Handler>(handler)(ec, written);
        --inlineDepth;
        return;
      }
    }
    socket_.async_write_some(buffers,
                             CountingHandler<std::decay_t<Handler>>(std::forward<Handler>(handler), written_));
  }

  // The bytes the kernel has taken so far; under whatever serialises the stream's handlers.
  std::uint64_t Written() const noexcept { return written_; }
  // The bytes written to the socket so far, the gathered ones included: the count at the end of the last write.
  std::uint64_t Accepted() const noexcept { return written_ + held_.size() - flushed_; }

  void StartGathering() noexcept { gathering_ = true; }
  // Ends gathering and hands what was gathered to the kernel; done(error) once it took all of it, or failed.
  void AsyncFlush(std::function<void(boost::system::error_code)> done) {
    gathering_ = false;
    flushDone_ = std::move(done);
    FlushSome();
  }

  static constexpr int kMaxInlineDepth = 16;

 private:
  // How many inline completions are running on this thread's stack, one inside the other.
  static inline thread_local int inlineDepth = 0;

  void FlushSome() {
    while (flushed_ < held_.size()) {
      boost::system::error_code ec;
      const std::size_t wrote = socket_.write_some(boost::asio::buffer(held_.data() + flushed_, held_.size() - flushed_), ec);
      if (ec == boost::asio::error::would_block) {
        socket_.async_wait(socket_type::wait_write, [this](boost::system::error_code waited) {
          if (waited) {
            EndFlush(waited);
          } else {
            FlushSome();
          }
        });
        return;
      }
      if (ec) {
        EndFlush(ec);
        return;
      }
      flushed_ += wrote;
      written_ += wrote;
    }
    EndFlush({});
  }

  void EndFlush(boost::system::error_code ec) {
    held_.clear();
    flushed_ = 0;
    std::exchange(flushDone_, nullptr)(ec);
  }

  socket_type socket_;
  std::uint64_t written_ = 0;
  bool gathering_ = false;
  std::string held_;         // gathered, or behind a flush, and not yet taken by the kernel from flushed_ on
  std::size_t flushed_ = 0;  // of held_, what the kernel took
  std::function<void(boost::system::error_code)> flushDone_;
};

// The closing handshake's end of TCP, as for a plain socket; found by Beast through argument lookup.
inline void teardown(boost::beast::role_type role, EagerWriteSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, EagerWriteSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velto

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, velto::CountingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(const velto::CountingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.Inner());
  }
  static auto get(const velto::CountingHandler<Handler>& h, const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.Inner(), candidate)) {
    return Associator<Handler, DefaultCandidate>::get(h.Inner(), candidate);
  }
};
