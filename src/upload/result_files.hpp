// The choice of a run's result files: whether the job's results path is a directory, and which of its
// entries are this run's (the newest, at most the job's count, modified after the run started). Logs what it
// sees; keeps nothing between calls; any thread may call it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "job/job.hpp"

namespace velto {

// True when path, links followed, is a directory. Fails ("stat PATH: reason") when it can't be examined or
// holds a NUL byte.
Result<bool> IsDirPath(const std::string& path);

// Appends to results the selected entries of the job's results directory, newest first, as paths made from
// the trimmed results path and the entry name, and logs every entry's name ("Got following files: [a, b]",
// cut as the log cuts it). A directory that can't be listed is logged and selects nothing. A count of zero
// or less selects nothing. Its memory is bounded whatever the directory holds: the names that the log's
// entry shows, the selected entries, and the times of at most 65,536 ignored entries at once (a count
// beyond that has the directory read again for each further 65,536).
std::vector<std::string> GetFilesFromDir(const QVJob& job, const RunStarted& started,
                                         std::vector<std::string> results);

// The run's start as the log shows it: the clock text and the monotonic reading since the agent started,
// "2021-03-04 05:06:07.5 +0200 EET m=+73.004512331".
std::string StartedText(const RunStarted& started);

}  // namespace velto
