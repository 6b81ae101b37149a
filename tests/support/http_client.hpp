// A small HTTP client for tests: one request on a connection of its own, its status and body. No proxy is
// used; every wait is bounded by 30 s.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velto::test {

struct HttpResponse {
  long status = 0;  // 0 when no response arrived
  std::string body;
  std::string error;  // why no response arrived
  std::map<std::string, std::string> headers;  // names in lower case; of a repeated field, the last
};

// caFile, when given, is the only root trusted for https. A "Host: ..." among headers replaces the URL's.
HttpResponse HttpFetch(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {}, const std::string& caFile = "");

}  // namespace velto::test
