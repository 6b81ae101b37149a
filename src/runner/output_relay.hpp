// OutputRelay is the agent's one reader of the runs' logs: a thread of its own that follows every run's log as
// its keeper appends to it, hands each line to the backend link as a "process:stdout" or "process:stderr" event
// (the time the keeper read the line as its "timestamp"), and tells the run once its last line has been handed
// over and its keeper has ended, with the end that the keeper recorded; the keepers' start reports and ends
// are watched (their pipes and pidfds) with the logs, so that no run's start or end holds up another's output,
// nor the commands that the agent reads meanwhile. Nothing of a run's output waits in the
// agent beyond what the link holds: while the link is full the relay waits, and the keepers go on writing to
// disk.
//
// The runs take turns at the link: each hands over up to a megabyte of its log, or for up to 20 ms, in its
// turn (its writes wait for room, and on the socket, at the backend's pace). The link's room for the runs' output is what the backend's TCP acknowledged in the last
// second (at least 256 KiB, at most the link's 4 MiB bound), so that one run's flood keeps about a second of
// output ahead of another's lines however slowly the backend reads.
//
// What the backend's TCP has acknowledged is kept beside each log twice a second, so that a later process of
// the agent sends on from there, and its blocks are given back to the file system.
//
// Add may be called from any thread; the relay calls each run's callbacks on its own thread. The link must
// outlive the relay.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_link.hpp"
#include "base/file.hpp"
#include "base/mutex.hpp"
#include "keeper/run_log.hpp"
#include "runner/keeper_process.hpp"
#include "runner/run_log_file.hpp"

namespace velto {

// A run as the relay follows it.
struct RelayedRun {
  std::string runID;  // for the log
  std::string agentID;
  RunLogFile log;
  std::uint64_t offset = 0;  // where reading goes on
  // The run's keeper, owned by the run, which outlives its relaying; none when it is gone already.
  KeeperProcess* keeper = nullptr;
  // Called once, after the run's last line was handed over: with the end the keeper recorded, or nullopt when
  // the keeper ended without recording one. The log goes back to the run with it.
  std::function<void(RunLogFile log, std::optional<RunLogEnded> ended)> ended;
  // For a run whose keeper has yet to say whether the program runs (KeeperProcess::StartFd): started is called
  // once it has, before the log is read; failed, once a keeper that did not start it has ended, with why, and
  // the log back, which is then read no further. For a run taken up before its keeper recorded the program's
  // start, the same once the log holds that start or the pre-run hook's refusal. Neither, for a run that runs
  // already.
  std::function<void()> started;
  std::function<void(RunLogFile log, const Error& why)> failed;
};

class OutputRelay {
 public:
  // Starts the relay's thread.
  static Result<std::unique_ptr<OutputRelay>> Start(BackendLink& link);
  // Stops the thread (tests); runs still followed are dropped unfinished.
  ~OutputRelay();
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  void Add(RelayedRun run);

 private:
  struct Followed;
  OutputRelay(BackendLink& link, UniqueFd wake, UniqueFd notify);

  void Loop();
  // Takes the runs that Add handed over; false once the relay stops.
  bool TakeNew();
  // Marks the runs whose logs were written since the last look.
  void MarkChanged();
  // Hands over what the run's log holds, up to a few blocks; true when the run ended.
  bool Pump(Followed& run);
  void Finish(Followed& run, std::optional<RunLogEnded> ended);
  // Reads what the keeper of a starting run said; the run is followed from here, or waits for its keeper's end.
  void TakeStartReport(Followed& run);
  // Adds the keepers' start reports and ends that the relay waits for to events.
  void WatchKeepers(std::vector<pollfd>& events) const;
  // Waits until the link holds less than room_ of output, telling the runs' notices meanwhile.
  void AwaitRoom();
  // Tells the notices that the runs' logs hold past what was sent.
  void ScanNotices();
  // Keeps the positions that the backend acknowledged, and the room by its pace.
  void KeepPositions();

  BackendLink& link_;
  UniqueFd wake_;    // an eventfd: new runs, or the stop
  UniqueFd notify_;  // inotify: the logs' writes
  Mutex mutex_;
  std::vector<RelayedRun> added_ VELTO_GUARDED_BY(mutex_);
  bool stopping_ VELTO_GUARDED_BY(mutex_) = false;
  // The relay's thread alone touches the rest.
  std::vector<std::unique_ptr<Followed>> runs_;
  std::string buffer_;
  std::string scanBuffer_;
  std::size_t room_;  // what the runs' output may take of the link
  std::chrono::steady_clock::time_point paceFrom_;
  std::uint64_t paceAcknowledged_;  // the link's bytes acknowledged at paceFrom_
  std::thread thread_;
};

}  // namespace velto
