/*
 * Runs a WebSocket and upload server for tests, with a thread for each connection taken.
 * Accepted's thread reads the HTTP head, then either records a POST body as an upload or answers
 * the handshake, lists the connection and stays in Serve until it ends. Test threads don't touch
 * the socket: they queue frames or set flags under the connection's mutex_ and signal its eventfd,
 * and Serve does the reading and writing. What arrives goes back through fields under the same
 * mutex_, with changed_ waking the Wait calls.
 */
#include "support/test_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/text.hpp"
#include "support/child.hpp"
#include "support/listener.hpp"

namespace velto::test {

namespace {

std::string Base64(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes four characters for each three bytes begun and then a NUL: 20 bytes
  // need 4 * 7 + 1 = 29, and the returned 28 leaves the NUL out.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The key goes in as the text the client sent, not decoded, and the raw 20 digest bytes are
// encoded, not their hex form; a WebSocket client refuses the upgrade when the result differs.
std::string AcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof digest);
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Clears an eventfd that was signalled.
void ClearWake(int wake) {
  // The eventfd is non-blocking, so this returns at once when nothing was signalled; one read
  // takes the whole count, however many wakes were added.
  std::uint64_t count = 0;
  static_cast<void>(::read(wake, &count, sizeof count));
}

void Run(const std::vector<std::string>& argv, const std::string& directory) {
  const auto result = RunToEnd(argv, {.workingDirectory = directory});
  if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

TestCertificates::TestCertificates() {
  const std::string dir = dir_.Path().string();
  // Written first because the last openssl step reads it; the names in it cover both hosts that
  // Url uses.
  dir_.Write("server.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  // The order matters: the CA key and certificate made here sign the server's request in the third
  // step. -nodes leaves the keys unencrypted, so that nothing asks for a passphrase.
  Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Velto Test CA", "-days", "2"},
      dir);
  Run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
      dir);
  Run({"/usr/bin/openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext"},
      dir);
}

// The byte stream under a connection: a socket, with TLS when the backend has it.
struct ServerConnection::Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the handshake request

  // Runs when the last holder lets go of the connection, which may be long after Serve ended.
  ~Stream() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  std::size_t offset = 0;  // of the unread part of pending
  // A slow reader's bound on each read, and its pause after it.
  std::size_t readBytes = 65536;
  std::chrono::milliseconds readPause{0};

  // Takes bytes from pending first and reads the socket only when those are used up, so a frame's
  // head, length and payload can come from one read. False means the end, an error or the receive
  // timeout, perhaps with part of data filled.
  bool ReadExact(char* data, std::size_t size) {
    while (size > 0) {
      if (offset == pending.size()) {
        // Reads in large pieces, so that the backend keeps up with a client that writes as fast as it can, into
        // room that is not zeroed first: a read brings one small frame as often as many, and zeroing 64 KiB
        // for each was most of what the backend did under the sanitizers.
        long n = 0;
        pending.resize_and_overwrite(readBytes, [&](char* room, std::size_t roomSize) {
          n = ReadSome(room, roomSize);
          return n > 0 ? static_cast<std::size_t>(n) : 0;
        });
        offset = 0;
        if (n <= 0) return false;
        if (readPause.count() > 0) std::this_thread::sleep_for(readPause);
      }
      const std::size_t n = std::min(size, pending.size() - offset);
      std::memcpy(data, pending.data() + offset, n);
      offset += n;
      data += n;
      size -= n;
    }
    return true;
  }
  long ReadSome(char* data, std::size_t size) {
    return ssl != nullptr ? SSL_read(ssl, data, static_cast<int>(size)) : ::read(fd, data, size);
  }
  // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a send to a
  // closed connection fail instead of raising SIGPIPE, which would end the test process.
  bool WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long n = ssl != nullptr ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                    : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // poll sees only the socket: without this check it would wait for bytes that already sit in
  // pending or, decrypted, inside OpenSSL.
  bool Buffered() const { return offset < pending.size() || (ssl != nullptr && SSL_pending(ssl) > 0); }
  bool Readable(int milliseconds) {
    if (Buffered()) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) > 0;
  }
  // Waits until the client sent something or wake was signalled (which is then cleared); true for the
  // former.
  bool ReadableUnlessWoken(int wake) {
    if (Buffered()) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return false;
    // The wake wins when both are ready, so that Serve looks at its flags and queue before it
    // reads; the client's bytes stay for a later round.
    if ((p[1].revents & POLLIN) != 0) {
      ClearWake(wake);
      return false;
    }
    return true;
  }
};

