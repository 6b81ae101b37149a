#include "runner/scratch_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.hpp"
#include "base/log.hpp"

namespace velto {

namespace {

// A removal goes on for this long at most; what is left then is said, and left to a later start.
constexpr auto kRemovalTime = std::chrono::seconds(60);
// The names of the runs' folders, as the journal gives them: "run-" and 16 hexadecimal digits. Nothing else
// under the root is the agent's to remove.
constexpr std::string_view kRunPrefix = "run-";
constexpr std::size_t kRunNameSize = 4 + 16;

// The root's modes: the agent's alone; or with the job user's group, which may add folders but not list them,
// each removable only by its owner.
constexpr mode_t kAlone = S_IRWXU;
constexpr mode_t kWithJobUser = S_ISVTX | S_IRWXU | S_IWGRP | S_IXGRP;

bool IsRunName(std::string_view name) {
  return name.size() == kRunNameSize && name.starts_with(kRunPrefix) &&
         name.find_first_not_of("0123456789abcdef", kRunPrefix.size()) == std::string_view::npos;
}

}  // namespace

Result<std::shared_ptr<const ScratchFolders>> ScratchFolders::Open(std::string root, const JobUser* jobUser) {
  const bool made = ::mkdir(root.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return FailErrno("mkdir " + root, errno);
  const UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return FailErrno("open " + root, errno);
  struct stat info{};
  if (::fstat(folder.Get(), &info) != 0) return FailErrno("stat " + root, errno);
  // Only a root that the agent made, now or at an earlier start (one of its two modes), is changed: a folder
  // the operator named that is the host's (/tmp, /) keeps its mode whoever owns it.
  const mode_t mode = info.st_mode & 07777;
  if (info.st_uid == ::geteuid() && (made || mode == kAlone || mode == kWithJobUser)) {
    if (jobUser != nullptr && info.st_gid != jobUser->gid) VELTO_TRY(GiveGroupOf(folder.Get(), *jobUser));
    if (::fchmod(folder.Get(), jobUser != nullptr ? kWithJobUser : kAlone) != 0) {
      return FailErrno("chmod " + root, errno);
    }
  }
  return std::shared_ptr<const ScratchFolders>(new ScratchFolders(std::move(root)));
}

Result<std::string> ScratchFolders::Make(const std::string& name, const JobUser* jobUser) const {
  std::string path = root_ + "/" + name;
  return WithFileRightsOf(jobUser, [&]() -> Result<std::string> {
    // By its path, so that a root the job user can't reach fails here rather than in the job.
    if (::mkdir(path.c_str(), 0700) != 0) return FailErrno("mkdir " + path, errno);
    const UniqueFd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Whatever the agent's umask.
    if (!made || ::fchmod(made.Get(), 0700) != 0) {
      const int errnum = errno;
      ::rmdir(path.c_str());
      return FailErrno("chmod " + path, errnum);
    }
    return path;
  });
}

RemovedTree ScratchFolders::Remove(const std::string& name, const JobUser* jobUser) const {
  RemovedTree removed;
  const UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info{};
  if (!root || ::fstatat(root.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    removed.whole = errno == ENOENT;
    if (!removed.whole) removed.left = fmt::format("{}/{}: {}", root_, name, std::strerror(errno));
    return removed;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRemovalTime;
  if (jobUser != nullptr && info.st_uid == jobUser->uid) {
    auto asJob = WithFileRightsOf(jobUser, [&]() -> Result<RemovedTree> { return RemoveTree(root.Get(), name, deadline); });
    if (!asJob) removed.left = asJob.error().text;
    return asJob ? *asJob : removed;
  }
  if (info.st_uid == ::geteuid()) return RemoveTree(root.Get(), name, deadline);
  removed.left = fmt::format("{}/{} is another user's (uid {})", root_, name, info.st_uid);
  return removed;
}

void ScratchFolders::RemoveGone(const std::vector<std::string>& kept, const JobUser* jobUser) const {
  std::vector<std::string> gone;
  if (const UniqueDir listing{::opendir(root_.c_str())}) {
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (IsRunName(name) && std::ranges::find(kept, name) == kept.end()) gone.push_back(name);
    }
  }
  for (const std::string& name : gone) {
    const RemovedTree removed = Remove(name, jobUser);
    if (removed.whole) {
      VELTO_LOG("Removed the scratch folder of a gone run, {}/{}: {} bytes in {} entries", root_, name, removed.bytes,
                removed.entries);
    } else {
      VELTO_LOG("The scratch folder of a gone run, {}/{}, is left: {}", root_, name, removed.left);
    }
  }
}

}  // namespace velto
