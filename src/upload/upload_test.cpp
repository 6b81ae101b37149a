#include "upload/upload.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "support/pattern.hpp"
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
  for (const Part& part : parts) {
    // Anchored at both ends, the one match is the whole of the headers.
    for (const auto& match : test::EveryMatch(part.headers, R"re(^Content-Disposition: form-data; name="([^"]*)"\r\n$)re")) {
      fields[match[1]] = part.content;
    }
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
    EXPECT_TRUE(test::MatchesWhole(type, "multipart/form-data; boundary=[0-9a-f]{60}")) << type;
    return ParseForm(request.body, type.substr(type.find('=') + 1));
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  test::LogCapture log_;
  UploadOptions options_;
  // Whatever the test body writes is the run's, however soon.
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

TEST_F(UploadTest, TheWholeBodyByteForByte) {
  dir_.Write("results/b.bin", std::string("\0\r\n--x\xff", 7));
  std::this_thread::sleep_for(10ms);
  dir_.Write("results/a \"q\".txt", "");
  ASSERT_TRUE(Upload(url_, Job((dir_ / "results").string()), -1, "signal: killed"));
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  const std::string boundary = request->headers.at("content-type").substr(30);
  ASSERT_EQ(boundary.size(), 60u);
  std::string expected;
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"agent-id", "agent-1"}, {"duration", "17"}, {"exit-code", "-1"}, {"exit-err", "signal: killed"},
           {"project-id", "-42"}, {"run-id", "run-9"}}) {
    expected += (expected.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                name + "\"\r\n\r\n" + value;
  }
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"a \\\"q\\\".txt", ""},
                                      {"b.bin", std::string("\0\r\n--x\xff", 7)}}) {
    expected += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"results\"; filename=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content;
  }
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(request->body, expected);
  EXPECT_EQ(request->headers.at("content-length"), std::to_string(expected.size()));
}

TEST_F(UploadTest, AFileThatChangedAfterTheBuildIsExaminedAgainAndSentAsItIsNow) {
  const struct {
    std::string name;
    std::function<void(const test::TempDir&)> change;
    std::string logged;  // what the failed attempt's error says
  } rows[] = {
      {"grows", [](const test::TempDir& dir) { dir.Write("r.txt", "longer than before"); }, "it holds 18 bytes, not 6"},
      {"shrinks", [](const test::TempDir& dir) { dir.Write("r.txt", "short"); }, "it holds 5 bytes, not 6"},
  };
  std::size_t request = 0;
  for (const auto& row : rows) {
    dir_.Write("r.txt", "before");
    const std::string file = (dir_ / "r.txt").string();
    server_.Script({{.kind = HttpAnswer::Kind::kDrop}});
    auto uploading = std::async(std::launch::async, [&] { return Upload(url_, Job(file)); });
    auto first = server_.WaitForRequest(request++);
    ASSERT_TRUE(first) << row.name;
    // The agent waits a second before it tries again.
    row.change(dir_);
    ASSERT_TRUE(uploading.get()) << row.name;
    auto last = server_.WaitForRequest(request++);
    ASSERT_TRUE(last) << row.name;
    EXPECT_EQ(Form(*last).back().content, dir_.Read("r.txt")) << row.name;
    EXPECT_EQ(last->headers.at("content-type"), first->headers.at("content-type")) << "the same boundary";
    EXPECT_NE(log_.Messages().find("result file [" + file + "] changed since the upload was built: " + row.logged),
              std::string::npos)
        << log_.Messages();
  }

  // A file that is gone by then ends the upload as a build that can't open it would.
  dir_.Write("r.txt", "before");
  server_.Script({{.kind = HttpAnswer::Kind::kDrop}});
  auto uploading = std::async(std::launch::async, [&] { return Upload(url_, Job((dir_ / "r.txt").string())); });
  ASSERT_TRUE(server_.WaitForRequest(request++));
  std::filesystem::remove(dir_ / "r.txt");
  const auto uploaded = uploading.get();
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().text, "open " + (dir_ / "r.txt").string() + ": No such file or directory");
  EXPECT_NE(log_.Messages().find("Failed to open file [" + (dir_ / "r.txt").string() + "]"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), request) << "nothing after the attempt that found the file gone";
}

