// The process-wide log on standard error. Every entry is one line: local date and time, the base name of the
// logging source file and its line, then the text. Safe to call from any thread. VELTO_FATAL writes its entry
// and ends the process with status 1 at once, running no clean-up.
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <string>
#include <string_view>

namespace velto::log {

// The most bytes of its text that an entry shows: far above any entry of the agent's own, far below what
// would flood a journal. A backend's message, a job's paths and a results directory's names all reach the
// log; a longer text is cut there and its length said.
inline constexpr std::size_t kEntryBytes = 8 << 10;

// An entry's text built piece by piece that holds no more of itself than the entry shows, however long it
// grows: the names of a directory of any size, say.
class EntryText {
 public:
  void Append(std::string_view piece);
  // Counts bytes that follow what was appended without being at hand, as when the entry is cut before them.
  void AppendUnseen(std::size_t bytes) { size_ += bytes; }
  std::string_view Start() const { return start_; }
  std::size_t Size() const { return size_; }

 private:
  std::string start_;
  std::size_t size_ = 0;
};

// Sets up the logger; called once at start-up before anything logs. Entries logged earlier still appear,
// through spdlog's default logger, with its default prefix.
void Init();

void Write(const spdlog::source_loc& where, std::string_view text);
void Write(const spdlog::source_loc& where, const EntryText& text);
[[noreturn]] void Fatal(const spdlog::source_loc& where, std::string_view text);
// Writes out what the log holds.
void Flush();

}  // namespace velto::log

#define VELTO_LOG(...) \
  ::velto::log::Write(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, ::fmt::format(__VA_ARGS__))
#define VELTO_LOG_TEXT(entryText) \
  ::velto::log::Write(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, (entryText))
#define VELTO_FATAL(...) \
  ::velto::log::Fatal(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, ::fmt::format(__VA_ARGS__))