ServerConnection::ServerConnection() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::runtime_error("test backend: eventfd failed");
}

ServerConnection::~ServerConnection() { ::close(wake_); }

// The eventfd keeps its count until it is read, so a wake sent while Serve is busy ends its next
// poll at once, and several merge into one. The state must be changed before the wake, or Serve
// could look too early.
void ServerConnection::WakeServe() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(wake_, &one, sizeof one));
}

std::optional<ReceivedMessage> ServerConnection::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A message already queued is returned without waiting. With keepMessages_ off none are queued,
  // and the call runs to its timeout.
  if (!changed_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  ReceivedMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

// close_ is left in place, so later calls return it again; a close without a code gives an empty
// string, not nullopt.
std::optional<std::string> ServerConnection::WaitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return close_.has_value(); });
  return close_;
}

std::optional<std::string> ServerConnection::WaitForPong(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !pongs_.empty(); })) return std::nullopt;
  std::string pong = pongs_.front();
  pongs_.pop_front();
  return pong;
}

bool ServerConnection::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return disconnected_; });
}

std::size_t ServerConnection::MessageCount() {
  std::lock_guard lock(mutex_);
  return messageCount_;
}

// Returns the count on a timeout too, so the caller must compare it with count to tell the two
// apart.
std::size_t ServerConnection::WaitForMessageCountAbove(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return messageCount_ > count; });
  return messageCount_;
}

// Only encodes and queues; Serve writes the bytes later, in queue order. frame.masked is ignored,
// since a server's frames go unmasked.
void ServerConnection::SendFrame(const Frame& frame) {
  std::string bytes;
  bytes += static_cast<char>((frame.fin ? 0x80 : 0) | frame.opcode);
  const std::size_t size = frame.payload.size();
  // A size of 5 fits the second byte; 300 becomes 126, 0x01, 0x2C; 65536 becomes 127 and eight
  // bytes, high byte first.
  if (size < 126) {
    bytes += static_cast<char>(size);
  } else if (size < 65536) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(size >> 8);
    bytes += static_cast<char>(size & 0xFF);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((size >> shift) & 0xFF);
  }
  bytes += frame.payload;
  {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(bytes));
  }
  WakeServe();
}

// The code goes high byte first: 1000 is 0x03E8, sent as 0x03 0xE8. The frame's first byte, 0x80 |
// 8 = 0x88, is how Serve notices that a close went out.
void ServerConnection::SendClose(std::uint16_t code, const std::string& reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  SendFrame({8, true, false, payload + reason});
}

void ServerConnection::PauseReading(bool paused) {
  {
    std::lock_guard lock(mutex_);
    readingPaused_ = paused;
  }
  WakeServe();
}

// Serve checks the flag before it takes outgoing_, so frames still queued then are not sent.
void ServerConnection::Drop() {
  {
    std::lock_guard lock(mutex_);
    dropRequested_ = true;
  }
  WakeServe();
}

