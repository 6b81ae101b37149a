/*
 * Picks the proxy for a target from the environment and matches the target against the NO_PROXY
 * list. ProxyFor reads the variables on each call and tests the exclusions before it parses the
 * proxy address, so an excluded target connects directly even if that address is malformed.
 * Addresses are compared as 16 bytes and names as lower-case text; no name is resolved here.
 * ProxyAuthorization later turns the decoded user name and password into a header value.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/percent.hpp"
#include "base/text.hpp"

namespace velto {

namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still tried.
std::string Environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nullopt.
std::optional<std::array<unsigned char, 16>> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string address(text);
  std::array<unsigned char, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(&bytes[12], &v4, 4);
    return bytes;
  }
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

bool InRange(const std::array<unsigned char, 16>& ip, std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const auto network = ParseIp(cidr.substr(0, slash));
  const auto bits = ParseUint64(cidr.substr(slash + 1));
  if (!network || !bits) return false;
  const bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  const std::uint64_t prefix = v4 ? *bits + 96 : *bits;
  if (prefix > 128) return false;
  for (std::uint64_t bit = 0; bit < prefix; ++bit) {
    // Bits count from the most significant one: bit 9 is mask 0x40 of byte 1.
    const unsigned mask = 0x80u >> (bit % 8);
    if ((ip[bit / 8] & mask) != ((*network)[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool ExcludedByNoProxy(std::string_view noProxy, std::string_view hostText, std::string_view port) {
  const std::string host = ToLower(hostText);
  const auto ip = ParseIp(host);
  for (std::string_view rawEntry : SplitFields(noProxy, ", ")) {
    std::string entry = ToLower(rawEntry);
    if (entry == "*") return true;
    // An entry with a slash is only tried as a range; one that does not parse matches nothing and
    // the list goes on.
    if (entry.find('/') != std::string::npos) {
      if (ip && InRange(*ip, entry)) return true;
      continue;
    }
    // host:port (or [v6]:port) applies to that port only.
    std::string entryPort;
    // "[::1]:8080" gives the port "8080" and the entry "::1". Without brackets, exactly one colon
    // marks a port, since an IPv6 address has at least two.
    if (entry.starts_with('[')) {
      const std::size_t close = entry.find(']');
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        entryPort = entry.substr(close + 2);
      }
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entryPort = entry.substr(entry.find(':') + 1);
      entry.resize(entry.find(':'));
    }
    // Ports are compared as text, so the caller passes the effective port, never an empty one.
    if (!entryPort.empty() && entryPort != port) continue;
    if (const auto entryIp = ParseIp(entry)) {
      if (ip && *ip == *entryIp) return true;
      continue;
    }
    // "example.com" covers the domain and its subdomains; ".example.com" and "*.example.com" only the latter.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    // The leading dot stays in the comparison, so ".example.com" matches "a.example.com" but not
    // "example.com". The branch below adds the dot itself, which keeps "notexample.com" from
    // matching "example.com".
    if (entry.starts_with('.')) {
      if (host.ends_with(entry)) return true;
    } else if (host == entry || host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(const Url& target) {
  const bool secure = target.scheme == "wss" || target.scheme == "https";
  std::string setting = secure ? Environment("HTTPS_PROXY", "https_proxy") : Environment("HTTP_PROXY", "http_proxy");
  if (setting.empty()) return std::nullopt;
  const std::string port = target.port.empty() ? (secure ? "443" : "80") : target.port;
  if (ExcludedByNoProxy(Environment("NO_PROXY", "no_proxy"), target.host, port)) return std::nullopt;

  // A bare host:port is an HTTP proxy.
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  // ParseUrl lower-cases the scheme, so the comparisons below need only one spelling.
  auto url = ParseUrl(setting);
  if (!url) return Fail("invalid proxy address: " + url.error().text);
  Proxy proxy;
  // Both spellings act alike, because the tunnel hands a host name to the proxy unresolved in
  // either case.
  if (url->scheme == "socks5" || url->scheme == "socks5h") {
    proxy.kind = Proxy::Kind::kSocks5;
    proxy.port = url->port.empty() ? "1080" : url->port;
  } else if (url->scheme == "http") {
    proxy.port = url->port.empty() ? "80" : url->port;
  } else {
    return Fail("invalid proxy address: unsupported proxy scheme \"" + url->scheme + "\"");
  }
  proxy.host = url->host;
  if (url->hasUserinfo) {
    // The split comes before the decoding, so an escaped colon stays in the user name: "a%3Ab:c"
    // gives "a:b" and "c".
    const std::size_t colon = url->userinfo.find(':');
    // The decoder's error quotes the faulty escape, a piece of the password, so it is not passed on.
    const auto undecodable = [] { return Fail("invalid proxy address: the user information is not validly escaped"); };
    auto user = PercentDecode(std::string_view(url->userinfo).substr(0, colon));
    if (!user) return undecodable();
    proxy.username = *user;
    // Without a colon the password stays unset; "user:" sets an empty one.
    if (colon != std::string::npos) {
      auto password = PercentDecode(std::string_view(url->userinfo).substr(colon + 1));
      if (!password) return undecodable();
      proxy.password = *password;
    }
  }
  return proxy;
}

std::string ProxyAuthorization(const Proxy& proxy) {
  const std::string credentials = proxy.username.value_or("") + ":" + proxy.password.value_or("");
  // Base64 gives four characters for every three bytes begun, and EVP_EncodeBlock adds a
  // terminating zero. The nine bytes of "user:pass" need 13; the returned length, 12, leaves out
  // the zero, which the resize then drops.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

}  // namespace velto