TEST_F(UploadTest, TheWithheldFileIsLeftOutByWhateverLinkItIsReached) {
  dir_.Write("config", "{\"api-token\":\"secret-token\"}");
  options_.withheldPath = (dir_ / "config").string();
  std::filesystem::create_directory(dir_ / "results");
  dir_.Write("results/r.txt", "data");
  std::filesystem::create_symlink("r.txt", dir_ / "results/r-link");
  std::filesystem::create_symlink("../config", dir_ / "results/soft");
  std::filesystem::create_hard_link(dir_ / "config", dir_ / "results/hard");
  const std::string paths[] = {(dir_ / "results").string(), (dir_ / "config").string()};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    ASSERT_TRUE(Upload(url_, Job(paths[i]))) << paths[i];
    auto request = server_.WaitForRequest(i);
    ASSERT_TRUE(request) << paths[i];
    EXPECT_EQ(request->body.find("secret-token"), std::string::npos) << paths[i];
  }
  std::vector<std::string> sent;
  for (const Part& part : Form(*server_.WaitForRequest(0))) {
    if (part.headers.find("filename=") != std::string::npos) sent.push_back(part.content);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"data", "data"})) << "other files and links are sent as before";
  const std::string log = log_.Messages();
  for (const char* name : {"results/soft", "results/hard", "config"}) {
    EXPECT_NE(log.find("Leaving out file [" + (dir_ / name).string() + "]: it is the agent's configuration file"),
              std::string::npos)
        << name << "\n" << log;
  }

  // Put in a result's place between two attempts, it ends the upload rather than leaving with it.
  server_.Script({{.kind = HttpAnswer::Kind::kDrop}});
  auto uploading = std::async(std::launch::async, [&] { return Upload(url_, Job((dir_ / "results/r.txt").string())); });
  ASSERT_TRUE(server_.WaitForRequest(std::size(paths)));
  std::filesystem::remove(dir_ / "results/r.txt");
  std::filesystem::create_symlink("../config", dir_ / "results/r.txt");
  const auto uploaded = uploading.get();
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().text, "result file [" + (dir_ / "results/r.txt").string() +
                                       "] is now the agent's configuration file, which is never sent");
  EXPECT_EQ(server_.RequestCount(), std::size(paths) + 1);
}

