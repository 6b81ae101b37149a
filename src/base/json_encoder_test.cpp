/*
 * Checks the JSON encoder's output byte for byte, and its refusal of numbers that JSON can't hold.
 * Two tests walk tables of inputs and expected texts, one through EncodeJson with whole values,
 * the other through AppendJsonNumber with bare doubles. The last expects an error instead of text.
 */
#include "base/json_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto {
namespace {

struct EncodeCase {
  Value input;
  std::string expected;
};

TEST(JsonEncoderTest, WritesTheWireForm) {
  const EncodeCase cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {"a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // nor an overlong form
      {List{}, "[]"},
      {List{1, "x", nullptr}, R"([1,"x",null])"},
      {Map{{"b", 1}, {"a", 2}, {"B", 3}, {"a-b", 4}}, R"({"B":3,"a":2,"a-b":4,"b":1})"},
      {Record{{"z", 1}, {"a", Map{{"y", List{}}, {"x", nullptr}}}}, R"({"z":1,"a":{"x":null,"y":[]}})"},
      {Map{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
  };
  for (const auto& row : cases) {
    auto encoded = EncodeJson(row.input);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(encoded) << row.expected;
    EXPECT_EQ(*encoded, row.expected);
  }
}

TEST(JsonEncoderTest, WritesShortestRoundTripNumbers) {
  // The rows bracket the switches of notation: 1e-6 is still written positionally and 9.99e-7 is
  // not; 1e20 has all its digits and 1e21 an exponent.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},           {-0.0, "-0"},          {30.0, "30"},           {2.5, "2.5"},
      {0.1, "0.1"},         {1e-6, "0.000001"},    {9.99e-7, "9.99e-7"},   {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"}, {1e-100, "1e-100"},    {1e20, "100000000000000000000"},
      {1e21, "1e+21"},      {1.234e22, "1.234e+22"}, {-3.75e300, "-3.75e+300"},
      {123456.789, "123456.789"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [number, expected] : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, number)) << expected;
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonEncoderTest, RefusesNaNAndInfinitiesForTheWholeMessage) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number sits inside a list within a map, after a valid 1.0, so the error must travel
    // up through both containers.
    auto encoded = EncodeJson(Map{{"ok", 1}, {"bad", List{1.0, bad}}});
    ASSERT_FALSE(encoded) << bad;
    EXPECT_NE(encoded.error().text.find("unsupported value"), std::string::npos);
  }
}

}  // namespace
}  // namespace velto
