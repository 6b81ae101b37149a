// Store is the reference backend's memory: the agents that connected, with their connection parameters and
// latest telemetry, and the runs, with their job, their events in order, their final state and their upload,
// whose files it keeps under the data folder (one folder per run). Every change is handed to the observer as
// a small JSON object for the console. Not thread-safe: the server calls it from its one I/O thread.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/multipart.hpp"
#include "server/sent_runs.hpp"

namespace velto::server {

struct OutputLine {
  std::uint64_t number = 0;  // in the order of arrival of every line at this backend, from 1
  std::string stream;        // "stdout" or "stderr"
  std::string text;
  std::string time;          // the event's "timestamp", as the agent wrote it
};

struct Run {
  std::uint64_t serial = 0;  // in order of creation; names the run's folder and its file links
  std::string agentID, runID;
  std::int64_t projectID = 0;
  boost::json::object job;   // what was sent: script_path, results_path, num_of_results; empty if not sent here
  bool sentHere = false;     // a job of this backend, not a run that an agent reported on its own
  std::string state = "sent";  // sent, running, then success, error, timeout or failure
  boost::json::object final;   // the final event as received
  std::size_t finalEvents = 0;  // how many arrived; one for a whole run
  std::vector<OutputLine> lines;
  std::size_t droppedLines = 0;  // past kMaxLinesPerRun or the bounds in bytes
  std::uint64_t lineBytes = 0;   // of the lines kept
  std::size_t uploads = 0;
  boost::json::object uploadFields;  // the text fields of the latest upload
  std::vector<std::string> files;    // stored names, in the run's folder under files/
  std::int64_t startedAt = 0, endedAt = 0;  // milliseconds since the epoch; 0 until it started, ended
};

// One point of an agent's charts: when the telemetry arrived, its first CPU busy share and its memory use,
// both in percent (negative when the message had none).
struct TelemetryPoint {
  std::int64_t at = 0;  // milliseconds since the epoch
  double cpu = -1, memory = -1;
};

struct Agent {
  std::string agentID;
  std::map<std::string, std::string> query;  // the connection's query, the token left out
  boost::json::object telemetry;             // the latest telemetry message
  std::deque<TelemetryPoint> history;        // the latest kHistoryPoints, oldest first
  bool connected = false;
  std::string lastSeen;  // local time of the latest message
  std::uint64_t connection = 0;  // serial of the current connection
  std::vector<std::string> activeRuns;  // run ids sent or started and not ended, oldest first
  std::string latestRun;                // the run id sent or started last
  std::size_t strayLines = 0;           // output lines that arrived before any run
  std::size_t badMessages = 0;
  std::size_t ownRuns = 0;              // runs that the agent reported and this backend did not send
  std::uint64_t lineBytes = 0;          // of the lines kept of all its runs
  bool saidRunBound = false, saidLineBound = false;  // each bound's refusal is logged once
};

// The member key of object when it is a text; empty otherwise.
std::string TextMember(const boost::json::object& object, std::string_view key);

// Why an upload was not stored, with the HTTP status that says so: 400 for a malformed one, 403 for a run that
// this backend did not send, 413 past a bound, 500 for the disk.
struct UploadRefusal {
  unsigned status = 500;
  std::string text;
};

// A file of an upload, waiting at from to take its place in its run's folder under name.
struct StoredFile {
  std::string name;
  std::filesystem::path from;
};

class Store {
 public:
  // A run keeps this many output lines, and this many bytes of them, and an agent this many bytes of all
  // its runs' lines; later ones are counted only.
  static constexpr std::size_t kMaxLinesPerRun = 200000;
  static constexpr std::uint64_t kMaxLineBytesPerRun = 64 << 20;
  static constexpr std::uint64_t kMaxLineBytesPerAgent = 256 << 20;
  // An agent may report this many runs that this backend did not send; events of further ones are dropped.
  static constexpr std::size_t kMaxOwnRunsPerAgent = 100;
  // An agent keeps this many telemetry points for its charts: ten minutes at one every two seconds.
  static constexpr std::size_t kHistoryPoints = 300;
  using Observer = std::function<void(boost::json::object change)>;

