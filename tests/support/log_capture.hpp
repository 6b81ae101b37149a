// Captures the process-wide log for the life of a scope, with the agent's own line pattern, so that unit
// tests can check the exact log lines a function writes. Restores the previous logger on destruction.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace velto::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const;
  // The messages alone, without the date, time and source prefix, one per line.
  std::string Messages() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace velto::test
