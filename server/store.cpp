#include "server/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/percent.hpp"
#include "base/time_text.hpp"

namespace velto::server {

namespace json = boost::json;

namespace {

std::string Now() { return TimeStamp(std::chrono::system_clock::now()); }

// The final state that an event type gives a run; empty for the types that end nothing.
std::string_view FinalState(std::string_view type) {
  if (type == "process:success") return "success";
  if (type == "process:error") return "error";
  if (type == "process:timeout") return "timeout";
  if (type == "process:failure") return "failure";
  return {};
}

std::int64_t EpochMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The chart point of a telemetry message: "cpu_percentage"[0] and "memory"."usedPercent".
TelemetryPoint ChartPoint(const json::object& telemetry) {
  TelemetryPoint point{.at = EpochMilliseconds()};
  if (const json::value* cpu = telemetry.if_contains("cpu_percentage");
      cpu != nullptr && cpu->is_array() && !cpu->as_array().empty() && cpu->as_array()[0].is_number()) {
    point.cpu = cpu->as_array()[0].to_number<double>();
  }
  if (const json::value* memory = telemetry.if_contains("memory"); memory != nullptr && memory->is_object()) {
    const json::value* used = memory->as_object().if_contains("usedPercent");
    if (used != nullptr && used->is_number()) point.memory = used->to_number<double>();
  }
  return point;
}

// Why a telemetry message can't be shown: a known member of another kind than the console reads; nothing
// when it can.
std::optional<std::string> TelemetryFault(const json::object& telemetry) {
  const auto numbers = [&](std::string_view key, std::initializer_list<std::string_view> members)
      -> std::optional<std::string> {
    const json::value* value = telemetry.if_contains(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) return std::string(key) + " is not an object";
    for (const std::string_view member : members) {
      const json::value* figure = value->as_object().if_contains(member);
      if (figure != nullptr && !figure->is_number()) return std::string(key) + "." + std::string(member) + " is not a number";
    }
    return std::nullopt;
  };
  if (auto fault = numbers("load", {"load1", "load5", "load15"})) return fault;
  if (auto fault = numbers("memory", {"total", "available", "used", "usedPercent", "free"})) return fault;
  if (const json::value* cpu = telemetry.if_contains("cpu_percentage"); cpu != nullptr) {
    if (!cpu->is_array()) return "cpu_percentage is not a list";
    for (const json::value& share : cpu->as_array()) {
      if (!share.is_number()) return "cpu_percentage holds something that is not a number";
    }
  }
  if (const json::value* enabled = telemetry.if_contains("enabled"); enabled != nullptr && !enabled->is_bool()) {
    return "enabled is not a boolean";
  }
  for (const char* key : {"client-id", "agent-id", "now"}) {
    if (const json::value* text = telemetry.if_contains(key); text != nullptr && !text->is_string()) {
      return std::string(key) + " is not a text";
    }
  }
  if (const json::value* host = telemetry.if_contains("host"); host != nullptr && !host->is_object()) {
    return "host is not an object";
  }
  return std::nullopt;
}

}  // namespace

std::string TextMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

Store::Store(std::filesystem::path dataFolder, std::uint64_t maxRunBytes)
    : dataFolder_(std::move(dataFolder)), maxRunBytes_(maxRunBytes), sent_(dataFolder_ / "sent-runs.jsonl") {
  for (SentRun& sent : sent_.Load()) {
    Run& run = FindOrAddRun(sent.agentID, sent.runID, sent.serial);
    run.projectID = sent.projectID;
    run.job = std::move(sent.job);
    run.sentHere = true;
  }
}

void Store::Changed(json::object change) const {
  if (observer_) observer_(std::move(change));
}

std::uint64_t Store::AgentConnected(const std::map<std::string, std::string>& query) {
  const auto id = query.find("agent-id");
  const std::string agentID = id == query.end() ? std::string() : id->second;
  Agent& agent = agents_[agentID];
  agent.agentID = agentID;
  agent.query = query;
  agent.query.erase("api-token");
  agent.connected = true;
  agent.lastSeen = Now();
  agent.connection = ++connections_;
  Changed({{"type", "agent"}, {"agent", AgentView(agent)}});
  return agent.connection;
}

void Store::AgentDisconnected(const std::string& agentID, std::uint64_t connection) {
  const auto found = agents_.find(agentID);
  if (found == agents_.end() || found->second.connection != connection) return;
  found->second.connected = false;
  Changed({{"type", "agent"}, {"agent", AgentView(found->second)}});
}

Status Store::AgentMessage(const std::string& agentID, std::string_view text) {
  Agent& agent = agents_[agentID];
  agent.agentID = agentID;
  std::error_code error;
  json::value message = json::parse(text, error);
  if (error || !message.is_object() || !message.as_object().contains("type") ||
      !message.as_object().at("type").is_string()) {
    ++agent.badMessages;
    return Fail(error ? "message is not JSON: " + error.message() : "message is not an object with a string type");
  }
  json::object& event = message.as_object();
  agent.lastSeen = Now();
  const std::string type(event.at("type").get_string());
  if (type == "telemetry") {
    if (const auto fault = TelemetryFault(event)) {
      ++agent.badMessages;
      return Fail("telemetry refused: " + *fault);
    }
    agent.history.push_back(ChartPoint(event));
    if (agent.history.size() > kHistoryPoints) agent.history.pop_front();
    agent.telemetry = std::move(event);
    Changed({{"type", "agent"}, {"agent", AgentView(agent)}});
  } else if (type == "process:stdout" || type == "process:stderr") {
    return OutputEvent(agent, event, std::string_view(type).substr(8));
  } else if (type == "process:started" || !FinalState(type).empty()) {
    return RunEvent(agent, event, type);
  } else {
    ++agent.badMessages;
    return Fail("message of unknown type " + type);
  }
  return {};
}

Status Store::OutputEvent(Agent& agent, const json::object& event, std::string_view stream) {
  // Output events name no run, and may come before a run's start event and after its final one: a line
  // belongs to the agent's latest run that is still going, else to its latest run.
  const std::string& runID = agent.activeRuns.empty() ? agent.latestRun : agent.activeRuns.back();
  if (runID.empty()) {
    ++linesReceived_;
    ++agent.strayLines;
    return {};
  }
  Run& run = FindOrAddRun(agent.agentID, runID);
  std::string text = TextMember(event, "text");
  if (run.lines.size() >= kMaxLinesPerRun || run.lineBytes + text.size() > kMaxLineBytesPerRun ||
      agent.lineBytes + text.size() > kMaxLineBytesPerAgent) {
    const bool first = !agent.saidLineBound;
    agent.saidLineBound = true;
    if (run.droppedLines++ == 0 && first) {
      return Fail(fmt::format("run {}: lines past {} lines or {} bytes a run, or {} bytes for the agent, are counted "
                              "and dropped",
                              run.runID, kMaxLinesPerRun, kMaxLineBytesPerRun, kMaxLineBytesPerAgent));
    }
    return {};
  }
  run.lineBytes += text.size();
  agent.lineBytes += text.size();
  run.lines.push_back({++linesReceived_, std::string(stream), std::move(text), TextMember(event, "timestamp")});
  Changed({{"type", "line"}, {"run", run.serial}, {"index", run.lines.size() - 1}, {"number", linesReceived_},
           {"stream", run.lines.back().stream}, {"text", run.lines.back().text}, {"time", run.lines.back().time}});
  return {};
}

Status Store::RunEvent(Agent& agent, const json::object& event, std::string_view type) {
  const std::string runID = TextMember(event, "run-id");
  if (FindRun(agent.agentID, runID) == nullptr) {
    if (agent.ownRuns >= kMaxOwnRunsPerAgent) {
      ++agent.badMessages;
      if (std::exchange(agent.saidRunBound, true)) return {};
      return Fail(fmt::format("run {}: more than {} runs that this backend did not send; their events are dropped",
                              runID, kMaxOwnRunsPerAgent));
    }
    ++agent.ownRuns;
  }
  Run& run = FindOrAddRun(agent.agentID, runID);
  if (const json::value* project = event.if_contains("project-id"); project != nullptr && project->is_number()) {
    run.projectID = project->to_number<std::int64_t>();
  }
  auto& active = agent.activeRuns;
  active.erase(std::remove(active.begin(), active.end(), run.runID), active.end());
  if (type == "process:started") {
    run.state = "running";
    run.startedAt = EpochMilliseconds();
    active.push_back(run.runID);
    agent.latestRun = run.runID;
  } else {
    run.state = std::string(FinalState(type));
    run.final = event;
    ++run.finalEvents;
    run.endedAt = EpochMilliseconds();
  }
  Changed({{"type", "run"}, {"run", RunView(run, false)}});
  return {};
}

Run& Store::FindOrAddRun(const std::string& agentID, const std::string& runID, std::uint64_t serial) {
  auto& slot = runs_[{agentID, runID}];
  if (!slot) {
    slot = std::make_unique<Run>();
    slot->serial = serial != 0 ? serial : nextSerial_;
    nextSerial_ = std::max(nextSerial_, slot->serial + 1);
    slot->agentID = agentID;
    slot->runID = runID;
    bySerial_[slot->serial] = slot.get();
  }
  return *slot;
}

Result<const Run*> Store::JobSent(const std::string& agentID, const std::string& runID, std::int64_t projectID,
                                  json::object job) {
  if (FindRun(agentID, runID) != nullptr) return Fail("the agent already has a run " + runID);
  std::error_code error;
  std::filesystem::create_directories(dataFolder_, error);
  if (error) return Fail("create " + dataFolder_.string() + ": " + error.message());
  VELTO_TRY(sent_.Record({nextSerial_, agentID, runID, projectID, job}));
  Run& run = FindOrAddRun(agentID, runID);
  run.projectID = projectID;
  run.job = std::move(job);
  run.sentHere = true;
  Agent& agent = agents_[agentID];
  agent.activeRuns.push_back(runID);
  agent.latestRun = runID;
  Changed({{"type", "run"}, {"run", RunView(run, false)}});
  return &run;
}

void Store::JobNotSent(const std::string& agentID, const std::string& runID) {
  const auto found = runs_.find({agentID, runID});
  if (found == runs_.end()) return;
  bySerial_.erase(found->second->serial);
  runs_.erase(found);
  Agent& agent = agents_[agentID];
  std::erase(agent.activeRuns, runID);
  if (agent.latestRun == runID) agent.latestRun = agent.activeRuns.empty() ? "" : agent.activeRuns.back();
}

std::filesystem::path Store::RunFolder(std::uint64_t serial) const {
  return dataFolder_ / ("run-" + std::to_string(serial));
}

std::expected<std::uint64_t, UploadRefusal> Store::UploadRun(const std::string& agentID,
                                                             const std::string& runID) const {
  const auto found = runs_.find({agentID, runID});
  if (found == runs_.end() || !found->second->sentHere) {
    return std::unexpected(UploadRefusal{403, "no run " + runID + " was sent to agent " + agentID});
  }
  return found->second->serial;
}

std::uint64_t Store::DiskCost(std::uint64_t size) {
  constexpr std::uint64_t kBlock = 4096;
  return std::max<std::uint64_t>(1, (size + kBlock - 1) / kBlock) * kBlock;
}

std::map<std::string, std::uint64_t> Store::StoredFileCosts(std::uint64_t serial) const {
  std::map<std::string, std::uint64_t> costs;
  const Run* run = FindRun(serial);
  if (run == nullptr) return costs;
  for (const std::string& name : run->files) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(RunFolder(serial) / "files" / name, ignored);
    costs[name] = DiskCost(ignored ? 0 : size);
  }
  return costs;
}

