#include "support/process_group.hpp"

#include <signal.h>

#include <charconv>
#include <thread>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/file.hpp"

namespace velto::test {

namespace {

struct ProcessEntry {
  pid_t pid = 0, parent = 0, group = 0;
  std::filesystem::path dir;
};

// Every process that has not ended, zombies left out.
void ForEachLiveProcess(const std::function<void(const ProcessEntry&)>& visit) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    ProcessEntry process{.dir = entry.path()};
    if (std::from_chars(name.data(), name.data() + name.size(), process.pid).ec != std::errc()) continue;
    // Not a stream, whose reading throws when the process ends between the open and the read (ESRCH).
    const std::string stat = ReadWholeFile((entry.path() / "stat").string()).value_or("");
    // "PID (COMMAND) STATE PPID PGRP ...": the command may hold spaces and parentheses, so the fields are
    // read after its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the process ended while the listing was read
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    if (fields >> state >> process.parent >> process.group && state != 'Z' && state != 'X') visit(process);
  }
}

}  // namespace

std::vector<pid_t> LiveProcessesInGroup(pid_t group) {
  std::vector<pid_t> members;
  ForEachLiveProcess([&](const ProcessEntry& process) {
    if (process.group == group) members.push_back(process.pid);
  });
  return members;
}

bool Live(pid_t pid) {
  bool live = false;
  ForEachLiveProcess([&](const ProcessEntry& process) { live |= process.pid == pid; });
  return live;
}

std::vector<pid_t> LiveChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  ForEachLiveProcess([&](const ProcessEntry& process) {
    if (process.parent == parent) children.push_back(process.pid);
  });
  return children;
}

std::vector<pid_t> LiveProcessesMarked(const std::string& mark) {
  std::vector<ProcessEntry> all;
  std::set<pid_t> marked;
  ForEachLiveProcess([&](const ProcessEntry& process) {
    all.push_back(process);
    const std::string commandLine = ReadWholeFile((process.dir / "cmdline").string()).value_or("");
    if (commandLine.find(mark) != std::string::npos) marked.insert(process.pid);
  });
  std::vector<pid_t> found(marked.begin(), marked.end());
  for (const ProcessEntry& process : all) {
    if (marked.contains(process.parent)) found.push_back(process.pid);
  }
  return found;
}

std::string ScatteringJob(const std::filesystem::path& dir, const std::string& mark, bool exitWhenUp) {
  const auto script = dir / "scatter.sh";
  std::ofstream(script) << R"(# scatter.sh MARK exit|stay, or, for itself: scatter.sh marked|daemon NAME
case "$1" in
  marked) sleep 300 & echo > "$2.up"; wait; exit ;;
  daemon) sh "$0" marked "$2" & exit ;;
esac
sh "$0" marked "$1-group" &
setsid sh "$0" marked "$1-session" &
setsid sh "$0" daemon "$1-daemon"
while [ ! -e "$1-group.up" ] || [ ! -e "$1-session.up" ] || [ ! -e "$1-daemon.up" ]; do sleep 0.05; done
echo up
if [ "$2" = exit ]; then while [ ! -e "$1.go" ]; do sleep 0.05; done; exit 0; fi
exec sleep 300
)";
  return fmt::format("sh {} {} {}", script.string(), (dir / mark).string(), exitWhenUp ? "exit" : "stay");
}

}  // namespace velto::test

namespace velto::test {

void EndRunsIn(const std::filesystem::path& dir) {
  std::error_code ignored;
  const auto place = std::filesystem::canonical(dir, ignored);
  const auto keepers = [&] {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", gone);
      const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", gone);
      if (!gone && exe.filename().string().starts_with("velto-run-keeper") && cwd == place) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  };
  // A second SIGTERM ends the run at once, whatever its grace.
  for (const pid_t keeper : keepers()) ::kill(keeper, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const pid_t keeper : keepers()) ::kill(keeper, SIGTERM);
  for (int i = 0; i < 200 && !keepers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace velto::test
