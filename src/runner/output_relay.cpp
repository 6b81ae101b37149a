#include "runner/output_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "base/start_thread.hpp"
#include "base/time_text.hpp"
#include "runner/run_events.hpp"
#include "runner/run_metrics.hpp"

namespace velto {

namespace {

// What the relay reads of a log at a time (at least a record's largest); a run that has more waits for the
// others' turn first.
constexpr std::size_t kReadBytes = 128 << 10;
constexpr int kReadsPerTurn = 8;
static_assert(kReadBytes >= RunLogFile::kMaxRecord);
// The room the relay gives the runs' output in the link: what the backend's TCP acknowledged in the last
// second, so that a line waits behind about a second of other output however slowly the backend reads,
// within these bounds. The least is room enough for a fast backend's acknowledgements to keep up, and all
// there is until its pace is known; the most is the link's.
constexpr std::size_t kLeastRoom = 256 << 10;
constexpr auto kPaceEvery = std::chrono::seconds(1);
static_assert(kLeastRoom < BackendLink::kQueueBound);
// A run's turn ends after this too, as its writes wait for room and on the socket at the backend's pace: a
// fast backend takes a few reads' worth meanwhile, a slow one a few lines. A run that comes meanwhile, or
// another's lines, then wait no longer.
constexpr auto kTurnTime = std::chrono::milliseconds(20);
// The keeper ends right after it records the run's end; the run is finished once it has, or after this.
constexpr auto kKeeperEndBound = std::chrono::seconds(5);
// How often what the backend acknowledged is kept beside the logs: about what a later process sends twice,
// with the time the link takes to learn it.
constexpr auto kKeepEvery = std::chrono::milliseconds(500);
// Acknowledged output is given back at the next keep once there is this much of it: one system call for each
// run at a keep (twice a second) at most, and a small disk that the logs fill gets its room back at once.
constexpr std::uint64_t kGiveBackEvery = 64 << 10;
// How much of a log may go between two events that carry a mark for their acknowledgement.
constexpr std::uint64_t kMarkEvery = 4 << 10;

// The "timestamp" of a line read at timeNs: the text changes once a second, so the last one is kept.
const std::string& LineTimeStamp(std::int64_t timeNs) {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const std::int64_t now = timeNs / 1'000'000'000;
  if (now != second) {
    second = now;
    text = TimeStamp(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  }
  return text;
}

}  // namespace

struct OutputRelay::Followed {
  explicit Followed(RelayedRun relayed) : run(std::move(relayed)) {}
  RelayedRun run;
  int watch = -1;     // its inotify watch
  bool dirty = true;  // the log may hold more than was read
  bool keeperEnded = false;
  bool starting = false;  // its keeper has yet to say whether the program runs
  // Why its program does not run, while the run waits for its keeper's end, until keeperDeadline.
  std::optional<Error> refusal;
  // The end that the keeper recorded, while the run waits for the keeper's own end, until keeperDeadline.
  std::optional<RunLogEnded> recordedEnd;
  std::chrono::steady_clock::time_point keeperDeadline;
  std::shared_ptr<std::atomic<std::uint64_t>> acknowledged = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t kept = 0;       // the position kept beside the log
  std::uint64_t givenBack = 0;  // where its blocks were given back up to
  std::uint64_t scanned = 0;    // how far its notices were looked for ahead of what was sent
  std::uint64_t marked = 0;     // the end of the last event handed over with a mark
};

Result<std::unique_ptr<OutputRelay>> OutputRelay::Start(BackendLink& link) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return FailErrno("eventfd", errno);
  UniqueFd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!notify) return FailErrno("inotify_init1", errno);
  std::unique_ptr<OutputRelay> relay(new OutputRelay(link, std::move(wake), std::move(notify)));
  VELTO_TRY_ASSIGN(relay->thread_, StartThread("the output relay", [self = relay.get()] { self->Loop(); }));
  return relay;
}

OutputRelay::OutputRelay(BackendLink& link, UniqueFd wake, UniqueFd notify)
    : link_(link), wake_(std::move(wake)), notify_(std::move(notify)), room_(kLeastRoom),
      paceFrom_(std::chrono::steady_clock::now()), paceAcknowledged_(link.AcknowledgedBytes()) {}

OutputRelay::~OutputRelay() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  Poke(wake_.Get());
  if (thread_.joinable()) thread_.join();
}

void OutputRelay::Add(RelayedRun run) {
  {
    MutexLock lock(mutex_);
    added_.push_back(std::move(run));
  }
  Poke(wake_.Get());
}

