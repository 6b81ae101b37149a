// The reference backend program (velto-backend) started on a free loopback port for a test, with its data
// folder in a temporary directory, and a client of its JSON API; over TLS when given test certificates. The
// destructor ends the program.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

class TestCertificates;

class ReferenceBackend {
 public:
  // launcher, when given, starts the program: its words come before the program's path ("prlimit", ...).
  explicit ReferenceBackend(std::vector<std::string> extraArguments = {},
                            const TestCertificates* certificates = nullptr, std::vector<std::string> launcher = {});
  ~ReferenceBackend();

  // Kills the program (SIGKILL, as a crash would) and starts it again on the same port and data folder.
  void Restart();

  std::uint16_t Port() const { return port_; }
  std::string HttpUrl() const { return (caFile_.empty() ? "http://" : "https://") + HostPort(); }
  std::string WsUrl() const { return (caFile_.empty() ? "ws://" : "wss://") + HostPort(); }
  // The root that its certificate chains to; empty without TLS.
  const std::string& CaFile() const { return caFile_; }
  const std::filesystem::path& DataFolder() const { return data_; }
  std::string Log() { return program_->Stderr(); }
  Child& Program() { return *program_; }

  // The console's session cookie ("velto-console=..."), from logging in at start.
  const std::string& Cookie() const { return cookie_; }

  // Requests of the logged-in console.
  HttpResponse Get(const std::string& target) const;
  HttpResponse PostJson(const std::string& target, const boost::json::value& body) const;
  // The answer of a GET as JSON; fails the test unless it is 200.
  boost::json::value GetJson(const std::string& target) const;
  // Polls GET target until check accepts its JSON; returns the last JSON, or null after timeout.
  boost::json::value WaitFor(const std::string& target, const std::function<bool(const boost::json::value&)>& check,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The id of the first connected agent, once one has connected; empty after timeout.
  std::string WaitForAgent(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  static constexpr const char* kToken = "backend-secret";
  static constexpr const char* kConsoleToken = "console-secret";

 private:
  // The test certificate names localhost, not the address.
  std::string HostPort() const { return (caFile_.empty() ? "127.0.0.1:" : "localhost:") + std::to_string(port_); }
  // Starts the program on port (0: a free one) and logs the console in.
  void Launch(std::uint16_t port);

  TempDir dir_;
  std::string caFile_;
  std::filesystem::path data_;
  std::vector<std::string> arguments_;  // after the port's
  std::vector<std::string> launcher_;
  std::unique_ptr<Child> program_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

}  // namespace velto::test
