/*
 * Normalizes a path by splitting it at slashes, keeping the surviving elements on a stack and
 * joining them again.
 */
#include "base/path.hpp"

#include <vector>

namespace velto {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // With <=, a path ending in a slash yields one last empty element, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // For "a/../.." the first ".." pops "a" and the second finds nothing to undo, so it stays;
      // under a root it is dropped.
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

}  // namespace velto
