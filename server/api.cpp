/*
 * Turns a parsed HTTP request into an answer without touching the network. Answer splits the
 * target, checks the method and picks a handler; reads come from the Store, while jobs and
 * commands are checked against it and then sent through AgentLinks. Handlers report failures as
 * Problem answers with a status, so the caller has just one kind of result to write. The handlers
 * keep no state of their own between calls: what lasts is in the Store.
 */
#include "server/api.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/percent.hpp"
#include "server/web_files.hpp"

namespace velto::server {

namespace json = boost::json;

namespace {

// A JSON request body: an object, sent as application/json. Browsers send a cross-site form only with the
// plain form types; requiring JSON keeps another site's page from driving the agents through the console.
Result<json::object> JsonBody(const HttpCall& call) {
  // Parameters are cut off before the comparison, so "application/json; charset=utf-8" passes;
  // without a ';' the whole value is compared.
  const std::string_view type = call.contentType.substr(0, call.contentType.find(';'));
  if (type != "application/json") return Fail("the request body must be application/json");
  std::error_code error;
  json::value body = json::parse(call.body, error);
  if (error) return Fail("the request body is not JSON: " + error.message());
  if (!body.is_object()) return Fail("the request body is not a JSON object");
  return std::move(body.as_object());
}

// Keeps apart a missing value and a wrong one: an absent or null member gives the default, while
// one that is no exact 64-bit integer, such as 1.5 or "3", gives nullopt, which StartJob answers
// with 400.
std::optional<std::int64_t> Integer(const json::object& object, std::string_view key, std::int64_t otherwise) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return otherwise;
  std::error_code error;
  const auto number = value->to_number<std::int64_t>(error);
  if (error) return std::nullopt;
  return number;
}

HttpAnswer StartJob(Store& store, AgentLinks& agents, const HttpCall& call) {
  auto body = JsonBody(call);
  if (!body) return Problem(400, body.error().text);
  const std::string agentID = TextMember(*body, "agent-id");
  if (store.FindAgent(agentID) == nullptr) return Problem(404, "no agent " + agentID);
  const auto count = Integer(*body, "num_of_results", 1), project = Integer(*body, "project_id", 1);
  if (!count || !project) return Problem(400, "num_of_results and project_id must be integers");
  std::string runID = TextMember(*body, "run_id");
  // A free run_id from the caller skips the loop, and a taken one gets 409 in the first pass.
  // Without one, numbers are tried from the count of runs plus one: with 2 runs stored, "run-3",
  // then "run-4" if this agent already has "run-3".
  for (std::uint64_t n = store.RunsView().size() + 1; runID.empty() || store.FindRun(agentID, runID) != nullptr;
       ++n) {
    if (!TextMember(*body, "run_id").empty()) return Problem(409, "the agent already has a run " + runID);
    runID = "run-" + std::to_string(n);
  }
  json::object automation{{"type", "velto"},
                          {"script_path", TextMember(*body, "script_path")},
                          {"results_path", TextMember(*body, "results_path")},
                          {"num_of_results", *count}};
  // Takes a copy of automation, so it must be built before the object is moved into JobSent below.
  const json::object message{
      {"command", "run"},
      {"payload", json::object{{"automation", automation},
                               {"entity_object", json::object{{"id", runID},
                                                              {"attributes", json::object{{"project-id", *project}}}}}}}};
  const std::string notConnected = "agent " + agentID + " is not connected";
  // Checked before the job is recorded, so that a job for an agent known to be offline leaves no
  // trace in the Store.
  if (!store.FindAgent(agentID)->connected) return Problem(409, notConnected);
  // Recorded before it goes out, so that a restart of this backend still takes the run's upload.
  auto run = store.JobSent(agentID, runID, *project, std::move(automation));
  if (!run) return Problem(409, run.error().text);
  // The send can still fail after the check above; the Store is then told, since the job was
  // already recorded.
  if (!agents.SendToAgent(agentID, json::serialize(message))) {
    store.JobNotSent(agentID, runID);
    return Problem(409, notConnected);
  }
  return Json(201, store.RunView(**run, false));
}

HttpAnswer SendCommand(Store& store, AgentLinks& agents, const HttpCall& call) {
  auto body = JsonBody(call);
  if (!body) return Problem(400, body.error().text);
  const std::string agentID = TextMember(*body, "agent-id");
  if (store.FindAgent(agentID) == nullptr) return Problem(404, "no agent " + agentID);
  json::object payload;
  std::string command;
  // The first member that fits decides, so one request sends one command. "kill": false is no
  // command and falls through to the next tests.
  if (const json::value* kill = body->if_contains("kill"); kill != nullptr && kill->is_bool() && kill->get_bool()) {
    // The agent kills the run that it started last: a kill for another run would end that one instead.
    if (const std::string runID = TextMember(*body, "run-id"); !runID.empty()) {
      // Can be dereferenced because the agent was looked up above and a missing one answered with
      // 404.
      const Agent& agent = *store.FindAgent(agentID);
      const Run* run = store.FindRun(agentID, runID);
      if (run == nullptr) return Problem(404, "agent " + agentID + " has no run " + runID);
      if (agent.latestRun != runID) {
        return Problem(409, "the agent kills only the run it started last (" + agent.latestRun + "), not " + runID);
      }
      // A run that was sent but has not yet reported itself running can be killed too.
      if (run->state != "running" && run->state != "sent") return Problem(409, "run " + runID + " has ended");
    }
    command = "kill";
    payload["kill"] = true;
  } else if (const json::value* enabled = body->if_contains("enabled"); enabled != nullptr && enabled->is_bool()) {
    command = "enabled";
    payload["enabled"] = enabled->get_bool();
  } else if (const json::value* client = body->if_contains("client-id"); client != nullptr && client->is_string()) {
    command = "client-id";
    payload["client-id"] = client->get_string();
  } else {
    return Problem(400, "a command is one of \"kill\": true, \"enabled\": a boolean, \"client-id\": a string");
  }
  const json::object message{{"command", command}, {"payload", std::move(payload)}};
  if (!agents.SendToAgent(agentID, json::serialize(message))) return Problem(409, "agent " + agentID + " is not connected");
  return Json(200, json::object{{"sent", command}});
}

// A run by its "serial", or by its "agent-id" and "run-id"; null when the query names none.
const Run* QueriedRun(Store& store, const Target& target) {
  // A serial takes precedence: if it matches no run, the agent and run names are not tried.
  if (const auto serial = target.query.find("serial"); serial != target.query.end()) {
    std::uint64_t number = 0;
    std::from_chars(serial->second.data(), serial->second.data() + serial->second.size(), number);
    return store.FindRun(number);
  }
  if (target.query.contains("agent-id") && target.query.contains("run-id")) {
    return store.FindRun(target.query.at("agent-id"), target.query.at("run-id"));
  }
  return nullptr;
}

// The run's output as a text file to save, named after the run (in the characters that any file system takes).
HttpAnswer RunOutput(Store& store, const Target& target) {
  const Run* run = QueriedRun(store, target);
  if (run == nullptr) return Problem(404, "no such run");
  std::string name = run->runID;
  for (char& c : name) {
    // Quotes and line breaks would break out of the header's quoted file name. "a/b c" is saved as
    // "a_b_c.txt". The cast keeps isalnum defined for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
  }
  return {200, "text/plain; charset=utf-8", Store::RawOutput(*run), {},
          {{"Content-Disposition", "attachment; filename=\"" + name + ".txt\""}}};
}

HttpAnswer ReadRun(Store& store, const Target& target) {
  const Run* run = QueriedRun(store, target);
  if (run == nullptr) return Problem(404, "no such run");
  std::size_t from = 0;
  if (const auto start = target.query.find("from"); start != target.query.end()) {
    // Text that does not start with a number leaves from at 0, which is also the value when the
    // parameter is absent.
    std::from_chars(start->second.data(), start->second.data() + start->second.size(), from);
  }
  return Json(200, store.RunView(*run, true, from));
}

HttpAnswer UploadedFile(Store& store, std::string_view path) {
  // /files/SERIAL/NAME, NAME as the run's view encoded it.
  path.remove_prefix(std::string_view("/files/").size());
  const std::size_t slash = path.find('/');
  std::uint64_t serial = 0;
  // Decoded before the slash is known to exist: when it is missing, slash + 1 wraps to 0, which
  // keeps substr in range, and the test below turns the request down.
  const auto name = DecodeComponent(path.substr(std::min(slash + 1, path.size())));
  // The missing slash is tested first, since the pointer arithmetic needs a real position. Parsing
  // must stop exactly at the slash, so "/files/12x/log" is not taken for serial 12.
  if (slash == std::string_view::npos || !name ||
      std::from_chars(path.data(), path.data() + slash, serial).ptr != path.data() + slash) {
    return Problem(404, "no such file");
  }
  const std::filesystem::path file = store.FilePath(serial, *name);
  if (file.empty()) return Problem(404, "no such file");
  // Uploaded content is shown as text, never run as a page of the console.
  return {200, "text/plain; charset=utf-8", "", file};
}

// Accepts "/runs/12" but not "/runs/" or "/runs/12/x". It looks at the form alone, so a serial
// that no run has still gets the page.
bool IsRunPage(std::string_view path) {
  constexpr std::string_view kRuns = "/runs/";
  if (!path.starts_with(kRuns) || path.size() == kRuns.size()) return false;
  path.remove_prefix(kRuns.size());
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The path stays undecoded and is a view into target, whose text must outlive the result; query
// names and values are decoded copies. "/api/run?agent-id=a%201&run-id=r+2" gives the path
// "/api/run", agent-id "a 1" and run-id "r 2".
Target SplitTarget(std::string_view target) {
  Target split;
  const std::size_t mark = target.find('?');
  split.path = target.substr(0, mark);
  if (mark == std::string_view::npos) return split;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    // Taking the size when no '&' is left makes the last pair end at the end of the text, and the
    // clamped prefix then empties the query and ends the loop.
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    // A pair without '=' becomes a name with an empty value.
    const std::size_t equals = std::min(pair.find('='), pair.size());
    auto name = DecodeComponent(pair.substr(0, equals));
    auto value = DecodeComponent(pair.substr(std::min(equals + 1, pair.size())));
    if (!name || !value) {
      split.valid = false;
      continue;
    }
    // emplace leaves an existing entry alone, so the first of repeated names wins: "from=1&from=2"
    // keeps 1.
    split.query.emplace(std::move(*name), std::move(*value));
  }
  return split;
}

HttpAnswer Json(unsigned status, const json::value& value) {
  return {status, "application/json", json::serialize(value) + "\n", {}, {}};
}

// The text goes in as a JSON string, so quotes in it, such as those around a host name, are
// escaped by the serializer.
HttpAnswer Problem(unsigned status, std::string_view text) { return Json(status, json::object{{"error", text}}); }

// '+' is replaced before the percent escapes are decoded, so an escaped plus survives: "a+b%2Bc"
// becomes "a b+c".
std::optional<std::string> DecodeComponent(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  auto decoded = PercentDecode(plus);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

HttpAnswer Answer(Store& store, AgentLinks& agents, const HttpCall& call) {
  const Target target = SplitTarget(call.target);
  if (!target.valid) return Problem(400, "malformed query");
  const bool get = call.method == "GET", post = call.method == "POST";
  // An upload's POST is read and answered by the session as its body comes (server/upload.hpp).
  if (target.path == kUploadPath) return Problem(405, "uploads are POST requests");
  // The two POST routes are settled before the GET test below, which would otherwise refuse them.
  if (target.path == "/api/jobs" || target.path == "/api/commands") {
    if (!post) return Problem(405, "use POST");
    return target.path == "/api/jobs" ? StartJob(store, agents, call) : SendCommand(store, agents, call);
  }
  if (!get) return Problem(405, "use GET");
  if (target.path == "/api/agents") return Json(200, json::object{{"agents", store.AgentsView()}});
  if (target.path == "/api/runs") return Json(200, json::object{{"runs", store.RunsView()}});
  if (target.path == "/api/run") return ReadRun(store, target);
  if (target.path == "/api/run/output") return RunOutput(store, target);
  if (target.path.starts_with("/files/")) return UploadedFile(store, target.path);
  // A run's own page, /runs/SERIAL, is the console's page, which draws the run that its address names.
  if (const auto file = FindWebFile(IsRunPage(target.path) ? "/" : target.path)) {
    return {200, std::string(file->contentType), std::string(file->content), {}};
  }
  return Problem(404, "not found");
}

}  // namespace velto::server
