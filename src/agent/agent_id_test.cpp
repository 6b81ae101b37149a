#include "agent/agent_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto {
namespace {

// Decodes the 20-character text back to its 12 bytes.
std::array<std::uint8_t, 12> Bytes(const std::string& text) {
  static const std::string alphabet = "0123456789abcdefghijklmnopqrstuv";
  std::array<std::uint8_t, 12> bytes{};
  int bit = 0;
  for (char c : text) {
    const auto group = alphabet.find(c);
    EXPECT_NE(group, std::string::npos) << text;
    for (int i = 4; i >= 0; --i, ++bit) {
      if (bit < 96 && ((group >> i) & 1)) bytes[static_cast<std::size_t>(bit / 8)] |= std::uint8_t(0x80 >> bit % 8);
      if (bit >= 96) {
        EXPECT_EQ((group >> i) & 1, 0u) << text;
      }
    }
  }
  return bytes;
}

TEST(AgentIdTest, LayoutOfTheTwelveBytes) {
  AgentIdGenerator generator({{0xAB, 0xCD, 0xEF}, 0x1234, 0x00FFFFFE});
  const auto at2021 = std::chrono::system_clock::time_point(std::chrono::seconds(1609459200));
  const std::string first = generator.Generate(at2021);
  const std::string second = generator.Generate(at2021);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(Bytes(first), (std::array<std::uint8_t, 12>{0x5f, 0xee, 0x66, 0x00, 0xAB, 0xCD, 0xEF, 0x12, 0x34,
                                                         0xFF, 0xFF, 0xFF}));
  // The counter wraps within its three bytes.
  EXPECT_EQ(Bytes(second), (std::array<std::uint8_t, 12>{0x5f, 0xee, 0x66, 0x00, 0xAB, 0xCD, 0xEF, 0x12, 0x34,
                                                          0x00, 0x00, 0x00}));
}

TEST(AgentIdTest, TextIsBase32HexWithoutPadding) {
  std::array<std::uint8_t, 12> zeros{}, ones{};
  ones.fill(0xFF);
  EXPECT_EQ(AgentIdText(zeros), "00000000000000000000");
  EXPECT_EQ(AgentIdText(ones), "vvvvvvvvvvvvvvvvvvvg");
}

TEST(AgentIdTest, ConsecutiveIdsDifferOnlyInTheCounterAndSortByTime) {
  auto parts = ReadAgentIdParts();
  ASSERT_TRUE(parts) << parts.error().text;
  AgentIdGenerator generator(*parts);
  const auto now = std::chrono::system_clock::now();
  const auto a = Bytes(generator.Generate(now)), b = Bytes(generator.Generate(now));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 9, b.begin()));
  const auto counter = [](const auto& id) { return std::uint32_t(id[9]) << 16 | std::uint32_t(id[10]) << 8 | id[11]; };
  EXPECT_EQ(counter(b), (counter(a) + 1) & 0xFFFFFF);
  EXPECT_LT(generator.Generate(now), generator.Generate(now + std::chrono::seconds(1)));

  auto id = GenerateAgentID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 20u);
}

}  // namespace
}  // namespace velto
