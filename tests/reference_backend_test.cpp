// The reference backend (velto-backend) with the real agent binary: jobs and commands through its JSON API,
// the runs' records and stored uploads, and what it refuses: wrong tokens, uploads for runs it did not send or
// past a run's byte bound, uploads whose file names try to leave their run's folder, malformed uploads,
// requests and agent messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/file.hpp"
#include "support/child.hpp"
#include "support/pattern.hpp"
#include "support/reference_backend.hpp"
#include "support/reference_clients.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::AnswerHead;
using test::ConnectToPort;
using test::JobBody;
using test::Multipart;
using test::RawAgent;
using test::SendAll;
using test::UploadHead;
using test::ReferenceBackend;
using test::Upload;

// The agent binary started from a directory of its own against the backend.
class Agent {
 public:
  explicit Agent(const ReferenceBackend& backend, const std::string& token = ReferenceBackend::kToken) {
    std::filesystem::create_symlink(VELTO_AGENT_BINARY, dir_ / "velto-agent");
    program_ = std::make_unique<test::Child>(
        std::vector<std::string>{(dir_ / "velto-agent").string(), "-backend-url", backend.WsUrl(), "-api-token",
                                 token, "-client-type", "ci"},
        test::ChildOptions{.setEnv = TrustFor(backend),
                           .unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}});
  }
  ~Agent() {
    program_->Signal(SIGINT);
    program_->Wait(10s);
  }
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  std::string Log() { return program_->Stderr(); }

 private:
  // A backend over TLS is trusted through its test root alone.
  static std::map<std::string, std::string> TrustFor(const ReferenceBackend& backend) {
    if (backend.CaFile().empty()) return {};
    return {{"SSL_CERT_FILE", backend.CaFile()}};
  }

  test::TempDir dir_;
  std::unique_ptr<test::Child> program_;
};

json::value WaitForRun(const ReferenceBackend& backend, const std::string& agentID, const std::string& runID,
                       const std::function<bool(const json::object&)>& check) {
  return backend.WaitFor("/api/run?agent-id=" + agentID + "&run-id=" + runID,
                         [&](const json::value& run) { return check(run.as_object()); });
}

