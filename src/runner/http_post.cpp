#include "runner/http_post.hpp"

namespace velto {

namespace {

// scheme://authority, as the URL was given.
std::string Origin(const Url& url) { return url.scheme + "://" + url.Authority(); }

}  // namespace

std::string ResolveLocation(const Url& base, std::string_view location) {
  if (const std::size_t colon = location.find(':');
      colon != std::string_view::npos && location.find_first_of("/?#") > colon) {
    return std::string(location);  // has a scheme of its own
  }
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return Origin(base) + std::string(location);
  const std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (location.empty()) return Origin(base) + base.target;
  if (location.starts_with("?")) return Origin(base) + std::string(path) + std::string(location);
  return Origin(base) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace velto
