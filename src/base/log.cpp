#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/json_encoder.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

namespace velto::log {

namespace {

// A run id is the backend's text: far above any it makes.
constexpr std::size_t kRunIDBytes = 1 << 10;

Format logFormat = Format::kText;  // set by Init before any other thread starts, read only after
thread_local std::string_view currentRun;  // the run that the thread's entries are about; empty for none

constexpr std::string_view LevelName(Level level) {
  constexpr std::string_view kNames[] = {"error", "warning", "information"};
  return kNames[static_cast<int>(level)];
}

constexpr spdlog::level::level_enum SpdlogLevel(Level level) {
  constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::err, spdlog::level::warn, spdlog::level::info};
  return kLevels[static_cast<int>(level)];
}

// The local time with milliseconds and the zone's offset: 2021-03-04T05:06:07.089+02:00, or ...Z.
std::string JsonTime(std::chrono::system_clock::time_point now) {
  std::string text = TimeStamp(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // After the seconds, which end at the same place in every such time stamp (a four-digit year).
  constexpr std::size_t kSecondsEnd = std::string_view("2021-03-04T05:06:07").size();
  text.insert(kSecondsEnd, fmt::format(".{:03}", millis));
  return text;
}

std::string_view BaseName(const char* path) {
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  return slash == std::string_view::npos ? whole : whole.substr(slash + 1);
}

std::string JsonEntry(const spdlog::source_loc& where, Level level, std::string_view message) {
  std::string entry = R"({"time":)";
  AppendJsonString(entry, JsonTime(std::chrono::system_clock::now()));
  entry += R"(,"level":)";
  AppendJsonString(entry, LevelName(level));
  entry += R"(,"message":)";
  AppendJsonString(entry, message);
  if (!currentRun.empty()) {
    entry += R"(,"run_id":)";
    AppendJsonString(entry, OneLine(currentRun, kRunIDBytes));
  }
  entry += R"(,"source":)";
  AppendJsonString(entry, fmt::format("{}:{}", BaseName(where.filename), where.line));
  entry += '}';
  return entry;
}

void WriteLine(const spdlog::source_loc& where, Level level, std::string_view line) {
  if (logFormat == Format::kJson) {
    spdlog::default_logger_raw()->log(where, SpdlogLevel(level), JsonEntry(where, level, line));
  } else {
    spdlog::default_logger_raw()->log(where, SpdlogLevel(level), line);
  }
}

}  // namespace

void EntryText::Append(std::string_view piece) {
  // One byte beyond what the entry shows, so that the entry is cut where it would be cut in the whole text.
  if (start_.size() <= kEntryBytes) start_.append(piece.substr(0, kEntryBytes + 1 - start_.size()));
  size_ += piece.size();
}

void Init(Format chosen) {
  logFormat = chosen;
  auto logger = spdlog::stderr_logger_mt("velto");
  // Text lines are matched byte for byte by those who read them: their prefix stays as it is.
  logger->set_pattern(logFormat == Format::kJson ? "%v" : "%Y/%m/%d %H:%M:%S %s:%#: %v");
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void Write(const spdlog::source_loc& where, Level level, std::string_view text) {
  // The logger adds the line feed; a message that brings its own would leave an empty line behind it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Every entry stays one line, so that no text from outside (a backend's message, a file's name) can pass
  // for an entry of its own.
  WriteLine(where, level, OneLine(text, kEntryBytes));
}

void Write(const spdlog::source_loc& where, Level level, const EntryText& text) {
  WriteLine(where, level, OneLine(text.Start(), kEntryBytes, text.Size()));
}

void Fatal(const spdlog::source_loc& where, std::string_view text) {
  Write(where, Level::kError, text);
  Flush();
  _exit(1);
}

void Flush() { spdlog::default_logger_raw()->flush(); }

RunScope::RunScope(std::string_view runID) : outer_(currentRun) { currentRun = runID; }

RunScope::~RunScope() { currentRun = outer_; }

}  // namespace velto::log
