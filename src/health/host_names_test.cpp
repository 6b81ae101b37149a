/*
 * Runs HostNames through a table of listener addresses, connection ends and Host values. The bound
 * address goes to the constructor and decides whether Hosts are checked at all; the local one goes
 * to Allows and is what a checked Host may name. The names given are the same for all rows.
 */
#include "health/host_names.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace velto {
namespace {

// A socket address for text, IPv4 or IPv6.
sockaddr_storage Address(const char* text) {
  sockaddr_storage address{};
  if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  }
  return address;
}

TEST(HostNamesTest, OnLoopbackAHostMustNameTheConnectionsAddressLocalhostOrAGivenName) {
  const std::vector<std::string> given{"Agent.Lan", "[2001:db8::7]", "192.0.2.7"};
  const struct {
    const char* bound;  // the listener's address
    const char* local;  // the connection's end
    std::string host;
    bool allowed;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:9100", true},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", "localhost:9100", true},
      {"127.0.0.1", "127.0.0.1", "0.0.0.0:9100", false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.2:9100", false},
      {"127.0.0.1", "127.0.0.1", "[::1]:9100", false},
      {"127.0.0.1", "127.0.0.1", "rebind.example:9100", false},
      {"127.0.0.1", "127.0.0.1", "agent.lan:1", true},
      {"127.0.0.1", "127.0.0.1", "AGENT.LAN", true},
      {"127.0.0.1", "127.0.0.1", "agent.lan.example", false},
      {"127.0.0.1", "127.0.0.1", "192.0.2.7:80", true},
      {"127.0.0.1", "127.0.0.1", "[2001:db8::7]:9100", true},
      {"127.0.0.1", "127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.1", ":9100", false},
      {"127.0.0.5", "127.0.0.5", "rebind.example:9100", false},
      {"::1", "::1", "[::1]:9100", true},
      {"::1", "::1", "[0:0::1]", true},
      {"::1", "::1", "localhost", true},
      {"::1", "::1", "[::1", false},
      {"::1", "::1", "[::1]x", false},
      {"::1", "::1", "rebind.example", false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1:9100", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "localhost", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "rebind.example", false},
      // Bound to any other address, the listener is reached through forwarded ports and names of the
      // clients' own, whichever end of it a connection came to.
      {"0.0.0.0", "127.0.0.1", "127.0.0.1:19102", true},
      {"0.0.0.0", "127.0.0.1", "rebind.example:9100", true},
      {"0.0.0.0", "10.1.2.3", "metrics.example", true},
      {"::", "::1", "[::1]:19102", true},
      {"::", "::ffff:127.0.0.1", "agent:9100", true},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3:9100", true},
      {"10.1.2.3", "10.1.2.3", "localhost:9100", true},
      {"10.1.2.3", "10.1.2.3", "agent-7.example", true},
  };
  for (const auto& row : rows) {
    // Built anew for each row, because the bound address is fixed at construction.
    const HostNames names(given, Address(row.bound));
    EXPECT_EQ(names.Allows(row.host, Address(row.local)), row.allowed)
        << row.bound << " " << row.local << " " << row.host;
  }
}

}  // namespace
}  // namespace velto
