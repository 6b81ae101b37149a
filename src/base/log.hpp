// The process-wide log on standard error. Every entry is one line: local date and time, the base name of the
// logging source file and its line, then the text. Safe to call from any thread. VELTO_FATAL writes its entry
// and ends the process with status 1 at once, running no clean-up.
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <string_view>

namespace velto::log {

// Sets up the logger; called once at start-up before anything logs. Entries logged earlier still appear,
// through spdlog's default logger, with its default prefix.
void Init();

void Write(const spdlog::source_loc& where, std::string_view text);
[[noreturn]] void Fatal(const spdlog::source_loc& where, std::string_view text);
// Writes out what the log holds.
void Flush();

}  // namespace velto::log

#define VELTO_LOG(...) \
  ::velto::log::Write(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, ::fmt::format(__VA_ARGS__))
#define VELTO_FATAL(...) \
  ::velto::log::Fatal(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, ::fmt::format(__VA_ARGS__))
