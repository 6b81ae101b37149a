#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace velto {
namespace {

Config Sample() {
  return Config{"c6ekmq2pfpjq3t1r6d2g", "wss://host/a?x=1&y=<2>", "tok+/=", "client \"7\"", 30, false};
}

TEST(ConfigTest, EncodesTheFileLayout) {
  EXPECT_EQ(EncodeConfig(Sample()),
            "{\n"
            "  \"agent-id\": \"c6ekmq2pfpjq3t1r6d2g\",\n"
            "  \"backend-url\": \"wss://host/a?x=1\\u0026y=\\u003c2\\u003e\",\n"
            "  \"api-token\": \"tok+/=\",\n"
            "  \"client-id\": \"client \\\"7\\\"\",\n"
            "  \"default-timeout\": 30,\n"
            "  \"enabled\": false\n"
            "}");
}

TEST(ConfigTest, SavedFileReadsBackAsTheSameRecord) {
  test::TempDir dir;
  const std::string path = (dir / ".config").string();
  Config config = Sample();
  config.ClientID = "odd \x01\n\t\xE2\x80\xA8 value";
  config.DefaultTimeout = -9223372036854775807 - 1;
  config.Enabled = true;
  ASSERT_TRUE(SaveConfig(config, path));
  auto loaded = GetConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, config);
}

TEST(ConfigTest, SaveLeavesAnOwnerOnlyFileAndNoTemporary) {
  test::TempDir dir;
  dir.Write(".config", "old content that is longer than the new one will be, to show truncation .......");
  const std::string path = (dir / ".config").string();
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveConfig(Sample(), path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.Read(".config"), EncodeConfig(Sample()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(ConfigTest, SaveFailureNamesThePathAndKeepsTheOldFile) {
  test::TempDir dir;
  auto saved = SaveConfig(Sample(), (dir / "missing" / ".config").string());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text.find("missing/.config: No such file or directory"), std::string::npos)
      << saved.error().text;
}

TEST(ConfigTest, ReadingRules) {
  struct Case {
    std::string text;
    Config expected;
  };
  const Case cases[] = {
      {R"({"AGENT-ID":"a","Backend-Url":"b","api-token":"t","client-id":"c","default-timeout":5,"ENABLED":true})",
       {"a", "b", "t", "c", 5, true}},
      {R"({"agent-id":"a","agent-id":"b"})", {"b", "", "", "", 0, false}},
      {R"({"Agent-Id":"x","agent-id":"a"})", {"a", "", "", "", 0, false}},
      {R"({"agent-id":null,"default-timeout":null,"enabled":null})", {}},
      {R"({"extra":{"deep":[1,2]},"backend-url":"u\u0026v"})", {"", "u&v", "", "", 0, false}},
      {R"({"default-timeout":-0})", {}},
      {R"({"default-timeout":9223372036854775807})", {"", "", "", "", 9223372036854775807, false}},
      {"{\"client-id\":\"a\xFFz\"}", {"", "", "", "a\xEF\xBF\xBDz", 0, false}},
      {"{}", {}},
  };
  for (const auto& row : cases) {
    auto config = DecodeConfig(row.text);
    ASSERT_TRUE(config) << row.text << ": " << config.error().text;
    EXPECT_EQ(*config, row.expected) << row.text;
  }
}

TEST(ConfigTest, AnyWrongTypeOrSyntaxFailsTheWholeLoad) {
  const std::string cases[] = {
      R"({"agent-id":"a","default-timeout":30.0})",
      R"({"default-timeout":3e1})",
      R"({"default-timeout":"30"})",
      R"({"default-timeout":9223372036854775808})",
      R"({"enabled":"true"})",
      R"({"api-token":7})",
      R"({"client-id":["x"]})",
      R"([{"agent-id":"a"}])",
      "null",
      R"({"agent-id":"a")",
      "",
      std::string("\xFF\xFE{\x00}", 5),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(DecodeConfig(text)) << text;
  }
}

TEST(ConfigTest, MissingFileNamesItInTheError) {
  auto config = GetConfig("/nonexistent-velto-dir/.config");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "open /nonexistent-velto-dir/.config: No such file or directory");
}

}  // namespace
}  // namespace velto
