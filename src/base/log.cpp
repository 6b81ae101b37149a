#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "base/text.hpp"

namespace velto::log {

namespace {

void WriteLine(const spdlog::source_loc& where, std::string_view line) {
  spdlog::default_logger_raw()->log(where, spdlog::level::info, line);
}

}  // namespace

void EntryText::Append(std::string_view piece) {
  // One byte beyond what the entry shows, so that the entry is cut where it would be cut in the whole text.
  if (start_.size() <= kEntryBytes) start_.append(piece.substr(0, kEntryBytes + 1 - start_.size()));
  size_ += piece.size();
}

void Init() {
  auto logger = spdlog::stderr_logger_mt("velto");
  logger->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void Write(const spdlog::source_loc& where, std::string_view text) {
  // The logger adds the line feed; a message that brings its own would leave an empty line behind it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Every entry stays one line, so that no text from outside (a backend's message, a file's name) can pass
  // for an entry of its own.
  WriteLine(where, OneLine(text, kEntryBytes));
}

void Write(const spdlog::source_loc& where, const EntryText& text) {
  WriteLine(where, OneLine(text.Start(), kEntryBytes, text.Size()));
}

void Fatal(const spdlog::source_loc& where, std::string_view text) {
  Write(where, text);
  Flush();
  _exit(1);
}

void Flush() { spdlog::default_logger_raw()->flush(); }

}  // namespace velto::log