std::expected<std::string, UploadRefusal> Store::CommitUpload(std::uint64_t serial, const json::object& fields,
                                                              const std::vector<StoredFile>& files) {
  const auto refuse = [](std::string text) { return std::unexpected(UploadRefusal{500, std::move(text)}); };
  const auto found = bySerial_.find(serial);
  if (found == bySerial_.end()) return refuse("the run is gone");
  Run& run = *found->second;
  const std::filesystem::path folder = RunFolder(serial) / "files";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return refuse("create " + folder.string() + ": " + error.message());
  if (auto saved = ReplaceFile((RunFolder(serial) / "fields.json").string(), json::serialize(fields) + "\n", 0644);
      !saved) {
    return refuse(saved.error().text);
  }
  for (const StoredFile& file : files) {
    std::filesystem::rename(file.from, folder / file.name, error);
    if (error) return refuse("store " + (folder / file.name).string() + ": " + error.message());
    if (std::find(run.files.begin(), run.files.end(), file.name) == run.files.end()) run.files.push_back(file.name);
  }
  ++run.uploads;
  run.uploadFields = fields;
  Changed({{"type", "run"}, {"run", RunView(run, false)}});
  return "stored " + std::to_string(files.size()) + " file(s) for run " + run.runID + " in " +
         RunFolder(serial).string();
}

