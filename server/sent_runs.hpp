// SentRuns is the record of the jobs that the reference backend sent, kept in its data folder so that an
// upload for a run sent before a restart of the backend is still taken. One JSON line per job is appended
// before the job goes out; the file keeps the latest kRemembered, rewritten in place once it holds twice as
// many. Not thread-safe: the store calls it from the server's one I/O thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto::server {

struct SentRun {
  std::uint64_t serial = 0;
  std::string agentID, runID;
  std::int64_t projectID = 0;
  boost::json::object job;
};

class SentRuns {
 public:
  static constexpr std::size_t kRemembered = 10'000;

  explicit SentRuns(std::filesystem::path file) : file_(std::move(file)) {}

  // The runs that earlier lives of the backend recorded, oldest first, at most kRemembered; a missing file
  // holds none, and lines that can't be read (a write cut short by a crash) are passed over.
  std::vector<SentRun> Load();

  // Appends run to the file. Fails with the system's words when it can't be written; then the job must not
  // go out.
  Status Record(const SentRun& run);

 private:
  std::filesystem::path file_;
  std::deque<std::string> latest_;  // the latest kRemembered lines, for the rewrite
  std::size_t fileLines_ = 0;
};

}  // namespace velto::server
