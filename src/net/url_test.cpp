#include "net/url.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(UrlTest, ShownUrlMasksUserInformationAlone) {
  const struct {
    const char* text;
    const char* shown;
  } rows[] = {
      {"ws://127.0.0.1:8080/velto?api-token=***", "ws://127.0.0.1:8080/velto?api-token=***"},
      {"http://user:pass@proxy:3128", "http://***@proxy:3128"},
      {"socks5://user@[::1]:1080/", "socks5://***@[::1]:1080/"},
      {"http://user:p@ss@host/a@b?c=d@e", "http://***@host/a@b?c=d@e"},  // the authority's last @ ends it
      {"user:pass@proxy:3128", "***@proxy:3128"},                           // a proxy setting without a scheme
      {"http://host/path?mail=a@b", "http://host/path?mail=a@b"},
      {"wss://user:pw@host:notaport", "wss://***@host:notaport"},            // not a valid URL, masked all the same
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(ShownUrl(row.text), row.shown) << row.text;
}

}  // namespace
}  // namespace velto
