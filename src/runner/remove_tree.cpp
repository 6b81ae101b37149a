#include "runner/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace velto {

namespace {

// Deeper than a job can make in any time that matters; what lies below is left, and said.
constexpr std::size_t kMaxDepth = 100'000;

using Identity = std::pair<dev_t, ino_t>;

Identity IdentityOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

std::string Why(const char* call, const std::string& name, int errnum) {
  return fmt::format("{} {}: {}", call, name, std::strerror(errnum));
}

// Opens the folder name in dir to be read and emptied, never through a link: one whose owner took its own
// rights away is given them back first, through a descriptor of the folder itself, which no link can stand in
// for. An invalid descriptor, with errno, when it can't be.
UniqueFd OpenFolder(int dir, const char* name) {
  const UniqueFd path(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!path) return UniqueFd();
  struct stat info{};
  if (::fstat(path.Get(), &info) != 0) return UniqueFd();
  if ((info.st_mode & S_IRWXU) != S_IRWXU &&
      ::chmod(fmt::format("/proc/self/fd/{}", path.Get()).c_str(), (info.st_mode & 07777) | S_IRWXU) != 0) {
    return UniqueFd();
  }
  return UniqueFd(::openat(path.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Level {
  std::string name;  // in its parent
  Identity identity;
};

}  // namespace

RemovedTree RemoveTree(int parent, const std::string& name, std::chrono::steady_clock::time_point deadline) {
  RemovedTree removed;
  UniqueFd at = OpenFolder(parent, name.c_str());
  if (!at) {
    if (errno == ENOENT) {
      removed.whole = true;
    } else {
      removed.left = Why("open", name, errno);
    }
    return removed;
  }
  struct stat info{};
  ::fstat(at.Get(), &info);
  // From the top folder down to the one the walk is in.
  std::vector<Level> down{{name, IdentityOf(info)}};
  std::set<Identity> stuck;  // what can't be removed, and is passed over from then on
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      removed.left = "the removal took too long";
      return removed;
    }
    // One pass over the folder: its files go, and the walk goes down into the first folder that is left.
    std::optional<std::string> below;
    if (const UniqueDir listing{::fdopendir(::dup(at.Get()))}) {
      while (const dirent* entry = ::readdir(listing.get())) {
        const char* entryName = entry->d_name;
        if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) continue;
        struct stat entryInfo{};
        if (::fstatat(at.Get(), entryName, &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (stuck.contains(IdentityOf(entryInfo))) continue;
        if (S_ISDIR(entryInfo.st_mode)) {
          below = entryName;
          break;
        }
        if (::unlinkat(at.Get(), entryName, 0) == 0) {
          removed.bytes += static_cast<std::uint64_t>(entryInfo.st_blocks) * 512;
          ++removed.entries;
        } else {
          removed.left = Why("unlinkat", entryName, errno);
          stuck.insert(IdentityOf(entryInfo));
        }
      }
    } else {
      removed.left = Why("opendir", down.back().name, errno);
    }
    if (below) {
      UniqueFd next = down.size() < kMaxDepth ? OpenFolder(at.Get(), below->c_str()) : UniqueFd();
      struct stat nextInfo{};
      if (next && ::fstat(next.Get(), &nextInfo) == 0) {
        down.push_back({std::move(*below), IdentityOf(nextInfo)});
        at = std::move(next);
      } else {
        removed.left = down.size() < kMaxDepth ? Why("open", *below, errno)
                                               : fmt::format("folders deeper than {} levels", kMaxDepth);
        if (::fstatat(at.Get(), below->c_str(), &nextInfo, AT_SYMLINK_NOFOLLOW) == 0) {
          stuck.insert(IdentityOf(nextInfo));
        }
      }
      continue;
    }
    // Nothing more can go from this folder: it goes itself, from its parent, where the walk goes on.
    struct stat self{};
    ::fstat(at.Get(), &self);
    const Level done = std::move(down.back());
    down.pop_back();
    if (down.empty()) {
      at.Reset();
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
        removed.bytes += static_cast<std::uint64_t>(self.st_blocks) * 512;
        ++removed.entries;
        removed.whole = true;
        removed.left.clear();
      } else if (removed.left.empty()) {
        removed.left = Why("rmdir", name, errno);
      }
      return removed;
    }
    UniqueFd up(::openat(at.Get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat upInfo{};
    if (!up || ::fstat(up.Get(), &upInfo) != 0 || IdentityOf(upInfo) != down.back().identity) {
      // The folder was moved away meanwhile: what the walk would find above is not the tree's.
      removed.left = fmt::format("the folder {} was moved during the removal", done.name);
      return removed;
    }
    at = std::move(up);
    if (::unlinkat(at.Get(), done.name.c_str(), AT_REMOVEDIR) == 0) {
      removed.bytes += static_cast<std::uint64_t>(self.st_blocks) * 512;
      ++removed.entries;
    } else {
      if (removed.left.empty()) removed.left = Why("rmdir", done.name, errno);
      stuck.insert(done.identity);
    }
  }
}

}  // namespace velto
