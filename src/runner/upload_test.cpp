#include "runner/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/log_capture.hpp"
#include "support/proxies.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

struct Part {
  std::string headers;  // the header lines, each ended by CRLF
  std::string content;
};

// Splits a multipart body at its boundary; checks the framing on the way.
std::vector<Part> ParseForm(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  EXPECT_TRUE(body.starts_with(delimiter + "\r\n"));
  EXPECT_TRUE(body.ends_with("\r\n" + delimiter + "--\r\n"));
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const std::size_t next = body.find("\r\n" + delimiter, at);
    if (next == std::string::npos) break;
    const std::string part = body.substr(at, next - at);
    const std::size_t split = part.find("\r\n\r\n");
    parts.push_back({part.substr(0, split + 2), part.substr(split + 4)});
    at = next + 2 + delimiter.size() + 2;
  }
  return parts;
}

std::map<std::string, std::string> TextFields(const std::vector<Part>& parts) {
  std::map<std::string, std::string> fields;
  const std::regex name(R"re(^Content-Disposition: form-data; name="([^"]*)"\r\n$)re");
  for (const Part& part : parts) {
    std::smatch match;
    if (std::regex_match(part.headers, match, name)) fields[match[1]] = part.content;
  }
  return fields;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Unset(name);
    }
    options_.limits.stalled = 2s;
    options_.retryFor = 10s;
    // Files written by the test body count as written during the run, however coarse the file clock is.
    started_.wall -= 1s;
  }
  QVJob Job(const std::string& resultsPath, std::int64_t count = 10) {
    return QVJob{.RunID = "run-9", .ProjectID = -42, .ScriptPath = "x", .ResultsPath = resultsPath,
                 .NumOfResults = count};
  }
  Status Upload(const std::string& url, const QVJob& job, std::int64_t exitCode = 0, const std::string& exitErr = "",
                const std::map<std::string, std::string>& extra = {}) {
    return UploadResults(url, started_, "agent-1", job, exitCode, exitErr, 17, extra, options_);
  }
  // The request's form, after checking its framing headers.
  std::vector<Part> Form(const test::HttpRequest& request) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/1/velto/upload-results");
    EXPECT_FALSE(request.headers.contains("transfer-encoding"));
    EXPECT_FALSE(request.headers.contains("expect"));
    EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));
    const std::string& type = request.headers.at("content-type");
    EXPECT_TRUE(std::regex_match(type, std::regex("multipart/form-data; boundary=[0-9a-f]{60}"))) << type;
    return ParseForm(request.body, type.substr(type.find('=') + 1));
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  test::LogCapture log_;
  UploadOptions options_;
  RunStarted started_ = RunStarted::Now();
  test::TestHttpServer server_;
  const std::string url_ = server_.Url("/api/1/velto/upload-results");
};

TEST_F(UploadTest, TextFieldsOnlyWhenTheResultsPathIsMissing) {
  const std::string missing = (dir_ / "missing").string();
  ASSERT_TRUE(Upload(url_, Job(missing)));
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  const auto parts = Form(*request);
  EXPECT_EQ(parts.size(), 6u);
  EXPECT_EQ(TextFields(parts), (std::map<std::string, std::string>{
                                   {"agent-id", "agent-1"},
                                   {"duration", "17"},
                                   {"exit-code", "0"},
                                   {"exit-err", "\nFailed to get results file or directory info: [stat " + missing +
                                                    ": No such file or directory]"},
                                   {"project-id", "-42"},
                                   {"run-id", "run-9"},
                               }));
  EXPECT_EQ(log_.Messages(), "Uploading results to [" + url_ + "]\n" +
                                 "Failed to get results file or directory info: [stat " + missing +
                                 ": No such file or directory]\nFiltered files: []\n200\n"
                                 "map[Connection:[close] Content-Length:[2]]\n[111 107]\n");
}

