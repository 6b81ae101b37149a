// The WebSocket connection on Boost.Beast, Asio and OpenSSL, one class for plain and TLS streams alike (over
// NetStream), so that Beast's operations are built once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <semaphore>
#include <span>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/start_thread.hpp"
#include "net/dial.hpp"
#include "net/locked_executor.hpp"
#include "net/proxy.hpp"
#include "net/tcp_acked.hpp"
#include "net/websocket.hpp"

namespace velto {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kFrameBytes = 4096;

// The outcome of one operation, awaited by the caller that started it. Most writes complete inside their
// start, on the caller's thread, and then cost no wake-up at all.
class Completion {
 public:
  void Done(error_code ec) {
    ec_ = ec;
    if (state_.exchange(kDone, std::memory_order_acq_rel) == kWaiting) signal_.release();
  }
  error_code Wait() {
    if (state_.exchange(kWaiting, std::memory_order_acq_rel) != kDone) signal_.acquire();
    return ec_;
  }

 private:
  enum State { kPending, kWaiting, kDone };
  error_code ec_;
  std::atomic<State> state_{kPending};
  std::binary_semaphore signal_{0};
};

class BeastWebSocket final : public WebSocket {
 public:
  // Without permessage-deflate, which the agent never offers: Beast then leaves out its inflate and deflate
  // streams and their paths through every read and write (40 kB of code that would be resident).
  using Socket = websocket::stream<NetStream, /*deflateSupported=*/false>;

