#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace velto::log {

void Init() {
  auto logger = spdlog::stderr_logger_mt("velto");
  logger->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void Write(const spdlog::source_loc& where, std::string_view text) {
  // The logger adds the line feed; a message that brings its own would leave an empty line behind it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  spdlog::default_logger_raw()->log(where, spdlog::level::info, text);
}

void Fatal(const spdlog::source_loc& where, std::string_view text) {
  Write(where, text);
  Flush();
  _exit(1);
}

void Flush() { spdlog::default_logger_raw()->flush(); }

}  // namespace velto::log
