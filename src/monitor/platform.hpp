// The distribution that the host runs, from the release files under /etc.
#pragma once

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

// What the release files look like from outside (a stat of each): it changes when one is written, replaced,
// removed, created or has its permissions changed, so a caller can keep the platform until it does.
std::string ReleaseFilesStamp();

// The family of a platform identifier, or empty.
std::string PlatformFamily(std::string_view platform);

}  // namespace velto