const Agent* Store::FindAgent(const std::string& agentID) const {
  const auto found = agents_.find(agentID);
  return found == agents_.end() ? nullptr : &found->second;
}

const Run* Store::FindRun(const std::string& agentID, const std::string& runID) const {
  const auto found = runs_.find({agentID, runID});
  return found == runs_.end() ? nullptr : found->second.get();
}

const Run* Store::FindRun(std::uint64_t serial) const {
  const auto found = bySerial_.find(serial);
  return found == bySerial_.end() ? nullptr : found->second;
}

std::filesystem::path Store::FilePath(std::uint64_t serial, std::string_view name) const {
  const Run* run = FindRun(serial);
  if (run == nullptr || std::find(run->files.begin(), run->files.end(), name) == run->files.end()) return {};
  return RunFolder(serial) / "files" / name;
}

json::object Store::AgentView(const Agent& agent) const {
  json::object query;
  for (const auto& [key, value] : agent.query) query[key] = value;
  json::array active;
  for (const std::string& run : agent.activeRuns) active.emplace_back(run);
  // [at, cpu, memory] triples, to keep the console's messages small.
  json::array history;
  history.reserve(agent.history.size());
  for (const TelemetryPoint& point : agent.history) history.push_back(json::array{point.at, point.cpu, point.memory});
  return {{"agent-id", agent.agentID},       {"connected", agent.connected},
          {"last-seen", agent.lastSeen},     {"query", std::move(query)},
          {"telemetry", agent.telemetry},    {"active-runs", std::move(active)},
          {"stray-lines", agent.strayLines}, {"bad-messages", agent.badMessages},
          {"history", std::move(history)},   {"latest-run", agent.latestRun}};
}