TEST_F(UploadTest, NoUserInformationOfAUrlReachesTheLogOrTheError) {
  options_.retryFor = 0s;
  const struct {
    std::string url, proxy, error;
  } rows[] = {
      {"http://user:hunter2@127.0.0.1:1/up", "", "Post \"http://***@127.0.0.1:1/up\": dial tcp 127.0.0.1:1: "},
      {url_, "http://user:hunter2@127.0.0.1:no-port", "invalid proxy address: parse \"http://***@127.0.0.1:no-port\""},
      {url_, "user:hunter2%zz@127.0.0.1:1", "invalid proxy address: the user information is not validly escaped"},
      {"ftp://user:hunter2@127.0.0.1/up", "", "unsupported protocol scheme \"ftp\" in ftp://***@127.0.0.1/up"},
  };
  for (const auto& row : rows) {
    if (row.proxy.empty()) {
      env_.Unset("HTTP_PROXY");
    } else {
      env_.Set("HTTP_PROXY", row.proxy);
    }
    const auto uploaded = Upload(row.url, Job(dir_.Path().string(), 0));
    ASSERT_FALSE(uploaded) << row.url;
    EXPECT_NE(uploaded.error().text.find(row.error), std::string::npos) << uploaded.error().text;
    EXPECT_EQ(uploaded.error().text.find("hunter2"), std::string::npos) << uploaded.error().text;
  }
  const std::string log = log_.Messages();
  EXPECT_NE(log.find("Uploading results to [http://***@127.0.0.1:1/up]"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST_F(UploadTest, TwoThousandFilesWithADescriptorLimitOf256) {
  for (int i = 0; i < 2000; ++i) dir_.Write("many/r" + std::to_string(i) + ".txt", std::to_string(i));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto uploaded = Upload(url_, Job((dir_ / "many").string(), 5000));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(uploaded) << uploaded.error().text;
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  const auto parts = Form(*request);
  ASSERT_EQ(parts.size(), 2006u);
  std::set<std::string> contents;
  for (std::size_t i = 6; i < parts.size(); ++i) contents.insert(parts[i].content);
  EXPECT_EQ(contents.size(), 2000u);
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

TEST_F(UploadTest, EveryRedirectStatusWithRelativeAndAbsoluteLocations) {
  const struct {
    int status;
    std::string location, method, target;
  } rows[] = {
      {301, "/moved", "GET", "/moved"},
      {302, "elsewhere?x=1", "GET", "/api/1/velto/elsewhere?x=1"},
      {303, server_.Url("/seen"), "GET", "/seen"},
      {307, "?again", "POST", "/api/1/velto/upload-results?again"},
      {308, "//127.0.0.1:" + std::to_string(server_.Port()) + "/kept", "POST", "/kept"},
      // Dot segments are removed, and what may not stand in a URL is escaped.
      {302, "../up", "GET", "/api/1/up"},
      {302, "./a/../b/./c", "GET", "/api/1/velto/b/c"},
      {302, "/x/../../y", "GET", "/y"},
      {302, "/with space", "GET", "/with%20space"},
  };
  std::size_t index = 0;
  for (const auto& row : rows) {
    server_.Script({{.status = row.status, .headers = {{"Location", row.location}}}});
    ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0))) << row.status;
    auto first = server_.WaitForRequest(index++), second = server_.WaitForRequest(index++);
    ASSERT_TRUE(first && second) << row.status;
    EXPECT_EQ(second->method, row.method) << row.status;
    EXPECT_EQ(second->target, row.target) << row.status;
    if (row.method == "POST") {
      EXPECT_EQ(second->body, first->body) << row.status;
      EXPECT_EQ(second->headers.at("content-type"), first->headers.at("content-type"));
    } else {
      EXPECT_EQ(second->body, "") << row.status;
      EXPECT_FALSE(second->headers.contains("content-type")) << row.status;
      EXPECT_FALSE(second->headers.contains("content-length")) << row.status;
    }
  }

  // Ten redirects are followed; the eleventh ends the attempt without a response.
  std::vector<HttpAnswer> ten(10, HttpAnswer{.status = 302, .headers = {{"Location", "/again"}}});
  server_.Script(ten);
  ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0)));
  EXPECT_EQ(server_.RequestCount(), index + 11);
  index += 11;
  std::vector<HttpAnswer> eleven(11, HttpAnswer{.status = 302, .headers = {{"Location", "/again"}}});
  server_.Script(eleven);
  options_.retryFor = 0s;
  auto refused = Upload(url_, Job(dir_.Path().string(), 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Get \"" + server_.Url("/again") + "\": stopped after 10 redirects (attempt 1)");
}