  // A TLS connection with tls's settings, or a plain one without.
  explicit BeastWebSocket(std::unique_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(MakeStream()), work_(net::make_work_guard(io_)) {}

  ~BeastWebSocket() override {
    if (!thread_.joinable()) return;
    net::post(executor_, [this] {
      ioLock_.AssertHeld();
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  // Starts the I/O thread, which the system may refuse (a task limit that the jobs share).
  Status StartIo() {
    VELTO_TRY_ASSIGN(thread_, StartThread("the connection's thread", [this] { io_.run(); }));
    return {};
  }

  Status Open(const Url& url, const std::optional<Proxy>& proxy, const DialOptions& options) {
    closeLinger_ = options.closeLinger;
    deadPeer_ = options.deadPeer;
    net::steady_timer deadline(executor_, options.timeout);
    bool timedOut = false;  // touched under ioLock_ only, read after both completions
    std::optional<Error> failure;
    // Both the steps and the deadline's handler end before this frame does: the handler always runs, fired
    // or cancelled.
    Completion stepsDone, deadlineDone;
    net::post(executor_, [&] {
      ioLock_.AssertHeld();
      deadline.async_wait([&](error_code ec) {
        ioLock_.AssertHeld();
        if (!ec) {
          timedOut = true;
          error_code ignored;
          beast::get_lowest_layer(ws_).close(ignored);
        }
        deadlineDone.Done({});
      });
      net::co_spawn(executor_, Steps(url, proxy, failure), [&](std::exception_ptr thrown) {
        if (thrown && !failure) failure = Error{"websocket: dial failed unexpectedly"};
        deadline.cancel();
        stepsDone.Done({});
      });
    });
    stepsDone.Wait();
    deadlineDone.Wait();
    if (timedOut) {
      // The URL's query holds the API token, so the error names the host alone.
      const std::string where = url.HostPort(url.scheme == "wss" ? "443" : "80");
      return Fail(fmt::format("websocket: dial {}: no connection within {} ms", where, options.timeout.count()));
    }
    if (failure) return std::unexpected(*failure);
    int fd = -1;
    {
      RecursiveMutexLock hold(ioLock_);
      fd = beast::get_lowest_layer(ws_).native_handle();
    }
    UniqueFd second(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    MutexLock info(infoMutex_);
    infoFd_ = std::move(second);
    return {};
  }

  Status WriteText(std::string_view text) override {
    MutexLock lock(writeMutex_);
    if (auto blocked = WriteBlocked()) return std::unexpected(*blocked);
    const error_code ec = StartAndWait([&](Completion& done) {
      ioLock_.AssertHeld();
      ws_.text(true);
      // The count is taken as the write completes, under the lock that every write holds. Only a control
      // frame that the library writes right after the message's last frame (a pong) could count in it too.
      ws_.async_write(net::buffer(text.data(), text.size()), [this, &done](error_code e, std::size_t) {
        ioLock_.AssertHeld();
        if (!e) writtenThrough_ = Bottom().Written();
        done.Done(e);
      });
    });
    if (ec) return RecordWriteFailure(ec);
    return {};
  }

  Status WriteTexts(std::span<const std::string_view> texts, std::span<std::uint64_t> ends,
                    std::size_t& taken) override {
    taken = 0;
    MutexLock lock(writeMutex_);
    if (auto blocked = WriteBlocked()) return std::unexpected(*blocked);
    Gathered gathered{texts, ends};
    const error_code ec = StartAndWait([&](Completion& done) {
      ioLock_.AssertHeld();
      gathered.done = &done;
      ws_.text(true);
      Bottom().StartGathering();
      GatherNext(gathered);
    });
    {
      RecursiveMutexLock hold(ioLock_);
      const std::uint64_t written = Bottom().Written();
      while (taken < gathered.next && ends[taken] <= written) ++taken;
      if (!ec) writtenThrough_ = written;
    }
    if (ec) return RecordWriteFailure(ec);
    return {};
  }

  Status WriteClose(std::uint16_t code) override {
    MutexLock lock(writeMutex_);
    if (auto blocked = WriteBlocked()) return std::unexpected(*blocked);
    {
      MutexLock state(stateMutex_);
      closeSent_ = true;
    }
    const error_code ec = StartAndWait([&](Completion& done) {
      ioLock_.AssertHeld();
      ws_.async_close(websocket::close_reason(code), [&done](error_code e) { done.Done(e); });
      StartLinger();
    });
    // The close op also waits for the peer's answer and the end of TCP; the linger cuts that wait short, and
    // a peer that stays silent, or ends TCP without closing TLS, does not make the close that went out a
    // failure.
    if (ec && !lingerExpired_ && ec != websocket::error::closed && ec != ssl::error::stream_truncated &&
        ec != net::error::eof) {
      MutexLock state(stateMutex_);
      writeError_ = Error{"websocket: write close: " + ec.message()};
      return std::unexpected(*writeError_);
    }
    return {};
  }

  Result<std::string> Read() override {
    MutexLock lock(readMutex_);
    {
      MutexLock state(stateMutex_);
      if (readError_) return std::unexpected(*readError_);
      if (dropped_) return std::unexpected(Error{"websocket: use of closed network connection"});
    }
    // Read straight into the text that is returned, so that a large message is held once: grown as the
    // message comes, never past the longest message that is read.
    std::string message;
    auto buffer = net::dynamic_buffer(message, kReadMessageMax);
    std::optional<websocket::close_reason> reason;
    const error_code ec = StartAndWait([&](Completion& done) {
      ioLock_.AssertHeld();
      ws_.async_read(buffer, [&](error_code e, std::size_t) {
        ioLock_.AssertHeld();
        if (e && ws_.reason().code != websocket::close_code::none) reason = ws_.reason();
        done.Done(e);
      });
    });
    if (!ec) return message;
    MutexLock state(stateMutex_);
    // A message announced as longer than the limit, or one that outgrew the buffer in fragments.
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      readError_ = Error{fmt::format(
          "websocket: read: a message longer than {} bytes, the most that is read; the connection is closed",
          kReadMessageMax)};
    } else if (reason) {
      readError_ = Error{fmt::format("websocket: close {}{}{}", static_cast<unsigned>(reason->code),
                                     reason->reason.empty() ? "" : ": ", reason->reason.c_str())};
    } else if (dropped_ || ec == net::error::operation_aborted) {
      readError_ = Error{"websocket: use of closed network connection"};
    } else if (closeAnswered_ || ec == websocket::error::closed) {
      readError_ = Error{"websocket: close 1005 (no status)"};
    } else {
      readError_ = Error{"websocket: read: " + ec.message()};
    }
    return std::unexpected(*readError_);
  }

  Status CloseNetwork() override {
    error_code result;
    {
      MutexLock state(stateMutex_);
      dropped_ = true;
    }
    {
      RecursiveMutexLock hold(ioLock_);
      beast::get_lowest_layer(ws_).close(result);
    }
    {
      // The last descriptor of the socket: the connection ends here.
      MutexLock info(infoMutex_);
      infoFd_.Reset();
    }
    if (result) return Fail("websocket: close: " + result.message());
    return {};
  }

  bool Writable() override {
    RecursiveMutexLock hold(ioLock_);
    auto& socket = beast::get_lowest_layer(ws_);
    if (!socket.is_open()) return false;
    pollfd event{socket.native_handle(), POLLOUT, 0};
    return ::poll(&event, 1, 0) == 1 && (event.revents & POLLOUT) != 0 && (event.revents & (POLLERR | POLLHUP)) == 0;
  }

  std::uint64_t WrittenThrough() override { return writtenThrough_; }

  std::optional<std::uint64_t> Acknowledged() override {
    MutexLock info(infoMutex_);
    return AcknowledgedNow();
  }

  std::optional<std::uint64_t> Retire(Ending ending) override {
    {
      MutexLock state(stateMutex_);
      dropped_ = true;
    }
    if (ending == Ending::kOrderly) EndAfterWhatWasWritten();
    std::optional<std::uint64_t> acknowledged;
    {
      MutexLock info(infoMutex_);
      acknowledged = AcknowledgedNow();
      std::uint64_t written = 0;
      {
        RecursiveMutexLock hold(ioLock_);
        written = Bottom().Written();
      }
      if (infoFd_ && acknowledged.value_or(0) < written) {
        // A reset, not TCP's end: the kernel would go on sending what it holds after the count was read.
        const linger reset{1, 0};
        ::setsockopt(infoFd_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
    }
    static_cast<void>(CloseNetwork());
    return acknowledged;
  }

 private:
  EagerWriteSocket& Bottom() VELTO_REQUIRES(ioLock_) { return ws_.next_layer().next_layer(); }

  // A WriteTexts in progress: the messages are written one after the other, each from the completion of the
  // one before (inline, as gathered writes complete), then flushed.
  struct Gathered {
    std::span<const std::string_view> texts;
    std::span<std::uint64_t> ends;
    Completion* done = nullptr;
    std::size_t next = 0;   // the next to write
    bool starting = false;  // GatherNext is starting a message's write
    bool completedInline = false;
    error_code failed;
  };

  void GatherNext(Gathered& gathered) VELTO_REQUIRES(ioLock_) {
    while (gathered.next < gathered.texts.size() && !gathered.failed) {
      const std::string_view text = gathered.texts[gathered.next];
      gathered.starting = true;
      gathered.completedInline = false;
      ws_.async_write(net::buffer(text.data(), text.size()), [this, &gathered](error_code e, std::size_t) {
        ioLock_.AssertHeld();
        if (e) {
          gathered.failed = e;
        } else {
          gathered.ends[gathered.next++] = Bottom().Accepted();
        }
        // Inline, the loop goes on; otherwise (a write of the library's own went first) it goes on from here.
        if (gathered.starting) {
          gathered.completedInline = true;
        } else {
          GatherNext(gathered);
        }
      });
      gathered.starting = false;
      if (!gathered.completedInline) return;
    }
    // What was gathered goes to the kernel, also after a failure, so that the gathering ends.
    Bottom().AsyncFlush([this, &gathered](error_code e) {
      ioLock_.AssertHeld();
      gathered.done->Done(gathered.failed ? gathered.failed : e);
    });
  }

  // TCP's end after the last byte written; what the peer still sends is read and dropped until it ends TCP
  // too. The peer gets the close linger to do so, counted afresh whenever it shows progress (it
  // acknowledges more of what was written, or sends something), so that a backend that is still reading is
  // not cut off; never longer than the dead-peer bound in all.
  void EndAfterWhatWasWritten() {
    // Held throughout, so that nothing on the I/O thread (the linger, say) closes the descriptor while it is
    // read here; nothing else is in flight on a connection being retired.
    RecursiveMutexLock hold(ioLock_);
    auto& socket = beast::get_lowest_layer(ws_);
    if (!socket.is_open()) return;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const int fd = socket.native_handle();
    const auto giveUp = std::chrono::steady_clock::now() + deadPeer_;
    auto deadline = std::min(giveUp, std::chrono::steady_clock::now() + closeLinger_);
    std::uint64_t acknowledged = TcpBytesAcknowledged(fd).value_or(0);
    char discard[4096];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd event{fd, POLLIN, 0};
      const int ready = ::poll(&event, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
      if (ready < 0 && errno != EINTR) break;
      bool progress = false;
      if (ready > 0) {
        const ssize_t got = ::recv(fd, discard, sizeof discard, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        progress = got > 0;
      }
      if (const std::uint64_t now = TcpBytesAcknowledged(fd).value_or(0); now > acknowledged) {
        acknowledged = now;
        progress = true;
      }
      if (progress) deadline = std::min(giveUp, std::chrono::steady_clock::now() + closeLinger_);
    }
  }

  // The kernel's count, which takes in a FIN once acknowledged, is held to what was written.
  std::optional<std::uint64_t> AcknowledgedNow() VELTO_REQUIRES(infoMutex_) {
    if (!infoFd_) return std::nullopt;
    const auto acknowledged = TcpBytesAcknowledged(infoFd_.Get());
    if (!acknowledged) return std::nullopt;
    RecursiveMutexLock hold(ioLock_);
    return std::min(*acknowledged, Bottom().Written());
  }

  Socket MakeStream() {
    if (tls_) return Socket(EagerWriteSocket(executor_), *tls_);
    return Socket(EagerWriteSocket(executor_));
  }

  // After a close went out or was answered, the peer should end TCP; past the linger the socket is closed
  // here, which ends the pending read or close.
  void StartLinger() VELTO_REQUIRES(ioLock_) {
    linger_.expires_after(closeLinger_);
    linger_.async_wait([this](error_code ec) {
      ioLock_.AssertHeld();
      if (ec) return;
      lingerExpired_ = true;
      error_code ignored;
      // TCP's end goes out now, though the socket's second descriptor keeps it until the connection retires.
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close(ignored);
    });
  }

  // Starts an operation on the caller's thread under ioLock_, as a handler on the I/O thread would, and waits
  // for its completion: at once when the socket took a write whole, else from the I/O thread.
  template <typename Start>
  error_code StartAndWait(Start start) {
    // On the I/O thread the recursive lock would let the start through and the wait would never end.
    if (std::this_thread::get_id() == thread_.get_id()) {
      VELTO_FATAL("websocket: an operation was started on the connection's own I/O thread");
    }
    Completion completion;
    {
      RecursiveMutexLock hold(ioLock_);
      start(completion);
    }
    return completion.Wait();
  }

  std::optional<Error> WriteBlocked() {
    MutexLock state(stateMutex_);
    if (writeError_) return writeError_;
    if (dropped_) return Error{"websocket: use of closed network connection"};
    if (closeSent_ || closeAnswered_) return Error{"websocket: close sent"};
    return std::nullopt;
  }

  std::unexpected<Error> RecordWriteFailure(error_code ec) {
    MutexLock state(stateMutex_);
    // A write that waited for the answer to the backend's close is aborted by it, and says so.
    if (dropped_) {
      writeError_ = Error{"websocket: use of closed network connection"};
    } else if (closeAnswered_ || ec == websocket::error::closed) {
      writeError_ = Error{"websocket: close sent"};
    } else if (ec == net::error::operation_aborted) {
      writeError_ = Error{"websocket: use of closed network connection"};
    } else {
      writeError_ = Error{"websocket: write: " + ec.message()};
    }
    return std::unexpected(*writeError_);
  }

  // The dial's steps in order, on the I/O thread; the first failure is stored and ends them. Its resumptions
  // run under ioLock_, as every handler does.
  net::awaitable<void> Steps(const Url& url, const std::optional<Proxy>& proxy, std::optional<Error>& failure)
      VELTO_REQUIRES(ioLock_) {
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    const auto fail = [&](std::string text) { failure = Error{std::move(text)}; };

    const DialPlan plan{.host = url.host,
                        .port = url.port.empty() ? (tls_ ? "443" : "80") : url.port,
                        .proxy = proxy,
                        .deadPeer = deadPeer_};
    if (auto dialled = co_await velto::Dial(ws_.next_layer(), plan); !dialled) {
      failure = std::move(dialled).error();
      co_return;
    }

    ws_.read_message_max(kReadMessageMax);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kFrameBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      ioLock_.AssertHeld();
      if (kind == websocket::frame_type::close) {
        MutexLock state(stateMutex_);
        closeAnswered_ = true;
        StartLinger();
      }
    });
    const std::string hostHeader = url.Authority();
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
      // Beast writes the token in lower case; peers compare it without case, but the protocol's own text is
      // "Upgrade".
      request.set(http::field::connection, "Upgrade");
    }));
    websocket::response_type answer;
    co_await ws_.async_handshake(answer, hostHeader, url.target, token);
    if (ec == websocket::error::upgrade_declined) {
      // The status says whether the request itself was refused, which the same request would be again, or
      // the server could not take it now (408, 429, 5xx).
      const unsigned status = answer.result_int();
      const bool refused = status >= 400 && status < 500 && status != 408 && status != 429;
      failure = Error{fmt::format("websocket: bad handshake: {} (HTTP {} {})", ec.message(), status,
                                  std::string_view(answer.reason())),
                      refused ? Error::Kind::kRefused : Error::Kind::kFailed};
      co_return;
    }
    if (ec) co_return fail("websocket: bad handshake: " + ec.message());
  }

  // The locks, in the order in which they are taken: one write and one read at a time; the second
  // descriptor; everything done with ws_; the connection's state.
  Mutex writeMutex_;
  Mutex readMutex_;
  Mutex infoMutex_ VELTO_ACQUIRED_AFTER(writeMutex_, readMutex_);
  // Serialises everything done with ws_: its handlers on the I/O thread, and the operations that callers
  // start on their own threads.
  RecursiveMutex ioLock_ VELTO_ACQUIRED_AFTER(infoMutex_);
  Mutex stateMutex_ VELTO_ACQUIRED_AFTER(ioLock_);

  std::unique_ptr<ssl::context> tls_;
  net::io_context io_;
  net::any_io_executor executor_{LockedExecutor(io_, ioLock_)};
  Socket ws_ VELTO_GUARDED_BY(ioLock_);
  net::executor_work_guard<net::io_context::executor_type> work_;
  // Set by Open before the connection is used.
  std::chrono::milliseconds closeLinger_{1000};
  std::chrono::milliseconds deadPeer_{60'000};
  net::steady_timer linger_ VELTO_GUARDED_BY(ioLock_){executor_};
  std::atomic<bool> lingerExpired_{false};

  // A second descriptor of the socket, so that the kernel's count of what the peer acknowledged stays
  // readable when something below (the closing handshake's end of TCP, the linger) closed the socket's own;
  // the connection ends when both are closed.
  UniqueFd infoFd_ VELTO_GUARDED_BY(infoMutex_);
  std::atomic<std::uint64_t> writtenThrough_{0};

  std::optional<Error> writeError_ VELTO_GUARDED_BY(stateMutex_), readError_ VELTO_GUARDED_BY(stateMutex_);
  bool closeSent_ VELTO_GUARDED_BY(stateMutex_) = false;
  bool closeAnswered_ VELTO_GUARDED_BY(stateMutex_) = false;
  bool dropped_ VELTO_GUARDED_BY(stateMutex_) = false;

  // Started by StartIo, once every member it may touch exists.
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> DialWebSocket(const Url& url, const DialOptions& options) {
  if (url.scheme != "ws" && url.scheme != "wss") return Fail("websocket: bad scheme \"" + url.scheme + "\"");
  if (url.hasUserinfo) return Fail("websocket: user information in the URL is not allowed");
  VELTO_TRY_ASSIGN(const auto proxy, ProxyFor(url));
  std::unique_ptr<boost::asio::ssl::context> tls;
  if (url.scheme == "wss") {
    VELTO_TRY_ASSIGN(tls, ClientTls());
  }
  auto socket = std::make_shared<BeastWebSocket>(std::move(tls));
  if (auto started = socket->StartIo(); !started) {
    // This attempt fails as an unreachable backend would, and the next one tries again. Logged here, though
    // the failures of attempts are not, because it is the host that failed, not the backend.
    const std::string text = fmt::format("websocket: dial {}: {}", url.HostPort(url.scheme == "wss" ? "443" : "80"),
                                         started.error().text);
    VELTO_LOG("{}", text);
    return Fail(text);
  }
  VELTO_TRY(socket->Open(url, proxy, options));
  return socket;
}

}  // namespace velto
