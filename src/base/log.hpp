// The process-wide log on standard error, one line an entry, in one of two formats. Text, the default: local
// date and time, the base name of the logging source file and its line, then the message. JSON, for log
// shippers: one object a line with the time (local, with milliseconds and the zone's offset), the level, the
// message, "run_id" when the entry is about a run (RunScope), and the source. The level shows in JSON alone;
// a text line stays as it always was. Safe to call from any thread. VELTO_FATAL writes its entry (level
// error) and ends the process with status 1 at once, running no clean-up.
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

enum class Format { kText, kJson };
enum class Level { kError, kWarning, kInformation };

// Sets up the logger; called once at start-up before anything logs and before any other thread starts.
// Entries logged earlier still appear, through spdlog's default logger, with its default prefix.
void Init(Format format = Format::kText);

void Write(const spdlog::source_loc& where, Level level, std::string_view text);
void Write(const spdlog::source_loc& where, Level level, const EntryText& text);
[[noreturn]] void Fatal(const spdlog::source_loc& where, std::string_view text);
// Writes out what the log holds.
void Flush();

// While one lives, the entries that its thread logs are about the run runID, which must outlive it (it is
// not copied, so that the output's path pays nothing for it). Scopes nest: the outer run is back when the
// inner scope ends. Lives on one thread's stack.
class RunScope {
 public:
  explicit RunScope(std::string_view runID);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  std::string_view outer_;
};

}  // namespace velto::log

// level: a log::Level.
#define VELTO_LOG_AT(level, ...) \
  ::velto::log::Write(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, level, ::fmt::format(__VA_ARGS__))
#define VELTO_LOG(...) VELTO_LOG_AT(::velto::log::Level::kInformation, __VA_ARGS__)
#define VELTO_WARNING(...) VELTO_LOG_AT(::velto::log::Level::kWarning, __VA_ARGS__)
#define VELTO_ERROR(...) VELTO_LOG_AT(::velto::log::Level::kError, __VA_ARGS__)
#define VELTO_LOG_TEXT(entryText) \
  ::velto::log::Write(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, ::velto::log::Level::kInformation, (entryText))
#define VELTO_FATAL(...) \
  ::velto::log::Fatal(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, ::fmt::format(__VA_ARGS__))