bool ServerConnection::ReadFrame(Frame& frame) {
  unsigned char head[2];
  if (!stream_->ReadExact(reinterpret_cast<char*>(head), 2)) return false;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  frame.masked = (head[1] & 0x80) != 0;
  std::uint64_t size = head[1] & 0x7F;
  if (size >= 126) {
    unsigned char extended[8];
    const std::size_t bytes = size == 126 ? 2 : 8;
    if (!stream_->ReadExact(reinterpret_cast<char*>(extended), bytes)) return false;
    size = 0;
    // High byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < bytes; ++i) size = size << 8 | extended[i];
  }
  // Stays zero for an unmasked frame, so that the XOR below leaves its payload as it is.
  unsigned char mask[4] = {};
  if (frame.masked && !stream_->ReadExact(reinterpret_cast<char*>(mask), 4)) return false;
  frame.payload.assign(size, '\0');
  if (size > 0 && !stream_->ReadExact(frame.payload.data(), size)) return false;
  for (std::size_t i = 0; i < size; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  return true;
}

void ServerConnection::Serve() {
  // Both live across rounds, so that a ping or pong between the fragments of a message leaves it
  // intact.
  ReceivedMessage partial;
  bool inMessage = false, closeSentByUs = false;
  for (;;) {
    std::deque<std::string> toSend;
    bool paused = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || dropRequested_) break;
      // Swapped out under the lock but written without it: a write that blocks on a slow client
      // must not hold up the test threads that need mutex_.
      toSend.swap(outgoing_);
      paused = readingPaused_;
    }
    for (const auto& bytes : toSend) {
      if (static_cast<std::uint8_t>(bytes[0]) == 0x88) closeSentByUs = true;
      stream_->WriteAll(bytes);
    }
    if (paused) {
      // Nothing is read until the pause ends (or the drop or the stop come); frames to send wake it too.
      pollfd wake{wake_, POLLIN, 0};
      static_cast<void>(::poll(&wake, 1, -1));
      ClearWake(wake_);
      continue;
    }
    if (!stream_->ReadableUnlessWoken(wake_)) continue;
    Frame frame;
    if (!ReadFrame(frame)) break;
    std::unique_lock lock(mutex_);
    if (frame.opcode == 9) {
      // SendFrame locks mutex_ itself and would deadlock if it were still held; the pong goes out
      // at the top of the next round.
      lock.unlock();
      SendFrame({10, true, false, frame.payload});
      continue;
    }
    if (frame.opcode == 10) {
      pongs_.push_back(frame.payload);
    } else if (frame.opcode == 8) {
      close_ = frame.payload;
      changed_.notify_all();
      lock.unlock();
      if (ignoreClose_) continue;
      if (!closeSentByUs) {
        // Answer with the same code, as a server does; then end TCP.
        Frame answer{8, true, false, frame.payload.substr(0, 2)};
        // SendFrame is used for its encoding; the queue is then written here because the loop may
        // end before another round. closeSentByUs keeps the client's answer to our own close from
        // being answered in turn.
        SendFrame(answer);
        std::deque<std::string> last;
        {
          std::lock_guard again(mutex_);
          last.swap(outgoing_);
        }
        for (const auto& bytes : last) stream_->WriteAll(bytes);
      }
      if (!keepTcpAfterClose_) break;
      continue;
    } else {
      if (!inMessage) {
        partial = ReceivedMessage{frame.opcode, "", {}};
        inMessage = true;
      }
      partial.payload += frame.payload;
      partial.frames.push_back(frame);
      if (frame.fin) {
        // Counted on the frame with fin, so a message in three fragments counts once, kept or not.
        ++messageCount_;
        if (keepMessages_) messages_.push_back(std::move(partial));
        inMessage = false;
      }
    }
    changed_.notify_all();
  }
  ::shutdown(stream_->fd, SHUT_RDWR);
  // The shutdown ends TCP for the client now, though the descriptor stays open while anyone holds
  // the connection. Each way out of the loop comes here, a Drop or the stop included.
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  changed_.notify_all();
}

TestBackend::TestBackend() : TestBackend(Options{}) {}

TestBackend::TestBackend(Options options) : options_(options), acceptor_(options.port, "test backend") {
  if (options_.tls) {
    certificates_ = std::make_unique<TestCertificates>();
    tls_ = NewServerTlsContext(*certificates_, "test backend");
  }
  // Started last, because a connection may come at once and its thread needs tls_.
  acceptor_.Start([this](int fd) { Accepted(fd); });
}

// stopping_ is set first, under mutex_, so that Accepted starts no more threads and waiting
// handshakes end at their next check. The joins come after the lock is released, as those threads
// take it too, and the TLS context is freed once they have all ended.
TestBackend::~TestBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();  // a handshake held
    for (const auto& connection : connections_) {
      std::lock_guard inner(connection->mutex_);
      connection->stopping_ = true;
      connection->WakeServe();
    }
  }
  acceptor_.Stop();
  for (auto& thread : handshakeThreads_) thread.join();
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string TestBackend::Url() const {
  return options_.tls ? "wss://localhost:" + std::to_string(Port()) : "ws://127.0.0.1:" + std::to_string(Port());
}

// Connections stay listed, so an index keeps naming the same one. request_ is complete before the
// listing, which lets Request read it without a lock.
std::shared_ptr<ServerConnection> TestBackend::WaitForConnection(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return connections_.size() > index; })) return nullptr;
  return connections_[index];
}

// Uploads are numbered by when their bodies were complete, not by when their connections were
// accepted.
std::optional<HttpRequest> TestBackend::WaitForUpload(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return uploads_.size() > index; })) return std::nullopt;
  return uploads_[index];
}

