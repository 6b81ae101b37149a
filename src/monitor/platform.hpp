// The distribution that the host runs, from the release files under /etc.
#pragma once

#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto {

struct Platform {
  std::string platform;  // lower-case identifier: "debian", "ubuntu", "centos", ...; empty when none is found
  std::string family;    // "debian", "rhel", "fedora", "suse", ...; empty when unknown
  std::string version;   // as the release files state it
};

// Reads the release files; fails only when one that exists can't be read.
Result<Platform> ReadPlatform();

// What one release file looks like from outside.
struct FileStamp {
  bool exists = false;
  timespec modified{}, changed{};
  off_t size = 0;
  ino_t inode = 0;
  dev_t device = 0;
  mode_t mode = 0;
  bool operator==(const FileStamp& other) const;
};

// What the release files look like from outside (a stat of each): it changes when one is written, replaced,
// removed, created or has its permissions changed, so a caller can keep the platform until it does.
using ReleaseStamp = std::array<FileStamp, 16>;
ReleaseStamp ReleaseFilesStamp();

// The family of a platform identifier, or empty.
std::string PlatformFamily(std::string_view platform);

}  // namespace velto