  // maxRunBytes bounds the total size of the files that one run keeps under the data folder. The runs that
  // earlier lives of the backend sent, as the data folder records them, are known again (state "sent").
  Store(std::filesystem::path dataFolder, std::uint64_t maxRunBytes);
  void Observe(Observer observer) { observer_ = std::move(observer); }

  // A new connection of the agent named by the query's "agent-id"; returns the connection's serial.
  std::uint64_t AgentConnected(const std::map<std::string, std::string>& query);
  // The end of a connection; the agent stays connected when a newer connection replaced this one.
  void AgentDisconnected(const std::string& agentID, std::uint64_t connection);
  // One message from the agent: telemetry or a run event. Fails on a message that is not a JSON object
  // with a string "type", or telemetry whose known members are not of their kinds; the message is then
  // counted and dropped. Fails too, once for each agent, when its runs or their lines pass their bounds.
  Status AgentMessage(const std::string& agentID, std::string_view text);

  // Records a job sent to an agent, in the data folder too, before it goes out; fails when the agent already
  // has a run of that id, or the record can't be written.
  Result<const Run*> JobSent(const std::string& agentID, const std::string& runID, std::int64_t projectID,
                             boost::json::object job);
  // Forgets a run that JobSent recorded but that could not go out after all. Its record in the data folder
  // stays; a later life of the backend knows it, though no agent will upload for it.
  void JobNotSent(const std::string& agentID, const std::string& runID);
  // The serial of the run that an upload's "agent-id" and "run-id" fields name; refuses (403) a run that this
  // backend did not send to that agent.
  std::expected<std::uint64_t, UploadRefusal> UploadRun(const std::string& agentID, const std::string& runID) const;
  // The run's folder, where its files and its upload's fields are kept.
  std::filesystem::path RunFolder(std::uint64_t serial) const;
  // The run's stored files, each with what it takes on disk (DiskCost).
  std::map<std::string, std::uint64_t> StoredFileCosts(std::uint64_t serial) const;
  // What one run may keep of uploaded files.
  std::uint64_t MaxRunBytes() const { return maxRunBytes_; }
  // What a file of size bytes counts toward that: the 4 KiB blocks it takes, at least one.
  static std::uint64_t DiskCost(std::uint64_t size);
  // Stores an upload's text fields and moves its files into the run's files/ folder (a file of the same name
  // is replaced). Returns a line saying what was stored; fails with the disk's error (500).
  std::expected<std::string, UploadRefusal> CommitUpload(std::uint64_t serial, const boost::json::object& fields,
                                                         const std::vector<StoredFile>& files);

  const Agent* FindAgent(const std::string& agentID) const;
  // The run's output as it came, one line each (standard output and error as they were interleaved).
  static std::string RawOutput(const Run& run);
  const Run* FindRun(const std::string& agentID, const std::string& runID) const;
  const Run* FindRun(std::uint64_t serial) const;
  // The stored file of a run, or an empty path when the run has no file of that name.
  std::filesystem::path FilePath(std::uint64_t serial, std::string_view name) const;

  boost::json::object AgentView(const Agent& agent) const;
  // A run without its lines, or with the lines from index from on.
  boost::json::object RunView(const Run& run, bool withLines, std::size_t from = 0) const;
  boost::json::array AgentsView() const;
  boost::json::array RunsView() const;

 private:
  // A new run takes the next serial, or serial when one is given.
  Run& FindOrAddRun(const std::string& agentID, const std::string& runID, std::uint64_t serial = 0);
  Status RunEvent(Agent& agent, const boost::json::object& event, std::string_view type);
  Status OutputEvent(Agent& agent, const boost::json::object& event, std::string_view stream);
  void Changed(boost::json::object change) const;

  std::filesystem::path dataFolder_;
  std::uint64_t maxRunBytes_;
  Observer observer_;
  std::map<std::string, Agent> agents_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Run>> runs_;  // by agent id and run id
  std::map<std::uint64_t, Run*> bySerial_;
  std::uint64_t nextSerial_ = 1;
  std::uint64_t connections_ = 0;
  std::uint64_t linesReceived_ = 0;
  SentRuns sent_;
};

}  // namespace velto::server
