/*
 * Joins a root, a slash and a relative name. The environment is consulted on every call, and a
 * variable set to an empty string counts as unset.
 */
#include "monitor/host_files.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace velto {

namespace {

std::string UnderRoot(const char* variable, std::string_view fallback, std::string_view relative) {
  const char* root = std::getenv(variable);
  std::string path = root != nullptr && root[0] != '\0' ? root : std::string(fallback);
  path += '/';
  path += relative;
  return path;
}

}  // namespace

std::string HostProc(std::string_view relative) { return UnderRoot("HOST_PROC", "/proc", relative); }
std::string HostSys(std::string_view relative) { return UnderRoot("HOST_SYS", "/sys", relative); }
std::string HostEtc(std::string_view relative) { return UnderRoot("HOST_ETC", "/etc", relative); }

// False for any stat failure, a denied directory included, and for a dangling symbolic link.
bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace velto
