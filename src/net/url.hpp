// URL texts: parsing ws, wss, http, https and proxy URLs, request targets, and the resolution of a
// redirect's Location.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velto {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, still percent-encoded; empty when absent
  bool hasUserinfo = false;
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // empty when the URL names none
  std::string target;    // path and query as a request line carries them; "/" when both are empty

  // host:port as a Host header or a CONNECT request names it, brackets restored.
  std::string HostPort(std::string_view defaultPort) const;
  // The host, brackets restored, and the port only when the URL names one: a Host header's value.
  std::string Authority() const;
};

// text, a URL or what was meant as one, as the log and error texts show it: the user information of its
// authority (a user and password before an @) as ***, the rest unchanged. Needs no valid URL, so that an error
// about a URL that could not be parsed shows no password either.
std::string ShownUrl(std::string_view text);

// Parses an absolute URL with an authority (scheme://host...). A URL without a scheme, with a control
// character, or with a port that is not a number fails.
Result<Url> ParseUrl(std::string_view text);

// A URL path as a request line carries it: as written when every character may stand in a path, else with
// the characters that may not percent-escaped ("/a b" gives "/a%20b"). Escapes already there are kept.
std::string EscapedPath(std::string_view path);

// Whether host is an IPv4 or IPv6 address rather than a name (which TLS would send as the server name).
bool IsIpLiteral(const std::string& host);

// The URL that a redirect's Location names, resolved against the URL it answered by RFC 3986: absolute,
// scheme-relative ("//host/path"), absolute-path ("/path"), query ("?q") or relative to the base's directory
// ("path", "../path"), with dot segments removed. Bytes that may not stand in a URL (a space, say) are
// percent-escaped first, as a request target would carry them. Fails when the base is not an absolute URL.
Result<std::string> ResolveLocation(const std::string& base, std::string_view location);


}  // namespace velto
