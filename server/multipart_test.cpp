#include "server/multipart.hpp"

#include <gtest/gtest.h>

namespace velto::server {
namespace {

struct Part {
  std::string name, fileName;
  bool isFile = false;
  std::string data;
};

// Collects what a reader hands on.
class Collector final : public PartHandler {
 public:
  Status PartBegins(const FormPart& part) override {
    parts.push_back({part.name, part.fileName, part.isFile, ""});
    return {};
  }
  Status PartData(std::string_view data) override {
    if (data.empty()) return Fail("an empty piece");
    parts.back().data.append(data);
    return {};
  }
  Status PartEnds() override { return {}; }
  std::vector<Part> parts;
};

// The parts of body, fed in pieces of step bytes (the whole body when 0).
Result<std::vector<Part>> ParseMultipart(std::string_view body, std::string_view boundary, std::size_t step = 0) {
  Collector collector;
  MultipartReader reader(boundary, collector);
  for (std::size_t at = 0; at < body.size(); at += step == 0 ? body.size() : step) {
    VELTO_TRY(reader.Feed(body.substr(at, step == 0 ? body.size() : step)));
  }
  VELTO_TRY(reader.Finish());
  return collector.parts;
}

TEST(MultipartTest, ReadsFieldsAndFilesInOrder) {
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"agent-id\"\r\n\r\n"
      "a-1\r\n--XyZ\r\n"
      "content-disposition: form-data; name=\"results\"; filename=\"dir/say \\\"hi\\\".xml\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "<a>\r\n--XyZ not a delimiter\r\n</a>\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
      "\r\n--XyZ--\r\n";
  const auto boundary = MultipartBoundary("multipart/form-data; boundary=\"XyZ\"");
  ASSERT_TRUE(boundary) << boundary.error().text;
  // Whole, and in pieces of every size up to past a delimiter's length: the same parts.
  for (const std::size_t step : {0, 1, 2, 3, 5, 7, 8, 13}) {
    SCOPED_TRACE(step);
    const auto parts = ParseMultipart(body, *boundary, step);
    ASSERT_TRUE(parts) << parts.error().text;
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "agent-id");
    EXPECT_FALSE((*parts)[0].isFile);
    EXPECT_EQ((*parts)[0].data, "a-1");
    EXPECT_TRUE((*parts)[1].isFile);
    EXPECT_EQ((*parts)[1].fileName, "dir/say \"hi\".xml");
    EXPECT_EQ((*parts)[1].data, "<a>\r\n--XyZ not a delimiter\r\n</a>");
    EXPECT_TRUE((*parts)[2].isFile);
    EXPECT_EQ((*parts)[2].fileName, "");
    EXPECT_EQ((*parts)[2].data, "");
  }
}

TEST(MultipartTest, RefusesMalformedBodies) {
  const struct {
    std::string body, error;
  } rows[] = {
      {"", "multipart body without its opening boundary"},
      {"--B", "multipart boundary not followed by a line break"},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n", "multipart part headers not terminated"},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", "multipart part without a closing boundary"},
      {"--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n--B--", "form-data part without a name"},
      {"--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--B--", "part disposition is not form-data"},
      {"--B\r\nContent-Type: text/plain\r\n\r\nv\r\n--B--", "part without Content-Disposition"},
      {"--B\r\n\r\nv\r\n--B--", "part without Content-Disposition"},
      {"--B\r\nno colon here\r\n\r\nv\r\n--B--", "malformed part header line"},
      {"--B\r\nX: " + std::string(20000, 'x'), "multipart part headers longer than 16 KiB"},
      {"--B" + std::string(2000, ' ') + "\r\n", "multipart boundary not followed by a line break"},
  };
  for (const auto& row : rows) {
    for (const std::size_t step : {0, 1, 4}) {
      const auto parts = ParseMultipart(row.body, "B", step);
      ASSERT_FALSE(parts) << row.body;
      EXPECT_EQ(parts.error().text, row.error) << row.body;
    }
  }
}

TEST(MultipartTest, BoundaryComesFromAMultipartFormType) {
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;boundary=abc").value_or(""), "abc");
  EXPECT_FALSE(MultipartBoundary("application/json"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary="));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(MultipartTest, SafeFileNamesStayInTheirFolder) {
  const struct {
    std::string name, safe;
  } rows[] = {
      {"junit.xml", "junit.xml"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"a/b/", "file"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {std::string("re\0port\n.xml", 12), "report.xml"},
      {"/abs/olute", "olute"},
      {".hidden", ".hidden"},
  };
  for (const auto& row : rows) EXPECT_EQ(SafeFileName(row.name), row.safe) << row.name;
  // Long names are cut at 200 bytes without splitting a character.
  std::string utf8 = "a";
  for (int i = 0; i < 150; ++i) utf8 += "\xC3\xA9";
  EXPECT_EQ(SafeFileName(utf8).size(), 199u);
  EXPECT_EQ(SafeFileName(utf8), utf8.substr(0, 199));
}

}  // namespace
}  // namespace velto::server
