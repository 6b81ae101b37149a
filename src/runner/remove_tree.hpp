// Removes a folder and everything in it that a job made, whatever tricks the job played: no link is followed
// (each folder is opened relative to its parent, O_NOFOLLOW | O_DIRECTORY), a folder that its owner made
// unreadable or unwritable (mode 0000) is given its owner's rights back first, and a tree of any depth is
// walked with two descriptors at most, going back up through "..", which must lead to the folder the walk came
// from. The caller's file rights are those it acts with: the job's own, so that nothing is removed that the
// job could not have removed itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velto {

struct RemovedTree {
  std::uint64_t bytes = 0;    // the disk blocks of what was removed, in bytes
  std::uint64_t entries = 0;  // files, links and folders removed, the top one included
  bool whole = false;         // nothing is left (also when there was nothing)
  std::string left;           // when something is left: why, such as "unlinkat NAME: Operation not permitted"
};

// Removes name in the folder parent (a descriptor) and all it holds, until deadline at most.
RemovedTree RemoveTree(int parent, const std::string& name, std::chrono::steady_clock::time_point deadline);

}  // namespace velto