TEST_F(UploadTest, TheExactBytesOfAFilePart) {
  dir_.Write("we\"ird\\name.xml", "<r/>\r\n--not-a-boundary");
  const std::string file = (dir_ / "we\"ird\\name.xml").string();
  ASSERT_TRUE(Upload(url_, Job(file, 0), 3, "exit status 3", {{"error", "Timed out"}, {"exit-code", "-1"}}));
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  const auto parts = Form(*request);
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[7].headers,
            "Content-Disposition: form-data; name=\"results\"; filename=\"we\\\"ird\\\\name.xml\"\r\n"
            "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(parts[7].content, "<r/>\r\n--not-a-boundary");
  const auto fields = TextFields(parts);
  EXPECT_EQ(fields.at("error"), "Timed out");
  EXPECT_EQ(fields.at("exit-code"), "-1") << "an additional field overrides a fixed one";
  EXPECT_EQ(fields.at("exit-err"), "exit status 3");
  EXPECT_NE(log_.Messages().find("Uploading a file from [" + file + "]\nFiltered files: [" + file + "]\n"),
            std::string::npos);
  const std::string boundary = request->headers.at("content-type").substr(30);
  EXPECT_TRUE(request->body.starts_with("--" + boundary + "\r\nContent-Disposition: form-data; name=\"agent-id\"\r\n"
                                        "\r\nagent-1\r\n--" + boundary + "\r\n"));
}

TEST_F(UploadTest, ADirectorySelectionNewestFirstWithAnEmptyFile) {
  std::filesystem::create_directory(dir_ / "results");
  dir_.Write("results/old.txt", "old");
  const timespec past[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, (dir_ / "results/old.txt").c_str(), past, 0);
  std::this_thread::sleep_for(10ms);
  dir_.Write("results/first.txt", "1");
  std::this_thread::sleep_for(10ms);
  dir_.Write("results/empty.log", "");
  ASSERT_TRUE(Upload(url_, Job((dir_ / "results").string())));
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  const auto parts = Form(*request);
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_NE(parts[6].headers.find("filename=\"empty.log\""), std::string::npos);
  EXPECT_EQ(parts[6].content, "");
  EXPECT_NE(parts[7].headers.find("filename=\"first.txt\""), std::string::npos);
  EXPECT_EQ(parts[7].content, "1");
  EXPECT_EQ(TextFields(parts).at("exit-err"), "");
}

TEST_F(UploadTest, ASelectedSubDirectoryFailsTheBuildAndNothingIsSent) {
  std::filesystem::create_directories(dir_ / "results/sub");
  auto uploaded = Upload(url_, Job((dir_ / "results").string()));
  ASSERT_FALSE(uploaded);
  const std::string sub = (dir_ / "results/sub").string();
  EXPECT_EQ(uploaded.error().text, "read " + sub + ": Is a directory");
  EXPECT_NE(log_.Messages().find("Failed to copy file [" + sub + "]: read " + sub + ": Is a directory\n"),
            std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(UploadTest, RedirectsAndAnyStatusEndTheUpload) {
  server_.Script({{.status = 307, .headers = {{"Location", "/api/1/velto/upload-results"}}},
                  {.status = 303, .headers = {{"Location", "/done"}}},
                  {.status = 500, .headers = {{"x-trace", "a"}, {"X-TRACE", "b"}}, .body = "no"}});
  ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0)));
  auto first = server_.WaitForRequest(0), second = server_.WaitForRequest(1), third = server_.WaitForRequest(2);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(second->method, "POST");
  EXPECT_EQ(second->body, first->body) << "a 307 resends the same POST";
  EXPECT_EQ(third->method, "GET");
  EXPECT_EQ(third->target, "/done");
  EXPECT_EQ(third->body, "");
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_NE(log_.Messages().find("\n500\nmap[Connection:[close] Content-Length:[2] X-Trace:[a b]]\n[110 111]\n"),
            std::string::npos)
      << log_.Messages();
}