bool OutputRelay::TakeNew() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(wake_.Get(), &count, sizeof count);
  std::vector<RelayedRun> added;
  {
    MutexLock lock(mutex_);
    if (stopping_) return false;
    added.swap(added_);
  }
  for (RelayedRun& run : added) {
    auto followed = std::make_unique<Followed>(std::move(run));
    followed->watch = ::inotify_add_watch(notify_.Get(), followed->run.log.Path().c_str(), IN_MODIFY);
    if (followed->watch < 0) {
      // Without a watch the log is read at every turn of the relay's clock instead.
      VELTO_LOG("Run [{}]: watch {}: {}", followed->run.runID, followed->run.log.Path(), std::strerror(errno));
    }
    followed->starting = followed->run.keeper != nullptr && followed->run.keeper->StartFd() >= 0;
    followed->acknowledged->store(followed->run.offset);
    followed->kept = followed->givenBack = followed->marked = followed->run.offset;
    runs_.push_back(std::move(followed));
  }
  return true;
}

void OutputRelay::Loop() {
  auto keepAt = std::chrono::steady_clock::now() + kKeepEvery;
  std::vector<pollfd> events;
  while (TakeNew()) {
    MarkChanged();
    // A keeper that said whether its program runs is heard first; one that ended: whatever it wrote last is
    // read, and a run it did not finish is finished here.
    events.clear();
    WatchKeepers(events);
    if (!events.empty() && ::poll(events.data(), events.size(), 0) > 0) {
      const auto ready = [&events](int fd) {
        const auto found = std::ranges::find(events, fd, &pollfd::fd);
        return found != events.end() && found->revents != 0;
      };
      for (auto& run : runs_) {
        if (run->starting && ready(run->run.keeper->StartFd())) TakeStartReport(*run);
        if (run->run.keeper == nullptr || run->keeperEnded || !ready(run->run.keeper->EndFd())) continue;
        run->keeperEnded = true;
        run->run.keeper->Collect();
        run->dirty = true;
      }
    }
    // The read buffer is held while runs go on, so that an idle agent keeps nothing of it.
    if (runs_.empty()) {
      std::string().swap(buffer_);
    } else if (buffer_.empty()) {
      buffer_.resize(kReadBytes);
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(runs_, [this, now](const std::unique_ptr<Followed>& run) {
      if (run->refusal) {
        if (run->run.keeper != nullptr && !run->keeperEnded && now < run->keeperDeadline) return false;
        if (run->watch >= 0) ::inotify_rm_watch(notify_.Get(), run->watch);
        run->run.failed(std::move(run->run.log), *run->refusal);
        return true;
      }
      if (run->starting) return false;
      if (run->recordedEnd) {
        if (!run->keeperEnded && now < run->keeperDeadline) return false;
        Finish(*run, run->recordedEnd);
        return true;
      }
      if (run->dirty && Pump(*run)) return true;
      if (run->refusal) return false;  // told at the next turn, once its keeper has ended
      if (run->dirty || (run->run.keeper != nullptr && !run->keeperEnded)) return false;
      Finish(*run, std::nullopt);
      return true;
    });
    if (std::chrono::steady_clock::now() >= keepAt) {
      KeepPositions();
      keepAt = std::chrono::steady_clock::now() + kKeepEvery;
    }
    events.assign({{wake_.Get(), POLLIN, 0}, {notify_.Get(), POLLIN, 0}});
    WatchKeepers(events);
    const bool busy = std::ranges::any_of(runs_, [](const auto& run) {
      return run->dirty && !run->recordedEnd && !run->starting && !run->refusal;
    });
    auto wakeAt = keepAt;
    for (const auto& run : runs_) {
      if (run->recordedEnd || run->refusal) wakeAt = std::min(wakeAt, run->keeperDeadline);
    }
    const auto untilWake = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - std::chrono::steady_clock::now());
    const int timeout = busy ? 0 : runs_.empty() ? -1 : static_cast<int>(std::max<long long>(untilWake.count(), 0));
    ::poll(events.data(), events.size(), timeout);
    // A log without a watch is read at every turn.
    for (auto& run : runs_) run->dirty |= run->watch < 0;
  }
}

void OutputRelay::WatchKeepers(std::vector<pollfd>& events) const {
  for (const auto& run : runs_) {
    if (run->starting) events.push_back({run->run.keeper->StartFd(), POLLIN, 0});
    if (run->run.keeper != nullptr && !run->keeperEnded) events.push_back({run->run.keeper->EndFd(), POLLIN, 0});
  }
}

