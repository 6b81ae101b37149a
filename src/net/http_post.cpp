/*
 * Vets a URL before anything is dialled; Exchange runs the check on each hop, so a redirect's
 * target meets the same rules.
 */
#include "net/http_post.hpp"

#include <fmt/format.h>

#include "net/url.hpp"

namespace velto {

Status CheckPostURL(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error().text, Error::Kind::kUnusable);
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme \"{}\" in {}", parsed->scheme, ShownUrl(url)),
                Error::Kind::kUnusable);
  }
  // An empty port is let through: Exchange fills in 443 or 80 by scheme.
  if (parsed->host.empty()) return Fail("no host in request URL " + ShownUrl(url), Error::Kind::kUnusable);
  return {};
}

}  // namespace velto
