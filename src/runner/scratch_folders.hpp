// Each run's scratch folder, its TMPDIR: made under a root (-scratch-dir; by default .scratch in the agent
// directory, beside the run journal) before the run's keeper starts, the job's alone (mode 0700, its user's),
// and removed with all it holds once the run has been uploaded, or by a later start that finds no record of
// its run. A root that the agent makes is kept so that only the job user may add to it: mode 0700 without a
// job user; with one, 01730 and that user's group (the agent need not be in it), so that the job user makes its
// folders there and may remove only its own; a later start changes it between the two as its job user asks.
// Any other folder (such as /tmp) is taken as it is. Any thread may call any member.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "job/job_user.hpp"
#include "runner/remove_tree.hpp"

namespace velto {

class ScratchFolders {
 public:
  // The root at path, an absolute one, made when missing and readied as above for jobUser (none: the jobs run
  // as the agent's user). An error that names the path when it can't be made or readied, or is no folder.
  static Result<std::shared_ptr<const ScratchFolders>> Open(std::string root, const JobUser* jobUser);

  const std::string& Root() const { return root_; }

  // Makes the run's folder with jobUser's file rights (none: the agent's): its path, which that user can
  // reach. An error that says why not.
  Result<std::string> Make(const std::string& name, const JobUser* jobUser) const;
  // Removes the run's folder and what it holds, with the file rights of its owner: jobUser, or the agent's
  // own user; a folder of another owner is left. What was removed, and what is left.
  RemovedTree Remove(const std::string& name, const JobUser* jobUser) const;
  // At start: removes the runs' folders that no record names (kept: the names of the runs that have one),
  // each logged with its size.
  void RemoveGone(const std::vector<std::string>& kept, const JobUser* jobUser) const;

 private:
  explicit ScratchFolders(std::string root) : root_(std::move(root)) {}

  const std::string root_;
};

// The default root: .scratch in the agent directory.
inline constexpr char kScratchFolder[] = ".scratch";

}  // namespace velto
