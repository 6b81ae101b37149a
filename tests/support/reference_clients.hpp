// Clients of the reference backend for tests: a stand-in agent on the agents' route, a raw TCP connection, and
// the bodies of jobs and uploads. Header-only, for the test program alone.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "support/http_client.hpp"
#include "support/reference_backend.hpp"
#include "support/scoped_env.hpp"

namespace velto::test {

namespace json = boost::json;

// The agent's own WebSocket connection on the agents' route, standing in for an agent of that id: jobs sent to
// it arrive there unread.
class RawAgent {
 public:
  RawAgent(const ReferenceBackend& backend, const std::string& agentID) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) env_.Unset(name);
    const auto url = ParseUrl(backend.WsUrl() + "/ws/velto?agent-id=" + agentID + "&api-token=" +
                              ReferenceBackend::kToken);
    auto dialed = url ? DialWebSocket(*url) : std::unexpected(url.error());
    if (!dialed) throw std::runtime_error("stand-in agent: " + dialed.error().text);
    socket_ = std::move(*dialed);
  }
  ~RawAgent() { static_cast<void>(socket_->WriteClose(1000)); }
  void Send(const std::string& message) { ASSERT_TRUE(socket_->WriteText(message)); }

 private:
  ScopedEnv env_;
  std::shared_ptr<WebSocket> socket_;
};

// A TCP connection to 127.0.0.1:port whose reads give up after ten seconds.
inline UniqueFd ConnectToPort(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval tenSeconds{10, 0};
  if (!fd || ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

inline json::object JobBody(const std::string& agentID, const std::string& script, const std::string& results = "") {
  return {{"agent-id", agentID}, {"script_path", script}, {"results_path", results}, {"num_of_results", 1},
          {"project_id", 12}};
}

// A multipart body of the boundary BOUND: the text fields, then the files as parts named "results".
inline std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--BOUND\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  for (const auto& [name, content] : files) {
    body += "--BOUND\r\nContent-Disposition: form-data; name=\"results\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + "--BOUND--\r\n";
}

// Posts body to the upload route as a multipart form of the boundary BOUND.
inline HttpResponse Upload(const ReferenceBackend& backend, const std::string& body) {
  return HttpFetch("POST", backend.HttpUrl() + "/api/1/velto/upload-results", body,
                   {"Content-Type: multipart/form-data; boundary=BOUND"});
}

// Sends all of text on socket.
inline void SendAll(const UniqueFd& socket, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(socket.Get(), text.data(), text.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << std::strerror(errno);
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// What the backend answers on socket, up to the end of its header; empty when it ends the connection first
// or says nothing for ten seconds.
inline std::string AnswerHead(const UniqueFd& socket) {
  std::string answer;
  char chunk[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(socket.Get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  return answer;
}

// The header of an upload of a multipart body of the boundary BOUND, announcing length bytes.
inline std::string UploadHead(std::uint64_t length) {
  return "POST /api/1/velto/upload-results HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=BOUND\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

}  // namespace velto::test