void OutputRelay::TakeStartReport(Followed& followed) {
  followed.starting = false;
  Status started = followed.run.keeper->StartReport();
  if (started) {
    followed.run.started();
    followed.run.started = nullptr;
    followed.run.failed = nullptr;
    followed.dirty = true;
    return;
  }
  // A keeper that did not start the program ends at once; the run's failure follows its end.
  followed.refusal = std::move(started.error());
  followed.keeperDeadline = std::chrono::steady_clock::now() + kKeeperEndBound;
}

void OutputRelay::MarkChanged() {
  alignas(inotify_event) char changes[4096];
  ssize_t got;
  while ((got = ::read(notify_.Get(), changes, sizeof changes)) > 0) {
    for (const char* at = changes; at < changes + got;) {
      inotify_event event;
      std::memcpy(&event, at, sizeof event);
      for (auto& run : runs_) run->dirty |= run->watch == event.wd;
      at += sizeof event + event.len;
    }
  }
}

namespace {

// Writes the lines that a turn handed over to the link as they come to a gathered write's worth, and the rest
// at the turn's end, so that the link holds no more of them than one such write while the backend keeps up.
class TurnWrites {
 public:
  explicit TurnWrites(BackendLink& link) : link_(link) {}
  ~TurnWrites() { link_.WriteWaiting(); }
  TurnWrites(const TurnWrites&) = delete;
  TurnWrites& operator=(const TurnWrites&) = delete;

  void HandedOver(std::size_t bytes) {
    waiting_ += bytes;
    if (waiting_ < Outbox::kGatherBytes) return;
    link_.WriteWaiting();
    waiting_ = 0;
  }

 private:
  BackendLink& link_;
  std::size_t waiting_ = 0;
};

}  // namespace

bool OutputRelay::Pump(Followed& followed) {
  RelayedRun& run = followed.run;
  const log::RunScope aboutTheRun(run.runID);
  // The lines of a turn are handed over together and written together.
  TurnWrites writes(link_);
  const auto turnEnd = std::chrono::steady_clock::now() + kTurnTime;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    auto got = run.log.ReadAt(run.offset, buffer_.data(), buffer_.size());
    if (!got) {
      VELTO_LOG("Run [{}]: {}", run.runID, got.error().text);
      followed.dirty = false;
      return false;
    }
    std::string_view data(buffer_.data(), *got);
    while (!data.empty()) {
      auto record = ParseRunLogRecord(data);
      if (!record) {
        // A damaged log can't be read on: the run ends with what was sent.
        VELTO_LOG("Run [{}]: {} at {} of {}", run.runID, record.error().text, run.offset, run.log.Path());
        Finish(followed, std::nullopt);
        return true;
      }
      if (!*record) break;
      const RunLogRecord& next = **record;
      const std::uint64_t end = run.offset + next.size;
      switch (next.header.kind) {
        case RunLogKind::kStdout:
        case RunLogKind::kStderr: {
          const bool out = next.header.kind == RunLogKind::kStdout;
          if (std::chrono::steady_clock::now() >= turnEnd) return false;
          AwaitRoom();
          std::string event = OutputEventText(out ? "stdout" : "stderr", run.agentID, next.payload,
                                              LineTimeStamp(next.header.timeNs));
          // A mark every few kilobytes of the log, and on the last line read: what a later process sends again.
          const bool marked = end - followed.marked >= kMarkEvery || data.size() == next.size;
          if (marked) followed.marked = end;
          AcknowledgementMark mark;
          if (marked) mark = {followed.acknowledged, end};
          const std::size_t bytes = event.size();
          if (auto sent = link_.Send(std::move(event), BackendLink::WhenFull::kWait, std::move(mark), {},
                                     BackendLink::Then::kMoreFollow);
              !sent) {
            VELTO_LOG("write {}", sent.error().text);
          } else {
            writes.HandedOver(bytes);
            RunCounters().outputLines.fetch_add(1, std::memory_order_relaxed);
            RunCounters().Count(out ? RunEventKind::kStdout : RunEventKind::kStderr);
          }
          break;
        }
        case RunLogKind::kNotice:
          if (run.offset >= followed.scanned) VELTO_LOG("Run [{}]: {}", run.runID, next.payload);
          break;
        case RunLogKind::kEnded: {
          RunLogEnded ended;
          std::memcpy(&ended, next.payload.data(), std::min(sizeof ended, next.payload.size()));
          run.offset = end;
          if (run.keeper != nullptr && !followed.keeperEnded) {
            // Nothing of the run is left once its keeper has ended too, which the loop watches for beside the
            // other runs' output.
            followed.recordedEnd = ended;
            followed.keeperDeadline = std::chrono::steady_clock::now() + kKeeperEndBound;
            followed.dirty = false;
            return false;
          }
          Finish(followed, ended);
          return true;
        }
        case RunLogKind::kRefused:
          // A run taken up while its pre-run hook ran, which refused it: it ends with its keeper.
          run.offset = end;
          if (!run.failed) {
            VELTO_LOG("Run [{}]: a refusal after the run's start at {} of {}", run.runID, run.offset, run.log.Path());
            Finish(followed, std::nullopt);
            return true;
          }
          followed.refusal = RecordedRefusal(next.payload);
          followed.keeperDeadline = std::chrono::steady_clock::now();
          if (run.keeper != nullptr && !followed.keeperEnded) followed.keeperDeadline += kKeeperEndBound;
          followed.dirty = false;
          return false;
        case RunLogKind::kStarted:
          // A run taken up while its pre-run hook ran: its program runs from here.
          if (run.started) {
            run.started();
            run.started = nullptr;
            run.failed = nullptr;
          }
          break;
      }
      run.offset = end;
      data.remove_prefix(next.size);
    }
    if (*got < buffer_.size()) {
      followed.dirty = false;
      return false;
    }
  }
  return false;
}