TEST(ReferenceBackendTest, RunsAJobFromTheApiToItsStoredUpload) {
  ReferenceBackend backend;
  Agent agent(backend);
  const std::string agentID = backend.WaitForAgent();
  ASSERT_FALSE(agentID.empty()) << backend.Log() << agent.Log();

  // Telemetry arrives with the connection; the agent is listed from its upgrade on, a moment before it.
  const json::value agents = backend.WaitFor("/api/agents", [](const json::value& v) {
    return !v.at("agents").at(0).at("telemetry").as_object().empty();
  });
  ASSERT_FALSE(agents.is_null()) << backend.Log() << agent.Log();
  const json::object& view = agents.at("agents").at(0).as_object();
  EXPECT_EQ(view.at("query").at("client-id"), "ci");
  EXPECT_FALSE(view.at("query").as_object().contains("api-token"));
  EXPECT_TRUE(view.at("telemetry").as_object().contains("cpu_percentage"));

  const auto sent = backend.PostJson(
      "/api/jobs", JobBody(agentID, "sh -c 'echo one; echo two; echo oops >&2; echo \"<testsuite/>\" > out.xml'",
                           "out.xml"));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string runID(json::parse(sent.body).at("run-id").as_string());

  const json::value run = WaitForRun(backend, agentID, runID, [](const json::object& r) {
    return r.at("state") == "success" && r.at("uploads").as_int64() == 1;
  });
  ASSERT_FALSE(run.is_null()) << backend.Log() << agent.Log();
  std::vector<std::string> out, err;
  std::uint64_t lastNumber = 0;
  for (const auto& line : run.at("lines").as_array()) {
    (line.at("stream") == "stdout" ? out : err).emplace_back(line.at("text").as_string());
    EXPECT_GT(line.at("number").to_number<std::uint64_t>(), lastNumber) << "numbered in the order of arrival";
    lastNumber = line.at("number").to_number<std::uint64_t>();
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(err, (std::vector<std::string>{"oops"}));
  for (const auto& line : run.at("lines").as_array()) {
    EXPECT_TRUE(test::MatchesWhole(std::string(line.at("time").as_string()), "[0-9]{4}-[0-9-]{5}T[0-9:]{8}.*"))
        << "each line keeps the agent's time: " << line;
  }
  // The output to download, as it came, named after the run.
  const auto output = backend.Get("/api/run/output?agent-id=" + agentID + "&run-id=" + runID);
  EXPECT_EQ(output.status, 200);
  EXPECT_EQ(output.headers.at("content-disposition"), "attachment; filename=\"" + runID + ".txt\"");
  std::vector<std::string> raw;
  for (std::istringstream lines(output.body); std::getline(lines, raw.emplace_back());) {
  }
  raw.pop_back();
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"one", "oops", "two"})) << output.body;
  EXPECT_EQ(run.at("project-id").as_int64(), 12);
  EXPECT_EQ(run.at("final").at("exit-code").as_int64(), 0);
  EXPECT_EQ(run.at("upload").at("exit-code"), "0");
  const std::string url(run.at("files").at(0).at("url").as_string());
  const auto file = backend.Get(url);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "<testsuite/>\n");
  const auto serial = std::to_string(run.at("serial").as_int64());
  std::ifstream stored(backend.DataFolder() / ("run-" + serial) / "files" / "out.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "<testsuite/>\n");

  // The same run id again is refused; a kill ends a running job.
  json::object again = JobBody(agentID, "true");
  again["run_id"] = runID;
  EXPECT_EQ(backend.PostJson("/api/jobs", again).status, 409);
  const auto sleeper = backend.PostJson("/api/jobs", JobBody(agentID, "sleep 60"));
  ASSERT_EQ(sleeper.status, 201);
  const std::string sleeperID(json::parse(sleeper.body).at("run-id").as_string());
  WaitForRun(backend, agentID, sleeperID, [](const json::object& r) { return r.at("state") == "running"; });
  // A kill for a named run goes only where the agent would end that run: its latest, still going.
  const struct {
    std::string runID;
    unsigned status;
  } named[] = {{runID, 409}, {"nobody", 404}};
  const auto kill = [&](const std::string& killed) {
    const json::object command{{"agent-id", agentID}, {"kill", true}, {"run-id", killed}};
    return backend.PostJson("/api/commands", command).status;
  };
  for (const auto& row : named) EXPECT_EQ(kill(row.runID), row.status) << row.runID;
  EXPECT_EQ(kill(sleeperID), 200);
  const json::value killed = WaitForRun(backend, agentID, sleeperID, [](const json::object& r) {
    return r.at("state") == "error";
  });
  ASSERT_FALSE(killed.is_null());
  EXPECT_EQ(killed.at("final").at("exit-code").as_int64(), -1);
}

TEST(ReferenceBackendTest, ServesAgentsTheApiAndFilesOverTls) {
  test::TestCertificates certificates;
  ReferenceBackend backend({}, &certificates);
  Agent agent(backend);
  const std::string agentID = backend.WaitForAgent();
  ASSERT_FALSE(agentID.empty()) << backend.Log() << agent.Log();

  const auto sent = backend.PostJson("/api/jobs", JobBody(agentID, "sh -c 'echo sealed; echo kept > r.txt'", "r.txt"));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string runID(json::parse(sent.body).at("run-id").as_string());
  const json::value run = WaitForRun(backend, agentID, runID, [](const json::object& r) {
    return r.at("state") == "success" && r.at("uploads").as_int64() == 1;
  });
  ASSERT_FALSE(run.is_null()) << backend.Log() << agent.Log();
  EXPECT_EQ(run.at("lines").at(0).at("text"), "sealed");
  const auto file = backend.Get(std::string(run.at("files").at(0).at("url").as_string()));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "kept\n");

  // The session's cookie goes over TLS alone.
  const auto login = test::HttpFetch("GET", backend.HttpUrl() + "/login?token=" + ReferenceBackend::kConsoleToken, "",
                                     {}, backend.CaFile());
  EXPECT_TRUE(login.headers.at("set-cookie").ends_with("; Secure")) << login.headers.at("set-cookie");

  // Plain HTTP on the same port gets no answer.
  const auto plain = test::HttpFetch("GET", "http://127.0.0.1:" + std::to_string(backend.Port()) + "/api/agents");
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(plain.error.empty());
}

