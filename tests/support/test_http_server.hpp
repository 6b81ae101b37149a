// TestHttpServer is an HTTP/1.1 server on loopback for the upload tests, plain or with TLS (a certificate
// from a CA made at test time). It records every request as raw bytes and answers each one as the test
// scripted it: a response, a dropped connection, or silence. Every connection is closed after its one
// request. The destructor ends every connection and thread.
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
#include "support/test_backend.hpp"

namespace velto::test {

struct HttpAnswer {
  // kDrop ends the connection after the whole request, kDropMidBody after half of its body.
  enum class Kind { kRespond, kDrop, kDropMidBody, kSilent };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class TestHttpServer {
 public:
  struct Options {
    bool tls = false;
    std::uint16_t port = 0;  // 0 takes a free one
  };
  TestHttpServer();
  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t Port() const { return acceptor_.Port(); }
  // http://127.0.0.1:PORT, or https://localhost:PORT with TLS; path appended.
  std::string Url(const std::string& path = "") const;
  const TestCertificates* Certificates() const { return certificates_.get(); }

  // The answers to the next requests, in order; once they run out every request gets a 200 "ok".
  void Script(std::vector<HttpAnswer> answers);
  // The index-th request received (0 is the first); nullopt after timeout.
  std::optional<HttpRequest> WaitForRequest(std::size_t index, std::chrono::milliseconds timeout = 10s);
  std::size_t RequestCount();

 private:
  struct Connection;
  void Accepted(int fd);
  void Serve(int fd);

  Options options_;
  std::unique_ptr<TestCertificates> certificates_;
  void* tls_ = nullptr;  // SSL_CTX
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HttpAnswer> script_;  // guarded by mutex_, as the fields below
  std::vector<HttpRequest> requests_;
  std::vector<int> openFds_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  LoopbackAcceptor acceptor_;
};

}  // namespace velto::test
