/*
 * Splits URLs into the parts a connection needs, puts them together again, and resolves redirect
 * locations. ParseUrl cuts the text by hand, from the scheme through the authority to the path and
 * query. It stores the host without brackets, which Authority puts back, and a target that starts
 * with "/" and carries no fragment. ResolveLocation works on whole URL texts through Boost.URL
 * instead. The errors of both quote a URL through ShownUrl, which masks user information.
 */
#include "net/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/percent.hpp"
#include "base/text.hpp"

namespace velto {

namespace {

// What RFC 3986 lets a URI reference hold as it stands: unreserved and reserved characters, and the
// percent sign of an escape.
bool MayStandInUrl(char c) {
  // A percent sign passes without a look at the digits after it; a malformed escape is left for
  // the URL parser to reject.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Existing escapes are kept, not escaped twice: "a b%20c" becomes "a%20b%20c". Other characters
// are escaped byte by byte, and the cast keeps bytes above 0x7F from being formatted as negative
// numbers.
std::string EscapedForUrl(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (MayStandInUrl(c)) {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

// A scheme has to begin with a letter; digits, "+", "-" and "." may only follow.
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

// Fills in defaultPort on a copy, so a port given in the URL wins and the object stays unchanged.
std::string Url::HostPort(std::string_view defaultPort) const {
  Url named = *this;
  if (named.port.empty()) named.port = defaultPort;
  return named.Authority();
}

// A colon in the host can only mean an IPv6 address here, whose brackets are needed to tell its
// colons from the port's: "::1" and "8080" give "[::1]:8080".
std::string Url::Authority() const {
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? name : name + ":" + port;
}

// Returns an acceptable path byte for byte, so its escapes keep their spelling. Any other path is
// rebuilt: "/a b(1)%20c" becomes "/a%20b%281%29%20c". Decoding first keeps "%20" from turning into
// "%2520"; if decoding fails, the raw text is escaped, percent signs included.
std::string EscapedPath(std::string_view path) {
  // What a path may hold as it stands: unreserved characters, sub-delimiters, ":", "@", "/", brackets and
  // percent escapes.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/[]").find(c) != std::string_view::npos;
  };
  // The decoder has vetted the escapes, so the loop can accept each "%" as it comes.
  bool valid = PercentDecode(path).has_value();
  for (std::size_t i = 0; valid && i < path.size(); ++i) valid = path[i] == '%' || allowed(path[i]);
  if (valid) return std::string(path);
  // Otherwise every character outside the unreserved ones and $&+,/:;=@ is escaped, after decoding what
  // was escaped already.
  const std::string decoded = PercentDecode(path).value_or(std::string(path));
  std::string out;
  for (const char c : decoded) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
    out += keep ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string ShownUrl(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  const std::size_t authority = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
  // The search stops where the authority ends, so an "@" in a path or query is left alone.
  const std::size_t at = text.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, authority), text.substr(at));
}

Result<Url> ParseUrl(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse \"{}\": {}", ShownUrl(text), why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail("missing protocol scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return fail("first path segment in URL cannot contain colon");
  }
  Url url;
  url.scheme = ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("missing host: the URL has no authority");
  rest.remove_prefix(2);

  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  // The fragment goes before the query is looked for, so the "?" in "/a#b?c" does not start one.
  tail = tail.substr(0, tail.find('#'));
  const std::size_t queryStart = tail.find('?');
  const std::string path = EscapedPath(tail.substr(0, queryStart));
  const std::string_view query = queryStart == std::string_view::npos ? "" : tail.substr(queryStart);
  url.target = path.starts_with('/') ? path : std::string("/").append(path);
  url.target.append(query);

  // The last "@" ends the user information, so "u:p@ss@host" still yields "host". The stored text
  // remains escaped; whoever uses it decodes it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    url.hasUserinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  // Brackets are handled first because the colons inside them do not introduce a port.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    url.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port after host");
      portText = after.substr(1);
    }
  } else {
    const std::size_t portColon = authority.rfind(':');
    url.host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
  }
  // "host:" is treated like "host". A valid port is kept as the text that was written, not as a
  // number.
  if (!portText.empty()) {
    const auto port = ParseUint64(portText);
    if (!port || *port > 65535 || portText[0] == '+') return fail(fmt::format("invalid port \":{}\" after host", portText));
    url.port = portText;
  }
  return url;
}

// Expects the host without brackets, as Url stores it. The buffer is sized for the larger IPv6
// address, and its content is not used.
bool IsIpLiteral(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

Result<std::string> ResolveLocation(const std::string& base, std::string_view location) {
  const std::string baseText = EscapedForUrl(base), reference = EscapedForUrl(location);
  const auto baseUrl = boost::urls::parse_uri(baseText);
  if (!baseUrl) {
    return Fail(fmt::format("redirect from {}: {}", ShownUrl(base), baseUrl.error().message()),
                Error::Kind::kUnusable);
  }
  const auto unusable = [&](const boost::system::error_code& ec) {
    return Fail(fmt::format("redirect to \"{}\": {}", ShownUrl(location), ec.message()), Error::Kind::kUnusable);
  };
  const auto referenceUrl = boost::urls::parse_uri_reference(reference);
  if (!referenceUrl) return unusable(referenceUrl.error());
  boost::urls::url resolved;
  if (const auto done = boost::urls::resolve(*baseUrl, *referenceUrl, resolved); !done) return unusable(done.error());
  // Boost.URL 1.81 keeps the ".." segments that would climb above the root ("/x/../../y" gives "/../y");
  // RFC 3986 drops them.
  std::string path(resolved.encoded_path());
  while (path.starts_with("/../")) path.erase(0, 3);
  // The loop needs a slash after the dots, so a path that ends in them is finished here: "/../.."
  // shrinks to "/.." and then becomes "/".
  if (path == "/..") path = "/";
  if (path != resolved.encoded_path()) resolved.set_encoded_path(path);
  return std::string(resolved.buffer());
}

}  // namespace velto
