// AnyStream is one stream type for both kinds of connection: plain TCP, or TLS over TCP, each on the same
// socket type Bottom. Beast's WebSocket and HTTP operations are templates over their stream; on AnyStream
// each is built once for both kinds instead of once for each, which halves the code the compiler makes
// of them and the program that holds it. The kind is chosen at run time, behind one virtual call per
// read, write or teardown; the completion handler is carried in Asio's any_completion_handler, which
// keeps its executor, allocator and cancellation slot.
//
// A read or write is handed on with at most kMaxBuffers of its buffers, which a *_some operation may do:
// it then transfers from those alone, and the composed operations above it come back for the rest.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace velto {

template <typename Bottom>
class AnyStream {
 public:
  using executor_type = typename Bottom::executor_type;
  using next_layer_type = Bottom;
  using Tls = boost::asio::ssl::stream<Bottom>;
  using ReadWriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  static constexpr std::size_t kMaxBuffers = 16;

  // The first buffers of a sequence, as a sequence of one fixed type.
  template <typename Buffer>
  struct Buffers {
    std::array<Buffer, kMaxBuffers> items;
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  // A plain stream over bottom.
  explicit AnyStream(Bottom bottom) : kind_(std::make_unique<Plain>(std::move(bottom))) {}
  // A TLS stream over bottom, with tls's settings; its handshake is the caller's, through TlsLayer().
  AnyStream(Bottom bottom, boost::asio::ssl::context& tls) : kind_(std::make_unique<Secure>(std::move(bottom), tls)) {}

  executor_type get_executor() { return kind_->BottomLayer().get_executor(); }
  // The socket beneath, plain or under TLS.
  Bottom& next_layer() { return kind_->BottomLayer(); }
  // The TLS layer, or nullptr for a plain stream.
  Tls* TlsLayer() { return kind_->TlsLayer(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](ReadWriteHandler handler, const Buffers<boost::asio::mutable_buffer>& taken) {
          kind_->ReadSome(taken, std::move(handler));
        },
        token, Take<boost::asio::mutable_buffer>(buffers));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](ReadWriteHandler handler, const Buffers<boost::asio::const_buffer>& taken) {
          kind_->WriteSome(taken, std::move(handler));
        },
        token, Take<boost::asio::const_buffer>(buffers));
  }

  // The WebSocket's end of the connection: TLS's close_notify first when there is TLS, then TCP's.
  void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler) {
    kind_->AsyncTeardown(role, std::move(handler));
  }

 private:
  template <typename Buffer, typename Sequence>
  static Buffers<Buffer> Take(const Sequence& sequence) {
    Buffers<Buffer> taken;
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && taken.count < kMaxBuffers; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) taken.items[taken.count++] = buffer;
    }
    return taken;
  }

  // Operations that post their completion (Beast's timed stream, the teardown) ask its executor never to
  // block, which the type-erased handler's executor can't answer in Boost 1.81. The stream's own executor,
  // which the operations above it run on too, takes the completion instead.
  template <typename Stream, typename Handler>
  static auto OnStreamExecutor(Stream& stream, Handler handler) {
    return boost::asio::bind_executor(stream.get_executor(), std::move(handler));
  }

  struct Kind {
    virtual ~Kind() = default;
    virtual Bottom& BottomLayer() = 0;
    virtual Tls* TlsLayer() = 0;
    virtual void ReadSome(const Buffers<boost::asio::mutable_buffer>& buffers, ReadWriteHandler handler) = 0;
    virtual void WriteSome(const Buffers<boost::asio::const_buffer>& buffers, ReadWriteHandler handler) = 0;
    virtual void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler) = 0;
  };

  struct Plain final : Kind {
    explicit Plain(Bottom bottom) : stream(std::move(bottom)) {}
    Bottom& BottomLayer() override { return stream; }
    Tls* TlsLayer() override { return nullptr; }
    void ReadSome(const Buffers<boost::asio::mutable_buffer>& buffers, ReadWriteHandler handler) override {
      stream.async_read_some(buffers, OnStreamExecutor(stream, std::move(handler)));
    }
    void WriteSome(const Buffers<boost::asio::const_buffer>& buffers, ReadWriteHandler handler) override {
      stream.async_write_some(buffers, OnStreamExecutor(stream, std::move(handler)));
    }
    void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, OnStreamExecutor(stream, std::move(handler)));
    }
    Bottom stream;
  };

  struct Secure final : Kind {
    Secure(Bottom bottom, boost::asio::ssl::context& tls) : stream(std::move(bottom), tls) {}
    Bottom& BottomLayer() override { return stream.next_layer(); }
    Tls* TlsLayer() override { return &stream; }
    void ReadSome(const Buffers<boost::asio::mutable_buffer>& buffers, ReadWriteHandler handler) override {
      stream.async_read_some(buffers, OnStreamExecutor(stream, std::move(handler)));
    }
    void WriteSome(const Buffers<boost::asio::const_buffer>& buffers, ReadWriteHandler handler) override {
      stream.async_write_some(buffers, OnStreamExecutor(stream, std::move(handler)));
    }
    void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler) override {
      boost::beast::async_teardown(role, stream, OnStreamExecutor(stream, std::move(handler)));
    }
    Tls stream;
  };

  std::unique_ptr<Kind> kind_;
};

// The WebSocket's closing handshake ends the connection through this, found by Beast through argument
// lookup.
template <typename Bottom, typename Handler>
void async_teardown(boost::beast::role_type role, AnyStream<Bottom>& stream, Handler&& handler) {
  stream.AsyncTeardown(role, typename AnyStream<Bottom>::TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace velto
