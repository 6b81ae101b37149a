// Small owners and helpers for files: a descriptor and a directory stream that close themselves, whole-file
// reads, and an atomic replacement of a file's content.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace velto {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Owns one directory stream, opendir's or fdopendir's, and closes it (with the descriptor it reads) on
// destruction: UniqueDir listing(::opendir(path)). Move-only.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, CloseDir>;

// Which file a path leads to, whatever links, hard or symbolic, led there.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that path leads to, links followed; nullopt when it can't be examined.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The whole content of the file at path; the error reads "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadWholeFile(const std::string& path);

// When a replaced file reaches the disk: before ReplaceFile returns, or later, through SyncFile and SyncFolder
// (the end of the process loses nothing meanwhile, since the system holds it; a power loss may undo the
// replacement or leave the file empty).
enum class Durability { kSynced, kLater };

// Replaces the file at path with content, readable and writable as mode says: the content goes to a new
// temporary file in the same directory, is flushed to disk (kSynced) and renamed over path, and the directory
// is flushed (kSynced) so that the rename survives a power loss. On failure path is left as it was and the
// temporary file is removed.
Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode,
                   Durability durability = Durability::kSynced);

// Flushes the content of the file at path to the disk; the error reads "sync PATH: reason".
Status SyncFile(const std::string& path);

// Flushes folder's entries to the disk, so that the files made, renamed or removed in it stay so after a power
// loss; the error reads "sync FOLDER: reason".
Status SyncFolder(const std::string& folder);

// Adds one to an eventfd's counter, which makes it readable: a write fails only when the counter is full, and
// then it is readable already.
void Poke(int eventfd);

}  // namespace velto
