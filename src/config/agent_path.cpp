#include "config/agent_path.hpp"

#include <unistd.h>

#include <climits>

#include "base/path.hpp"

namespace velto {

Result<std::string> GetAgentPath(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? "" : argv0.substr(0, slash + 1);
  if (!directory.empty() && directory[0] == '/') return CleanPath(directory);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return FailErrno("getwd", errno);
  return CleanPath(std::string(buffer) + "/" + std::string(directory));
}

}  // namespace velto