TEST_F(UploadTest, RetriesTheSameBytesUntilAResponseArrives) {
  server_.Script({{.kind = HttpAnswer::Kind::kDrop}, {.kind = HttpAnswer::Kind::kDrop}});
  options_.firstPause = 1s;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 3s) << "a pause of one second, then of two";
  auto first = server_.WaitForRequest(0), last = server_.WaitForRequest(2);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->body, last->body);
  EXPECT_EQ(first->headers.at("content-type"), last->headers.at("content-type"));
  const std::string log = log_.Messages();
  EXPECT_TRUE(test::MatchesPart(log, R"(Failed to upload results Post "[^"]+": [^\n]+ \(attempt 1\)\n)")) << log;
  // Each failed attempt's line, then when the next comes.
  EXPECT_NE(log.find("(attempt 1)\nUpload attempt 1 failed; the next in 1s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("(attempt 2)\nUpload attempt 2 failed; the next in 2s\n200\n"), std::string::npos) << log;
}

TEST_F(UploadTest, ABodyCutOffMidwayIsSentWholeAgain) {
  // Megabytes, so that the server ends the connection while the body is still on its way.
  dir_.Write("big.bin", std::string(8 << 20, 'x'));
  server_.Script({{.kind = HttpAnswer::Kind::kDropMidBody}});
  options_.firstPause = 1s;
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

TEST_F(UploadTest, WaitsOutAnOutageOfAnyLengthWithGrowingPauses) {
  // A port that nothing listens on until the backend comes back.
  std::uint16_t port = 0;
  {
    test::TestHttpServer probe;
    port = probe.Port();
  }
  options_.retryFor.reset();
  options_.firstPause = 10ms;
  options_.lastPause = 80ms;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/1/velto/upload-results";
  auto uploading = std::async(std::launch::async, [&] { return Upload(url, Job(dir_.Path().string(), 0)); });
  std::this_thread::sleep_for(1500ms);
  test::TestHttpServer back({.port = port});
  ASSERT_TRUE(uploading.get());
  ASSERT_TRUE(back.WaitForRequest(0));
  // Pauses of 10, 20, 40 and then 80 ms over a second and a half: about twenty attempts, not a hundred and
  // fifty; each is logged once.
  const auto failures =
      test::EveryMatch(log_.Messages(), R"(Failed to upload results Post [^\n]+ \(attempt (\d+)\)\n)");
  EXPECT_GE(failures.size(), 10u);
  EXPECT_LE(failures.size(), 25u);
  for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i][1], std::to_string(i + 1));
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

TEST_F(UploadTest, APeerThatTakesNothingMoreFailsTheAttemptAtTheDeadPeerBound) {
  // A listener that never accepts: the kernel takes the body until the connection's window closes, and
  // then nothing more, as a peer that hung would.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  dir_.Write("big.bin", "");
  std::filesystem::resize_file(dir_ / "big.bin", 1ull << 30);
  options_.limits.stalled = 120s;
  options_.limits.deadPeer = 1s;
  options_.retryFor = 0s;
  auto uploaded = Upload("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/up",
                         Job((dir_ / "big.bin").string(), 0));
  ::close(listener);
  ASSERT_FALSE(uploaded);
  EXPECT_NE(uploaded.error().text.find("write: Connection timed out"), std::string::npos) << uploaded.error().text;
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

TEST_F(UploadTest, HttpsThroughAConnectTunnelAndHttpThroughSocks5) {
  test::TestHttpServer secure({.tls = true});
  env_.Set("SSL_CERT_FILE", secure.Certificates()->CaFile());
  env_.Set("SSL_CERT_DIR", secure.Certificates()->Directory());
  test::ProxyProcess http(test::ProxyProcess::Kind::kHttp);
  env_.Set("HTTPS_PROXY", http.Url());
  ASSERT_TRUE(Upload(secure.Url("/api/1/velto/upload-results"), Job(dir_.Path().string(), 0)));
  auto tunnelled = secure.WaitForRequest(0);
  ASSERT_TRUE(tunnelled);
  EXPECT_FALSE(tunnelled->headers.contains("via")) << "a tunnel carries the request unread";
  EXPECT_EQ(Form(*tunnelled).size(), 6u);

  test::ProxyProcess socks(test::ProxyProcess::Kind::kSocks5);
  env_.Set("HTTP_PROXY", socks.Url());
  ASSERT_TRUE(Upload(url_, Job(dir_.Path().string(), 0)));
  auto request = server_.WaitForRequest(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/api/1/velto/upload-results");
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
  EXPECT_NE(untrusted.error().text.find("tls: certificate verify failed"), std::string::npos) << untrusted.error().text;
  EXPECT_EQ(secure.RequestCount(), 1u);
}

}  // namespace
}  // namespace velto