std::size_t TestBackend::UploadCount() {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

void TestBackend::HoldHandshakes(bool held) {
  std::lock_guard lock(mutex_);
  handshakesHeld_ = held;
  changed_.notify_all();
}

std::size_t TestBackend::AcceptedCount() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void TestBackend::Accepted(int fd) {
  // Held over both the check and the new thread, so that the destructor either joins the thread or
  // keeps it from starting.
  std::lock_guard lock(mutex_);
  if (stopping_) {
    ::close(fd);
    return;
  }
  ++accepted_;
  handshakeThreads_.emplace_back([this, fd] {
    auto connection = std::make_shared<ServerConnection>();
    connection->keepTcpAfterClose_ = options_.keepTcpAfterClose;
    connection->ignoreClose_ = options_.ignoreClose;
    connection->keepMessages_ = options_.keepMessages;
    connection->stream_ = std::make_unique<ServerConnection::Stream>();
    auto& stream = *connection->stream_;
    // From here the stream owns fd, so the early returns below close it by letting the connection
    // go.
    stream.fd = fd;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A client that stalls inside a TLS handshake or a frame can't hold the backend's end for ever.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Waits, in steps, so that the destructor can end a connection that never completes.
    const auto stopped = [&] {
      std::lock_guard guard(mutex_);
      return stopping_;
    };
    if (tls_ != nullptr) {
      stream.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) != 1) return;
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stopped()) return;
      if (!stream.Readable(20)) continue;
      char buffer[4096];
      const long n = stream.ReadSome(buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n");
    // A read may run past the head into an upload's body or the first frames; ReadExact hands
    // these bytes out before it reads more.
    stream.pending = head.substr(end + 4);
    head.resize(end);
    HandshakeRequest& request = connection->request_;
    std::size_t lineStart = 0;
    // With the lines "GET / HTTP/1.1" and "A: b" head is 20 long: they start at 0 and 16, and the
    // second sets lineStart to 22, which ends the loop.
    for (bool first = true; lineStart <= head.size(); first = false) {
      std::size_t lineEnd = head.find("\r\n", lineStart);
      if (lineEnd == std::string::npos) lineEnd = head.size();
      const std::string line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        request.method = line.substr(0, line.find(' '));
        const auto targetStart = line.find(' ') + 1;
        request.target = line.substr(targetStart, line.rfind(' ') - targetStart);
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        // Lower-case names make the lookups below independent of the client's spelling; a header
        // sent twice keeps its last value.
        request.headers[ToLower(line.substr(0, colon))] = Trimmed(line.substr(colon + 1));
      }
    }
    // Uploads leave in this branch, ahead of the delay, the hold and the choice of handshake, so
    // none of those affect them.
    if (!request.headers.contains("upgrade") && request.method == "POST") {
      HttpRequest upload{request.method, request.target, request.headers, head, {}};
      upload.body.resize(std::stoull(request.headers["content-length"]));
      if (!stream.ReadExact(upload.body.data(), upload.body.size())) return;
      {
        // Recorded before the answer is written, so that a client's 200 means the test can already
        // find the upload.
        std::lock_guard guard(mutex_);
        uploads_.push_back(std::move(upload));
        changed_.notify_all();
      }
      if (options_.unansweredUploads) {
        while (!stopped()) std::this_thread::sleep_for(20ms);
        return;
      }
      stream.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    std::this_thread::sleep_for(options_.handshakeDelay);
    {
      std::unique_lock held(mutex_);
      changed_.wait(held, [&] { return !handshakesHeld_ || stopping_; });
      if (stopping_) return;
    }
    if (options_.targetLimit > 0 && request.target.size() > options_.targetLimit) {
      stream.WriteAll("HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Only kAccept goes on; the other cases return before the connection is listed, so
    // WaitForConnection doesn't see them.
    switch (options_.handshake) {
      case Handshake::kSilent:
        while (!stopped()) std::this_thread::sleep_for(20ms);
        return;
      case Handshake::kGarbage:
        stream.WriteAll("garbage\r\n\r\n");
        return;
      case Handshake::kForbidden:
        stream.WriteAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      case Handshake::kAccept:
        break;
    }
    stream.WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + AcceptKey(request.headers["sec-websocket-key"]) + "\r\n\r\n");
    {
      // Checking and listing under one lock leaves no gap: the destructor either finds the
      // connection and stops it, or its stopping_ is seen here. Otherwise Serve could wait for a
      // wake that doesn't come.
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      connections_.push_back(connection);
      changed_.notify_all();
    }
    // Set only now, so that the slow reading applies to frames and not to the handshake.
    if (options_.readBytes > 0) {
      stream.readBytes = options_.readBytes;
      stream.readPause = options_.readPause;
    }
    connection->Serve();
  });
}

}  // namespace velto::test
