#include "agent/startup.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(StartupTest, InferUploadResultsURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://host:8080", "http://host:8080/api/1/velto/upload-results"},
      {"wss://host/base", "https://host/base/api/1/velto/upload-results"},
      {"wss://host/", "https://host//api/1/velto/upload-results"},
      {"WSS://Host/A", "https://Host/A/api/1/velto/upload-results"},
      {"Ws://host", "http://host/api/1/velto/upload-results"},
      {"https://host", "httphttps://host/api/1/velto/upload-results"},
      {"", "http/api/1/velto/upload-results"},
  };
  for (const auto& [backend, expected] : cases) EXPECT_EQ(InferUploadResultsURL(backend), expected) << backend;
}

}  // namespace
}  // namespace velto