json::object Store::RunView(const Run& run, bool withLines, std::size_t from) const {
  json::array files;
  for (const std::string& name : run.files) {
    files.push_back(json::object{{"name", name}, {"url", "/files/" + std::to_string(run.serial) + "/" + QueryEscape(name)}});
  }
  json::object view{{"serial", run.serial},
                    {"agent-id", run.agentID},
                    {"run-id", run.runID},
                    {"project-id", run.projectID},
                    {"job", run.job},
                    {"state", run.state},
                    {"final", run.final},
                    {"final-events", run.finalEvents},
                    {"line-count", run.lines.size()},
                    {"dropped-lines", run.droppedLines},
                    {"uploads", run.uploads},
                    {"upload", run.uploadFields},
                    {"files", std::move(files)},
                    {"started-at", run.startedAt},
                    {"ended-at", run.endedAt}};
  if (withLines) {
    json::array lines;
    for (std::size_t i = from; i < run.lines.size(); ++i) {
      lines.push_back(json::object{
          {"number", run.lines[i].number}, {"stream", run.lines[i].stream}, {"text", run.lines[i].text},
          {"time", run.lines[i].time}});
    }
    view["lines"] = std::move(lines);
  }
  return view;
}

std::string Store::RawOutput(const Run& run) {
  std::string text;
  text.reserve(run.lineBytes + run.lines.size());
  for (const OutputLine& line : run.lines) (text += line.text) += '\n';
  return text;
}

json::array Store::AgentsView() const {
  json::array agents;
  for (const auto& [id, agent] : agents_) agents.push_back(AgentView(agent));
  return agents;
}

json::array Store::RunsView() const {
  json::array runs;
  for (const auto& [serial, run] : bySerial_) runs.push_back(RunView(*run, false));
  return runs;
}

}  // namespace velto::server
