/*
 * Serves one scripted HTTP exchange per connection, each on its own thread. The acceptor hands a
 * socket to Accepted, which starts Serve; that reads the head, takes the next answer from the
 * script, reads the body, records the request and then acts on the answer. The mutex guards the
 * script, the recorded requests and the open sockets, and waiting tests are woken through
 * changed_. Shutdown relies on breaking blocked reads first and joining the threads afterwards.
 */
#include "support/test_http_server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.hpp"
#include "support/listener.hpp"

namespace velto::test {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

TestHttpServer::TestHttpServer(Options options) : options_(options), acceptor_(options.port, "test http server") {
  if (options_.tls) {
    certificates_ = std::make_unique<TestCertificates>();
    tls_ = NewServerTlsContext(*certificates_, "test http server");
  }
  // Started last, because Serve reads tls_ without the lock and may run as soon as a client
  // connects.
  acceptor_.Start([this](int fd) { Accepted(fd); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes threads blocked on a socket but leaves the closing to Serve. The lock is
    // released before the joins, since finish needs it.
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.Stop();
  for (auto& thread : threads_) thread.join();
  // Freed only after the joins, as a serving thread may still use the context.
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string TestHttpServer::Url(const std::string& path) const {
  return (options_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(Port()) + path;
}

void TestHttpServer::Script(std::vector<HttpAnswer> answers) {
  std::lock_guard lock(mutex_);
  script_.assign(answers.begin(), answers.end());
}

std::optional<HttpRequest> TestHttpServer::WaitForRequest(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Index 0 needs one recorded request, index 2 needs three. The result is a copy, so later
  // requests can't invalidate it.
  if (!changed_.wait_for(lock, timeout, [&] { return requests_.size() > index; })) return std::nullopt;
  return requests_[index];
}

std::size_t TestHttpServer::RequestCount() {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestHttpServer::Accepted(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    ::close(fd);
    return;
  }
  openFds_.push_back(fd);
  threads_.emplace_back([this, fd] { Serve(fd); });
}

void TestHttpServer::Serve(int fd) {
  SSL* ssl = nullptr;
  const auto finish = [&] {
    if (ssl != nullptr) SSL_free(ssl);
    // Closing and forgetting the descriptor under one lock keeps the destructor from shutting down
    // a number that has since been reused.
    std::lock_guard lock(mutex_);
    ::close(fd);
    openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
  };
  const auto read = [&](char* data, std::size_t size) -> long {
    return ssl != nullptr ? SSL_read(ssl, data, static_cast<int>(size)) : ::read(fd, data, size);
  };
  if (tls_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    // The handshake runs on this thread, so a slow client doesn't hold up the acceptor. A failed
    // one uses up no scripted answer.
    if (SSL_accept(ssl) != 1) return finish();
  }
  std::string data;
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    char buffer[65536];
    const long n = read(buffer, sizeof buffer);
    if (n <= 0) return finish();
    data.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  // Keeps the last line's CRLF but not the blank line. For "GET /a HTTP/1.1" with no headers,
  // headEnd is 15, the head is 17 bytes and the body starts at 19.
  request.head = data.substr(0, headEnd + 2);
  std::size_t lineStart = 0;
  for (bool first = true; lineStart < headEnd; first = false) {
    const std::size_t lineEnd = data.find("\r\n", lineStart);
    const std::string line = data.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      request.method = line.substr(0, line.find(' '));
      const std::size_t targetStart = line.find(' ') + 1;
      // The target lies between the first and last space: in "GET /a HTTP/1.1" it starts at 4 and
      // runs for 2 characters, "/a".
      request.target = line.substr(targetStart, line.rfind(' ') - targetStart);
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      request.headers[ToLower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  request.body = data.substr(headEnd + 4);
  const std::size_t length =
      request.headers.contains("content-length") ? std::stoull(request.headers["content-length"]) : 0;
  HttpAnswer answer;
  {
    // Taken before the body is read, because the answer decides how much of it to read.
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else {
      answer.body = "ok";
    }
  }
  // A length of 1001 stops at 500, though bytes that arrived along with the head may already
  // exceed that.
  const std::size_t toRead = answer.kind == HttpAnswer::Kind::kDropMidBody ? length / 2 : length;
  while (request.body.size() < toRead) {
    std::string buffer(std::min<std::size_t>(toRead - request.body.size(), 1 << 20), '\0');
    const long n = read(buffer.data(), buffer.size());
    // A client that leaves early has its request left out of the record, but its scripted answer
    // is spent.
    if (n <= 0) return finish();
    request.body.append(buffer.data(), static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before answering, so a test that has its response already finds the request here.
    requests_.push_back(request);
    changed_.notify_all();
  }
  if (answer.kind == HttpAnswer::Kind::kSilent) {
    // Holds the connection open, answering nothing, until the client gives up or the server ends.
    char buffer[256];
    // Ends when the client closes or the destructor shuts the socket down.
    while (read(buffer, sizeof buffer) > 0) {
    }
    return finish();
  }
  if (answer.kind == HttpAnswer::Kind::kRespond) {
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
    response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    response += answer.body;
    std::size_t done = 0;
    while (done < response.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
      // client into an error instead of a SIGPIPE that would end the test process.
      const long n = ssl != nullptr
                         ? SSL_write(ssl, response.data() + done, static_cast<int>(response.size() - done))
                         : ::send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  finish();
}

}  // namespace velto::test