TEST(ReferenceBackendTest, CommandsReachTheAgentWhichReconnects) {
  ReferenceBackend backend;
  Agent agent(backend);
  const std::string agentID = backend.WaitForAgent();
  ASSERT_FALSE(agentID.empty()) << backend.Log() << agent.Log();
  const auto queryIs = [&](const std::string& key, const std::string& value) {
    return !backend.WaitFor("/api/agents", [&](const json::value& v) {
      const auto& a = v.at("agents").at(0);
      return a.at("connected").as_bool() && a.at("query").at(key) == value.c_str();
    }).is_null();
  };
  EXPECT_EQ(backend.PostJson("/api/commands", json::object{{"agent-id", agentID}, {"client-id", "night"}}).status, 200);
  EXPECT_TRUE(queryIs("client-id", "night"));
  EXPECT_EQ(backend.PostJson("/api/commands", json::object{{"agent-id", agentID}, {"enabled", false}}).status, 200);
  EXPECT_TRUE(queryIs("enabled", "false"));
  EXPECT_EQ(backend.GetJson("/api/agents").at("agents").as_array().size(), 1u);
}

TEST(ReferenceBackendTest, RefusesAgentsWithoutTheToken) {
  ReferenceBackend backend;
  const std::vector<std::string> upgrade{"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  for (const std::string query : {"?agent-id=a&api-token=wrong", "?agent-id=a", "?agent-id=a&api-token=backend-secre"}) {
    const auto answer = test::HttpFetch("GET", backend.HttpUrl() + "/ws/velto" + query, "", upgrade);
    EXPECT_EQ(answer.status, 401) << query << answer.body << answer.error;
  }
  {
    Agent agent(backend, "wrong");
    EXPECT_TRUE(backend.Program().WaitForStderr("refused an agent connection", 20s)) << backend.Log();
  }
  EXPECT_TRUE(backend.GetJson("/api/agents").at("agents").as_array().empty());
  // A console page of another site may not watch.
  auto foreign = upgrade;
  foreign.push_back("Origin: http://evil.example");
  foreign.push_back("Cookie: " + backend.Cookie());
  EXPECT_EQ(test::HttpFetch("GET", backend.HttpUrl() + "/ws/console", "", foreign).status, 403);
}

// The files below the backend's data folder, relative to it.
std::set<std::string> StoredFiles(const ReferenceBackend& backend) {
  std::set<std::string> stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(backend.DataFolder().parent_path())) {
    if (entry.is_regular_file()) stored.insert(std::filesystem::relative(entry.path(), backend.DataFolder()).string());
  }
  return stored;
}

