#include "health/host_names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace velto {

namespace {

// The name of a Host value without its port; empty when the value is malformed.
std::string_view NamePart(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos || (end + 1 < host.size() && host[end + 1] != ':')) return {};
    return host.substr(1, end - 1);
  }
  return host.substr(0, host.rfind(':'));
}

// An IPv4 address, whether a socket holds it as such or as an IPv4-mapped IPv6 one.
bool AsIPv4(const sockaddr_storage& address, in_addr& four) {
  if (address.ss_family == AF_INET) {
    four = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return true;
  }
  const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  if (address.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&six)) return false;
  std::memcpy(&four, six.s6_addr + 12, sizeof four);
  return true;
}

bool IsLoopback(const sockaddr_storage& address) {
  if (in_addr four{}; AsIPv4(address, four)) return (ntohl(four.s_addr) >> 24) == 127;
  return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

}  // namespace

HostNames::HostNames(const std::vector<std::string>& names, const sockaddr_storage& bound)
    : anyHost_(!IsLoopback(bound)) {
  for (std::string_view name : names) {
    // An IPv6 address may be given as a Host writes it, in brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    names_.push_back(ToLower(name));
  }
}

bool HostNames::Allows(std::string_view host, const sockaddr_storage& local) const {
  if (anyHost_) return true;
  const std::string name(NamePart(host));
  if (name.empty()) return false;
  const std::string lower = ToLower(name);
  if (std::find(names_.begin(), names_.end(), lower) != names_.end()) return true;
  // Any other address must be the connection's own end, however it is written.
  if (in_addr four{}; ::inet_pton(AF_INET, name.c_str(), &four) == 1) {
    in_addr mine{};
    return AsIPv4(local, mine) && mine.s_addr == four.s_addr;
  }
  if (in6_addr six{}; ::inet_pton(AF_INET6, name.c_str(), &six) == 1) {
    return local.ss_family == AF_INET6 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, &six, sizeof six) == 0;
  }
  return lower == "localhost" && IsLoopback(local);
}

}  // namespace velto