void OutputRelay::AwaitRoom() {
  // While the backend takes nothing, the keepers' notices (a full disk) are still told, and what it took is
  // still kept.
  bool waited = false;
  while (!link_.WaitForRoom(kKeepEvery, room_)) {
    waited = true;
    ScanNotices();
    KeepPositions();
  }
  if (waited) std::string().swap(scanBuffer_);
}

void OutputRelay::ScanNotices() {
  constexpr std::size_t kScanBytes = 4 << 20;
  // Held only while the backend takes nothing: a record's largest.
  scanBuffer_.resize(RunLogFile::kMaxRecord);
  for (auto& followed : runs_) {
    RelayedRun& run = followed->run;
    const log::RunScope aboutTheRun(run.runID);
    std::uint64_t at = std::max(run.offset, followed->scanned);
    for (std::uint64_t read = 0; read < kScanBytes;) {
      auto got = run.log.ReadAt(at, scanBuffer_.data(), scanBuffer_.size());
      if (!got || *got == 0) break;
      read += *got;
      std::string_view data(scanBuffer_.data(), *got);
      for (;;) {
        auto record = ParseRunLogRecord(data);
        if (!record || !*record) break;
        if ((*record)->header.kind == RunLogKind::kNotice) VELTO_LOG("Run [{}]: {}", run.runID, (*record)->payload);
        at += (*record)->size;
        data.remove_prefix((*record)->size);
      }
      followed->scanned = at;
      if (*got < scanBuffer_.size()) break;
    }
  }
}

void OutputRelay::Finish(Followed& followed, std::optional<RunLogEnded> ended) {
  if (followed.watch >= 0) ::inotify_rm_watch(notify_.Get(), followed.watch);
  followed.run.ended(std::move(followed.run.log), ended);
}

void OutputRelay::KeepPositions() {
  const auto now = std::chrono::steady_clock::now();
  if (now - paceFrom_ >= kPaceEvery) {
    // What the kernel's send buffer took counts only once the backend's has it.
    const std::uint64_t acknowledged = link_.AcknowledgedBytes();
    const auto perSecond = static_cast<std::uint64_t>(static_cast<double>(acknowledged - paceAcknowledged_) /
                                                      std::chrono::duration<double>(now - paceFrom_).count());
    room_ = std::clamp<std::uint64_t>(perSecond, kLeastRoom, BackendLink::kQueueBound);
    paceFrom_ = now;
    paceAcknowledged_ = acknowledged;
  }
  link_.LearnAcknowledged();
  std::uint64_t kept = 0;
  for (auto& run : runs_) {
    const std::uint64_t acknowledged = run->acknowledged->load(std::memory_order_relaxed);
    kept += run->run.log.Size() - std::min(run->run.log.Size(), acknowledged);
    if (acknowledged <= run->kept) continue;
    run->run.log.KeepPosition(acknowledged);
    run->kept = acknowledged;
    if (acknowledged - run->givenBack >= kGiveBackEvery) {
      run->run.log.GiveBack(acknowledged);
      run->givenBack = acknowledged;
    }
  }
  RunCounters().runLogBytes.store(kept, std::memory_order_relaxed);
}

}  // namespace velto
