// The URL parser, the path and query escapes, and the proxy variables: the input's first line is a URL, its
// second a proxy variable's value, its third a NO_PROXY list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "net/url.hpp"
#include "base/percent.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

std::string_view NextLine(std::string_view& text) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string url(NextLine(text)), proxy(NextLine(text)), noProxy(NextLine(text));

  const auto parsed = velto::ParseUrl(url);
  if (parsed) {
    FUZZ_CHECK(!parsed->target.empty() && parsed->target.front() == '/');
    (void)parsed->HostPort("80");
  }
  const std::string escaped = velto::QueryEscape(url);
  if (url.find('+') == std::string::npos && url.find(' ') == std::string::npos) {
    const auto decoded = velto::PercentDecode(escaped);
    FUZZ_CHECK(decoded && *decoded == url);
  }
  (void)velto::EscapedPath(url);

  // The proxy variables are read from the environment, as the agent reads them.
  if (proxy.find('\0') == std::string::npos && noProxy.find('\0') == std::string::npos) {
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::setenv("NO_PROXY", noProxy.c_str(), 1);
    if (const auto target = velto::ParseUrl("ws://backend.example:8080/a"); target) {
      const auto chosen = velto::ProxyFor(*target);
      FUZZ_CHECK(chosen || !chosen.error().text.empty());
    }
    if (parsed) (void)velto::ExcludedByNoProxy(noProxy, parsed->host, parsed->port);
  }
  return 0;
}