TEST_F(UploadTest, RetriesTheSameBytesUntilAResponseArrives) {
  server_.Script({{.kind = HttpAnswer::Kind::kDrop}, {.kind = HttpAnswer::Kind::kDrop}});
  options_.pause = 1s;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
  auto first = server_.WaitForRequest(0), last = server_.WaitForRequest(2);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->body, last->body);
  EXPECT_EQ(first->headers.at("content-type"), last->headers.at("content-type"));
  const std::string log = log_.Messages();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Failed to upload results Post "[^"]+": [^\n]+ \(attempt 1\)\n)"))) << log;
  EXPECT_NE(log.find("(attempt 2)\n200\n"), std::string::npos) << log;
}

TEST_F(UploadTest, ABodyCutOffMidwayIsSentWholeAgain) {
  // Megabytes, so that the server ends the connection while the body is still on its way.
  dir_.Write("big.bin", std::string(8 << 20, 'x'));
  server_.Script({{.kind = HttpAnswer::Kind::kDropMidBody}});
  options_.pause = 1s;
  ASSERT_TRUE(Upload(url_, Job((dir_.Path() / "big.bin").string())));
  auto cut = server_.WaitForRequest(0), whole = server_.WaitForRequest(1);
  ASSERT_TRUE(cut && whole);
  EXPECT_LT(cut->body.size(), whole->body.size());
  EXPECT_EQ(whole->body.size(), std::stoull(whole->headers.at("content-length")));
  EXPECT_EQ(whole->body.compare(0, cut->body.size(), cut->body), 0) << "the very same bytes are sent again";
  const auto files = Form(*whole);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.back().content.size(), std::size_t{8} << 20);
  EXPECT_NE(log_.Messages().find("(attempt 1)"), std::string::npos) << log_.Messages();
}

TEST_F(UploadTest, GivesUpWithinTheRetryWindow) {
  server_.Script({{.kind = HttpAnswer::Kind::kSilent}, {.kind = HttpAnswer::Kind::kSilent}, {.kind = HttpAnswer::Kind::kSilent}});
  options_.limits.stalled = 1s;
  options_.retryFor = 1s;
  const auto before = std::chrono::steady_clock::now();
  auto uploaded = Upload(url_, Job(dir_.Path().string(), 0));
  ASSERT_FALSE(uploaded);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_TRUE(uploaded.error().text.starts_with("Post \"" + url_ + "\": ")) << uploaded.error().text;
  EXPECT_TRUE(uploaded.error().text.ends_with("(attempt 1)")) << uploaded.error().text;
}

TEST_F(UploadTest, AnUnusableURLGivesUpAtOnce) {
  for (const std::string& url : {std::string("httpwss://x/api"), std::string("ftp://127.0.0.1/x"), std::string("no url")}) {
    auto uploaded = Upload(url, Job(dir_.Path().string(), 0));
    ASSERT_FALSE(uploaded) << url;
    EXPECT_NE(log_.Messages().find("Failed to create new request: "), std::string::npos) << url;
  }
}

TEST_F(UploadTest, ThroughAProxyNamedInUpperCase) {
  test::ProxyProcess proxy(test::ProxyProcess::Kind::kHttp);
  env_.Set("HTTP_PROXY", proxy.Url());
  ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0)));
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->headers.contains("via")) << request->head;
  EXPECT_EQ(Form(*request).size(), 6u);
}

TEST_F(UploadTest, HttpsWithATestAuthority) {
  test::TestHttpServer secure({.tls = true});
  env_.Set("SSL_CERT_FILE", secure.Certificates()->CaFile());
  env_.Set("SSL_CERT_DIR", secure.Certificates()->Directory());
  const std::string url = secure.Url("/api/1/velto/upload-results");
  ASSERT_TRUE(Upload(url, Job(dir_.Path().string(), 0)));
  auto request = secure.WaitForRequest(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(Form(*request).size(), 6u);

  env_.Unset("SSL_CERT_FILE");
  env_.Unset("SSL_CERT_DIR");
  options_.retryFor = 0s;
  auto untrusted = Upload(url, Job(dir_.Path().string(), 0));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(secure.RequestCount(), 1u);
}

}  // namespace
}  // namespace velto
