// The reference backend's HTTP side apart from the network: the console's files, the JSON API that the
// console and the demo use, the results upload of the agents and the uploaded files. Requests are answered
// from the Store; jobs and commands go to agents through AgentLinks. Called on the server's I/O thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store.hpp"

namespace velto::server {

// Sends one text message to the agent's current connection; false when the agent is not connected.
class AgentLinks {
 public:
  virtual ~AgentLinks() = default;
  virtual bool SendToAgent(const std::string& agentID, std::string text) = 0;
};

struct HttpCall {
  std::string_view method, target, contentType, body;
};

struct HttpAnswer {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::filesystem::path file;  // when set, the answer's body is this file's content
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
};

// The largest request body: an upload of results can be large, everything else is small.
constexpr std::size_t kMaxUploadBytes = std::size_t{2} << 30;
constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr std::string_view kUploadPath = "/api/1/velto/upload-results";

// A JSON answer with the status; Problem's is {"error": text}.
HttpAnswer Json(unsigned status, const boost::json::value& value);
HttpAnswer Problem(unsigned status, std::string_view text);

HttpAnswer Answer(Store& store, AgentLinks& agents, const HttpCall& call);

// The path and the decoded query of a request target; not valid when a query component is malformed.
struct Target {
  std::string_view path;
  std::map<std::string, std::string> query;
  bool valid = true;
};
Target SplitTarget(std::string_view target);

// A query component or path segment decoded: '+' is a blank and %XX a byte; nullopt when malformed.
std::optional<std::string> DecodeComponent(std::string_view text);

}  // namespace velto::server
