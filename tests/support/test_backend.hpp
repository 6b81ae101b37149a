// TestBackend is a WebSocket server on loopback for tests: plain (ws) or TLS (wss, with a certificate from
// a CA made at test time). It speaks the protocol from raw bytes so that tests see the wire itself: every
// handshake request, every frame of every message, the close code. It can send messages, raw frames, pings
// and closes, and drop connections. A plain HTTP POST on its port is taken as a results upload, recorded and
// answered with 200. Each accepted connection is served by a thread of its own; the destructor ends them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_request.hpp"
#include "support/listener.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

using namespace std::chrono_literals;

struct Frame {
  std::uint8_t opcode = 1;
  bool fin = true;
  bool masked = true;
  std::string payload;
};

struct ReceivedMessage {
  std::uint8_t opcode = 1;  // of the first frame
  std::string payload;
  std::vector<Frame> frames;
};

struct HandshakeRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The certificate files of a test CA and of a server certificate for localhost and 127.0.0.1 signed by it.
class TestCertificates {
 public:
  TestCertificates();
  std::string CaFile() const { return (dir_ / "ca.pem").string(); }
  std::string CertFile() const { return (dir_ / "server.pem").string(); }
  std::string KeyFile() const { return (dir_ / "server.key").string(); }
  std::string Directory() const { return dir_.Path().string(); }

 private:
  TempDir dir_;
};

class ServerConnection {
 public:
  ServerConnection();
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  const HandshakeRequest& Request() const { return request_; }

  // The next data message from the client, in order; nullopt after timeout.
  std::optional<ReceivedMessage> NextMessage(std::chrono::milliseconds timeout = 10s);
  // The close message the client sent: its payload (two code bytes, then the reason); nullopt after timeout.
  std::optional<std::string> WaitForClose(std::chrono::milliseconds timeout = 10s);
  std::optional<std::string> WaitForPong(std::chrono::milliseconds timeout = 10s);
  // True once the client has ended the TCP connection.
  bool WaitForDisconnect(std::chrono::milliseconds timeout = 10s);
  std::size_t MessageCount();
  // The count of data messages once it is above count, or after timeout.
  std::size_t WaitForMessageCountAbove(std::size_t count, std::chrono::milliseconds timeout);

  void SendFrame(const Frame& frame);
  void SendText(const std::string& text) { SendFrame({1, true, false, text}); }
  void SendPing(const std::string& data) { SendFrame({9, true, false, data}); }
  // A close frame with code and reason; the backend then waits for the client's answer.
  void SendClose(std::uint16_t code, const std::string& reason = "");
  // Ends TCP at once.
  void Drop();
  // Stops reading from the client (its messages pile up in TCP's buffers until the client's writes block),
  // or reads again.
  void PauseReading(bool paused);

 private:
  friend class TestBackend;
  struct Stream;
  void Serve();
  bool ReadFrame(Frame& frame);
  // Wakes Serve from its wait for the client, to take up what changed: a frame to send, a pause, a drop or
  // the stop.
  void WakeServe();

  const int wake_;  // eventfd
  std::unique_ptr<Stream> stream_;
  HandshakeRequest request_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReceivedMessage> messages_;  // guarded by mutex_, as the fields below
  std::deque<std::string> pongs_;
  std::optional<std::string> close_;
  bool disconnected_ = false;
  std::deque<std::string> outgoing_;
  bool dropRequested_ = false, stopping_ = false, readingPaused_ = false;
  bool keepTcpAfterClose_ = false;
  bool ignoreClose_ = false;
  bool keepMessages_ = true;
  std::size_t messageCount_ = 0;
};

class TestBackend {
 public:
  enum class Handshake { kAccept, kSilent, kGarbage, kForbidden };
  struct Options {
    bool tls = false;
    Handshake handshake = Handshake::kAccept;
    // After answering a client's close: keep TCP open instead of ending it, as a misbehaving backend would.
    bool keepTcpAfterClose = false;
    // Leave a client's close unanswered and TCP open, as a backend that hangs would.
    bool ignoreClose = false;
    // Count data messages instead of keeping them, for long runs.
    bool keepMessages = true;
    // The port to listen on; 0 takes a free one.
    std::uint16_t port = 0;
    // How long the answer to the opening handshake is held back.
    std::chrono::milliseconds handshakeDelay{0};
    // Take uploads but never answer them, as a hung endpoint would.
    bool unansweredUploads = false;
    // A handshake whose request target is longer is answered 414 URI Too Long, as a server answers one past
    // its bound; 0 for none.
    std::size_t targetLimit = 0;
    // A backend slow to read: each read of a connection's messages takes at most this many bytes and is
    // followed by readPause, so that the client's writes wait on TCP's window; 0 for no limit.
    std::size_t readBytes = 0;
    std::chrono::milliseconds readPause{0};
  };

  TestBackend();
  explicit TestBackend(Options options);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  std::uint16_t Port() const { return acceptor_.Port(); }
  // ws://127.0.0.1:PORT, or wss://localhost:PORT with TLS.
  std::string Url() const;
  const TestCertificates* Certificates() const { return certificates_.get(); }

  // The index-th accepted and upgraded connection (0 is the first); nullptr after timeout.
  std::shared_ptr<ServerConnection> WaitForConnection(std::size_t index, std::chrono::milliseconds timeout = 10s);
  // Raw TCP connections accepted, upgraded or not.
  std::size_t AcceptedCount();
  // The index-th upload received (0 is the first); nullopt after timeout.
  std::optional<HttpRequest> WaitForUpload(std::size_t index, std::chrono::milliseconds timeout = 10s);
  std::size_t UploadCount();
  // Holds every opening handshake that comes from now on unanswered until called with false, while uploads
  // are still taken: a backend whose connections can't be had for a while.
  void HoldHandshakes(bool held);

 private:
  void Accepted(int fd);

  Options options_;
  std::unique_ptr<TestCertificates> certificates_;
  void* tls_ = nullptr;  // SSL_CTX
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<ServerConnection>> connections_;  // guarded by mutex_
  std::vector<std::thread> handshakeThreads_;
  std::size_t accepted_ = 0;
  std::vector<HttpRequest> uploads_;
  bool stopping_ = false;
  bool handshakesHeld_ = false;
  LoopbackAcceptor acceptor_;
};

}  // namespace velto::test
