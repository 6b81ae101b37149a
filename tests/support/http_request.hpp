// An HTTP request as a test server received it.
#pragma once

#include <map>
#include <string>

namespace velto::test {

struct HttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;                            // the request line and header lines as received
  std::string body;
};

}  // namespace velto::test
