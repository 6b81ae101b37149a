#include "config/agent_path.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

namespace velto {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path keeps the ".." that it can't undo
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

Result<std::string> GetAgentPath(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? "" : argv0.substr(0, slash + 1);
  if (!directory.empty() && directory[0] == '/') return CleanPath(directory);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return FailErrno("getwd", errno);
  return CleanPath(std::string(buffer) + "/" + std::string(directory));
}

}  // namespace velto
