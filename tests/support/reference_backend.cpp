#include "support/reference_backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "support/test_backend.hpp"

namespace velto::test {

using namespace std::chrono_literals;

ReferenceBackend::ReferenceBackend(std::vector<std::string> extraArguments, const TestCertificates* certificates,
                                   std::vector<std::string> launcher)
    : caFile_(certificates != nullptr ? certificates->CaFile() : ""),
      data_(dir_.Path() / "data"),
      launcher_(std::move(launcher)) {
  arguments_ = {"--token", kToken, "--console-token", kConsoleToken, "--data", data_.string()};
  if (certificates != nullptr) {
    arguments_.insert(arguments_.end(), {"--cert", certificates->CertFile(), "--key", certificates->KeyFile()});
  }
  arguments_.insert(arguments_.end(), extraArguments.begin(), extraArguments.end());
  Launch(0);
}

void ReferenceBackend::Launch(std::uint16_t port) {
  std::vector<std::string> argv = launcher_;
  argv.insert(argv.end(), {VELTO_BACKEND_BINARY, "--port", std::to_string(port)});
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  program_ = std::make_unique<Child>(argv);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = program_->Stdout();
    if (const auto end = out.find('\n'); end != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.rfind(':', end) + 1, end)));
      const HttpResponse login = HttpFetch("GET", HttpUrl() + "/login?token=" + kConsoleToken, "", {}, caFile_);
      EXPECT_EQ(login.status, 303) << login.body << login.error;
      const auto cookie = login.headers.find("set-cookie");
      if (cookie != login.headers.end()) cookie_ = cookie->second.substr(0, cookie->second.find(';'));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "velto-backend did not start: " << program_->Stderr();
}

void ReferenceBackend::Restart() {
  program_->Signal(SIGKILL);
  program_->Wait(10s);
  Launch(port_);
}

ReferenceBackend::~ReferenceBackend() {
  program_->Signal(SIGINT);
  if (!program_->Wait(10s)) ADD_FAILURE() << "velto-backend did not end on SIGINT";
}

HttpResponse ReferenceBackend::Get(const std::string& target) const {
  return HttpFetch("GET", HttpUrl() + target, "", {"Cookie: " + cookie_}, caFile_);
}

HttpResponse ReferenceBackend::PostJson(const std::string& target, const boost::json::value& body) const {
  return HttpFetch("POST", HttpUrl() + target, boost::json::serialize(body),
                   {"Content-Type: application/json", "Cookie: " + cookie_}, caFile_);
}

boost::json::value ReferenceBackend::GetJson(const std::string& target) const {
  const HttpResponse response = Get(target);
  EXPECT_EQ(response.status, 200) << target << ": " << response.body << response.error;
  if (response.status != 200) return nullptr;
  return boost::json::parse(response.body);
}

boost::json::value ReferenceBackend::WaitFor(const std::string& target,
                                             const std::function<bool(const boost::json::value&)>& check,
                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::json::value last;
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpResponse response = Get(target);
    if (response.status == 200) {
      last = boost::json::parse(response.body);
      if (check(last)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "waited in vain on " << target << ", last: " << boost::json::serialize(last);
  return nullptr;
}

std::string ReferenceBackend::WaitForAgent(std::chrono::milliseconds timeout) const {
  const auto agents = WaitFor("/api/agents", [](const boost::json::value& v) {
    for (const auto& agent : v.at("agents").as_array()) {
      if (agent.at("connected").as_bool()) return true;
    }
    return false;
  }, timeout);
  if (agents.is_null()) return "";
  for (const auto& agent : agents.at("agents").as_array()) {
    if (agent.at("connected").as_bool()) return std::string(agent.at("agent-id").as_string());
  }
  return "";
}

}  // namespace velto::test