TEST(ReferenceBackendTest, UploadedFileNamesCannotLeaveTheirRunFolder) {
  ReferenceBackend backend;
  RawAgent agent(backend, "a-1");
  ASSERT_EQ(backend.WaitForAgent(), "a-1");
  auto job = JobBody("a-1", "true");
  job["run_id"] = "../../r";
  ASSERT_EQ(backend.PostJson("/api/jobs", job).status, 201);
  const std::string body = Multipart({{"agent-id", "a-1"}, {"run-id", "../../r"}},
                                     {{"../../escape.txt", "1"}, {"..", "2"}, {"x/../../y.txt", "3"},
                                      {"..\\\\win.txt", "4"}, {"../../escape.txt", "5"}});
  const auto answer = Upload(backend, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(StoredFiles(backend), (std::set<std::string>{"run-1/fields.json", "run-1/files/escape.txt", "run-1/files/file",
                                           "run-1/files/y.txt", "run-1/files/win.txt", "run-1/files/escape.txt-2",
                                           "sent-runs.jsonl"}));
  const json::value run = backend.GetJson("/api/run?serial=1");
  EXPECT_EQ(run.at("run-id"), "../../r");
  EXPECT_EQ(backend.Get("/files/1/escape.txt-2").body, "5");
  EXPECT_EQ(backend.Get("/files/1/..%2F..%2Fescape.txt").status, 404);
  EXPECT_EQ(backend.Get("/files/1/fields.json").status, 404);
}

TEST(ReferenceBackendTest, StoresUploadsOnlyForRunsItSentWithinTheRunsBound) {
  // Over a mebibyte, which every request but an upload is held to.
  constexpr std::size_t kBound = 3 << 20;
  ReferenceBackend backend({"--max-run-bytes", std::to_string(kBound)});
  RawAgent agent(backend, "a-1");
  ASSERT_EQ(backend.WaitForAgent(), "a-1");
  auto job = JobBody("a-1", "true");
  job["run_id"] = "r-1";
  ASSERT_EQ(backend.PostJson("/api/jobs", job).status, 201);

  const struct {
    std::string agentID, runID, fileName;
    std::size_t size;
    long status;
    std::string error;
  } rows[] = {
      {"a-1", "r-9", "results.txt", 1, 403, "upload refused: no run r-9 was sent to agent a-1"},
      {"a-2", "r-1", "results.txt", 1, 403, "upload refused: no run r-1 was sent to agent a-2"},
      {"a-1", "r-1", "results.txt", 2 << 20, 200, ""},
      // The agent's retry after a lost answer replaces the same file, so its old size no longer counts.
      {"a-1", "r-1", "results.txt", 5 << 19, 200, ""},
      {"a-1", "r-1", "more.txt", 1 << 20, 413,
       "upload refused: the run's files would take more than the bound of 3145728 bytes"},
  };
  for (const auto& row : rows) {
    const auto answer = Upload(backend, Multipart({{"agent-id", row.agentID}, {"run-id", row.runID}},
                                                  {{row.fileName, std::string(row.size, 'r')}}));
    EXPECT_EQ(answer.status, row.status) << row.agentID << " " << row.runID << " " << row.size << ": "
                                         << answer.body;
    if (!row.error.empty()) {
      EXPECT_EQ(json::parse(answer.body).at("error"), row.error.c_str());
    }
  }
  EXPECT_EQ(StoredFiles(backend),
            (std::set<std::string>{"run-1/fields.json", "run-1/files/results.txt", "sent-runs.jsonl"}));
  EXPECT_EQ(backend.Get("/files/1/results.txt").body.size(), 5u << 19);
  EXPECT_EQ(backend.GetJson("/api/runs").at("runs").as_array().size(), 1u);
  EXPECT_NE(backend.Log().find("upload refused: no run r-9 was sent to agent a-1"), std::string::npos);

  // A body announced larger than the bound is refused from its header alone: no byte of it is sent here.
  const UniqueFd socket = ConnectToPort(backend.Port());
  SendAll(socket, UploadHead(5'000'000'000));
  const std::string response = AnswerHead(socket);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 413")) << response;
}

TEST(ReferenceBackendTest, RemembersTheRunsItSentAcrossARestart) {
  ReferenceBackend backend;
  std::vector<std::string> sentBefore;
  {
    RawAgent agent(backend, "a-1");
    ASSERT_EQ(backend.WaitForAgent(), "a-1");
    for (const char* runID : {"r-1", "r-2"}) {
      auto job = JobBody("a-1", "true");
      job["run_id"] = runID;
      ASSERT_EQ(backend.PostJson("/api/jobs", job).status, 201);
    }
  }
  backend.Restart();
  const struct {
    std::string runID;
    long status;
  } rows[] = {{"r-2", 200}, {"r-3", 403}, {"r-1", 200}};
  for (const auto& row : rows) {
    const auto answer = Upload(backend, Multipart({{"agent-id", "a-1"}, {"run-id", row.runID}}, {{"out.txt", "x"}}));
    EXPECT_EQ(answer.status, row.status) << row.runID << ": " << answer.body << backend.Log();
  }
  EXPECT_EQ(StoredFiles(backend), (std::set<std::string>{"run-1/fields.json", "run-1/files/out.txt",
                                                          "run-2/fields.json", "run-2/files/out.txt",
                                                          "sent-runs.jsonl"}));
  // A run sent after the restart takes the next serial, so that no two runs share a folder.
  RawAgent agent(backend, "a-1");
  ASSERT_EQ(backend.WaitForAgent(), "a-1");
  auto job = JobBody("a-1", "true");
  job["run_id"] = "r-3";
  const auto sent = backend.PostJson("/api/jobs", job);
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(json::parse(sent.body).at("serial").as_int64(), 3);
  EXPECT_EQ(backend.PostJson("/api/jobs", job).status, 409) << "r-3 is taken";
}

TEST(ReferenceBackendTest, BrowserRoutesNeedAKnownHostAndTheConsoleLogin) {
  ReferenceBackend backend({"--public-name", "velto.example"});
  const std::string port = std::to_string(backend.Port());
  const std::string local = "127.0.0.1:" + port, cookie = backend.Cookie();
  const std::vector<std::string> upgrade{"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  const struct {
    std::string method, target, host, cookie;
    long status;
    bool upgrade = false;
  } rows[] = {
      {"GET", "/", local, cookie, 200},
      {"GET", "/", "localhost:" + port, cookie, 200},
      {"GET", "/", "[::1]:" + port, cookie, 200},
      {"GET", "/", "VELTO.example:" + port, cookie, 200},
      {"GET", "/api/agents", local, cookie, 200},
      {"GET", "/console.js", local, cookie, 200},
      // Another site's name, as DNS rebinding brings it: nothing is served, whatever the cookie.
      {"GET", "/", "attacker.example:" + port, cookie, 421},
      {"GET", "/api/agents", "attacker.example:" + port, cookie, 421},
      {"POST", "/api/jobs", "attacker.example:" + port, cookie, 421},
      {"GET", "/files/1/x", "attacker.example:" + port, cookie, 421},
      {"GET", "/login?token=console-secret", "attacker.example:" + port, "", 421},
      {"GET", "/ws/console", "attacker.example:" + port, cookie, 421, true},
      {"GET", "/", "127.0.0.1:1", cookie, 421},
      {"GET", "/", "127.0.0.1", cookie, 421},
      // No login, or a wrong one.
      {"GET", "/", local, "", 401},
      {"GET", "/api/agents", local, "", 401},
      {"GET", "/api/agents", local, "velto-console-" + port + "=wrong", 401},
      // The session's value under another port's name, as another backend on this host would have set it.
      {"GET", "/api/agents", local, "velto-console-1" + cookie.substr(cookie.find('=')), 401},
      {"GET", "/api/agents", local, "velto-console" + cookie.substr(cookie.find('=')), 401},
      {"POST", "/api/jobs", local, "", 401},
      {"POST", "/api/commands", local, "", 401},
      {"GET", "/api/runs", local, "", 401},
      {"GET", "/files/1/x", local, "", 401},
      {"GET", "/ws/console", local, "", 401, true},
      {"GET", "/login?token=wrong", local, "", 401},
      {"GET", "/login", local, "", 401},
      {"GET", "/login?token=console-secret", local, "", 303},
      {"GET", "/favicon.ico", local, "", 204},
      // The agents' routes keep their token and take any Host.
      {"GET", "/ws/velto?agent-id=a&api-token=wrong", "agents.example", "", 401, true},
      {"POST", "/api/1/velto/upload-results", "agents.example", "", 400},
  };
  for (const auto& row : rows) {
    std::vector<std::string> headers{"Host: " + row.host, "Content-Type: application/json"};
    if (!row.cookie.empty()) headers.push_back("Cookie: a=1; " + row.cookie);
    if (row.upgrade) headers.insert(headers.end(), upgrade.begin(), upgrade.end());
    const auto answer = test::HttpFetch(row.method, backend.HttpUrl() + row.target, row.method == "POST" ? "{}" : "",
                                        headers);
    EXPECT_EQ(answer.status, row.status) << row.method << " " << row.target << " Host " << row.host << " cookie "
                                         << row.cookie << ": " << answer.body;
  }
  const auto login = test::HttpFetch("GET", backend.HttpUrl() + "/login?token=console-secret", "", {"Host: " + local});
  EXPECT_EQ(login.headers.at("location"), "/");
  EXPECT_TRUE(test::MatchesWhole(login.headers.at("set-cookie"),
                                 "velto-console-" + port +
                                     "=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200"))
      << login.headers.at("set-cookie");
  // Each login is a session of its own, and a logout ends its own alone.
  const std::string other = login.headers.at("set-cookie").substr(0, login.headers.at("set-cookie").find(';'));
  ASSERT_NE(other, cookie);
  const auto logout = test::HttpFetch("POST", backend.HttpUrl() + "/logout", "", {"Host: " + local, "Cookie: " + other});
  EXPECT_EQ(logout.status, 303);
  EXPECT_TRUE(test::MatchesWhole(logout.headers.at("set-cookie"),
                                 "velto-console-" + port + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"))
      << logout.headers.at("set-cookie");
  for (const auto& [session, status] : {std::pair{other, 401L}, std::pair{cookie, 200L}}) {
    EXPECT_EQ(test::HttpFetch("GET", backend.HttpUrl() + "/api/agents", "", {"Host: " + local, "Cookie: " + session})
                  .status,
              status)
        << session;
  }
  EXPECT_EQ(test::HttpFetch("GET", backend.HttpUrl() + "/logout", "", {"Host: " + local, "Cookie: " + cookie}).status,
            405);
  EXPECT_EQ(backend.Log().find("console-secret"), std::string::npos) << "the secret is not logged";
  // The login address is printed on the program's first lines.
  EXPECT_NE(backend.Program().Stdout().find("console login: http://127.0.0.1:" + port + "/login?token=console-secret\n"),
            std::string::npos)
      << backend.Program().Stdout();
}

TEST(ReferenceBackendTest, AnAgentsChartsKeepItsLatest300TelemetryPoints) {
  ReferenceBackend backend;
  RawAgent agent(backend, "charted");
  for (int i = 0; i < 305; ++i) {
    agent.Send(json::serialize(json::object{{"type", "telemetry"},
                                            {"cpu_percentage", json::array{i % 100}},
                                            {"memory", json::object{{"usedPercent", 50.5}}}}));
  }
  agent.Send(R"({"type":"telemetry"})");  // a snapshot without figures is a gap in both charts
  const json::value agents = backend.WaitFor("/api/agents", [](const json::value& v) {
    const auto& list = v.at("agents").as_array();
    return !list.empty() && list.at(0).at("history").as_array().size() == 300 &&
           list.at(0).at("history").as_array().back().at(1).to_number<double>() < 0;
  });
  ASSERT_FALSE(agents.is_null()) << backend.Log();
  const auto& history = agents.at("agents").at(0).at("history").as_array();
  EXPECT_EQ(history.at(0).at(1).to_number<double>(), 6.0) << "the oldest six went";
  EXPECT_EQ(history.at(298).at(1).to_number<double>(), 4.0);
  EXPECT_EQ(history.at(298).at(2).to_number<double>(), 50.5);
  EXPECT_LE(history.at(0).at(0).as_int64(), history.at(299).at(0).as_int64());
}

TEST(ReferenceBackendTest, MalformedRequestsGetAClearErrorAndNoCrash) {
  ReferenceBackend backend;
  const std::string upload = backend.HttpUrl() + "/api/1/velto/upload-results";
  const struct {
    std::string method, url, body, contentType;
    long status;
    std::string error;
  } rows[] = {
      {"POST", upload, "x", "multipart/form-data", 400, "upload refused: multipart content type without a boundary"},
      {"POST", upload, "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut", "multipart/form-data; boundary=B",
       400, "upload refused: multipart part without a closing boundary"},
      {"POST", upload, Multipart({{"agent-id", "a"}}, {}), "multipart/form-data; boundary=BOUND", 400,
       "upload refused: upload without an agent-id or run-id field"},
      {"GET", upload, "", "", 405, "uploads are POST requests"},
      {"POST", backend.HttpUrl() + "/api/jobs", "{}", "text/plain", 400, "the request body must be application/json"},
      {"POST", backend.HttpUrl() + "/api/jobs", "{", "application/json", 400, ""},
      {"POST", backend.HttpUrl() + "/api/jobs", "[]", "application/json", 400, "the request body is not a JSON object"},
      {"POST", backend.HttpUrl() + "/api/jobs", "{\"agent-id\":\"nobody\"}", "application/json", 404, "no agent nobody"},
      {"POST", backend.HttpUrl() + "/api/commands", "{\"agent-id\":\"nobody\"}", "application/json", 404,
       "no agent nobody"},
      {"GET", backend.HttpUrl() + "/api/run?serial=9", "", "", 404, "no such run"},
      {"GET", backend.HttpUrl() + "/api/run?serial=%zz", "", "", 400, "malformed query"},
      {"GET", backend.HttpUrl() + "/nowhere", "", "", 404, "not found"},
  };
  for (const auto& row : rows) {
    const auto answer =
        test::HttpFetch(row.method, row.url, row.body, {"Content-Type: " + row.contentType, "Cookie: " + backend.Cookie()});
    EXPECT_EQ(answer.status, row.status) << row.url << " " << row.body << ": " << answer.body;
    if (!row.error.empty()) {
      EXPECT_EQ(json::parse(answer.body).at("error"), row.error.c_str()) << row.body;
    }
  }

  // An agent connection that sends what is not a message of the protocol is kept, and its messages counted.
  RawAgent agent(backend, "raw");
  for (const std::string message : {"not json", "[1]", "{\"type\":5}", "{\"type\":\"process:unknown\"}", "{}"}) {
    agent.Send(message);
  }
  const json::value agents = backend.WaitFor("/api/agents", [](const json::value& v) {
    return !v.at("agents").as_array().empty() && v.at("agents").at(0).at("bad-messages").as_int64() == 5;
  });
  ASSERT_FALSE(agents.is_null()) << backend.Log();
  // An output line with no run going is counted too, and the connection still serves.
  agent.Send(R"({"type":"process:stdout","text":"stray"})");
  EXPECT_FALSE(backend.WaitFor("/api/agents", [](const json::value& v) {
    return v.at("agents").at(0).at("stray-lines").as_int64() == 1;
  }).is_null());
}

}  // namespace
}  // namespace velto
