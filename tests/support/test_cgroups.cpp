/*
 * Makes throwaway cgroups under the test process's own group, so that a test can run a program
 * inside them and look at the run groups that appear beneath. Make finds the mounted hierarchies,
 * creates one folder in each that applies and records it in folders_, which the launcher script,
 * the lookups and the destructor all work from. The object must outlive the programs started
 * through it, since its destruction kills whatever is still inside.
 */
#include "support/test_cgroups.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "keeper/cgroup_kill.hpp"

namespace velto::test {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ends every process in the group and its descendants, deepest first, and removes them.
void RemoveTree(const std::filesystem::path& group) {
  // With an error code, a group that is already gone gives an empty listing instead of an
  // exception.
  std::error_code ignored;
  std::vector<std::filesystem::path> children;
  for (const auto& entry : std::filesystem::directory_iterator(group, ignored)) {
    if (entry.is_directory(ignored)) children.push_back(entry.path());
  }
  for (const auto& child : children) RemoveTree(child);
  // A killed process stays in its group until it has exited, and rmdir fails until then, so both
  // steps repeat: 500 tries 10 ms apart, about 5 seconds, before giving up silently.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (KillCgroupRound(group.c_str()) <= 0 && (::rmdir(group.c_str()) == 0 || errno == ENOENT)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<TestCgroups> TestCgroups::Make(CgroupVersion version, std::string& whyNot, bool delegated) {
  if (::geteuid() != 0) {
    whyNot = "making cgroups takes root";
    return nullptr;
  }
  const AgentCgroups own = FindAgentCgroups(ReadAll("/proc/self/mountinfo"), ReadAll("/proc/self/cgroup"));
  const std::string name = fmt::format("velto-test-{}-{}", ::getpid(), ::random());
  std::vector<std::pair<std::string, std::string>> places;
  if (version == CgroupVersion::kV2) {
    if (!own.unified) {
      whyNot = "no cgroup v2 hierarchy is mounted";
      return nullptr;
    }
    places.emplace_back("", own.unified->folder + "/" + name);
  } else {
    for (const auto& [controller, place] : own.legacy) places.emplace_back(controller, place.folder + "/" + name);
    if (places.empty()) {
      whyNot = "no cgroup v1 hierarchy is mounted";
      return nullptr;
    }
  }
  // Built before the first mkdir, so that each early return below destroys it and removes the
  // groups made so far.
  std::unique_ptr<TestCgroups> made(new TestCgroups(version, {}));
  // A root path of "/" is dropped to avoid a double slash: "/" gives "/name", "/a" gives
  // "/a/name".
  if (version == CgroupVersion::kV2) made->path_ = (own.unified->path == "/" ? "" : own.unified->path) + "/" + name;
  for (const auto& [controller, folder] : places) {
    if (::mkdir(folder.c_str(), 0755) != 0) {
      whyNot = fmt::format("the hierarchy is not writable: mkdir {}: {}", folder, std::strerror(errno));
      return nullptr;
    }
    made->folders_.emplace_back(controller, folder);
  }
  if (version == CgroupVersion::kV2 && delegated &&
      ::setxattr(places.front().second.c_str(), "trusted.delegate", "1", 1, 0) != 0) {
    whyNot = fmt::format("can't mark the group as delegated: {}", std::strerror(errno));
    return nullptr;
  }
  return made;
}

TestCgroups::~TestCgroups() {
  for (const auto& [controller, folder] : folders_) RemoveTree(folder);
}

std::vector<std::string> TestCgroups::Launcher() const {
  std::string script;
  // The shell moves itself in by its own pid, and exec keeps that pid, so the program starts as a
  // member. A failed write breaks the && chain and the program never runs.
  for (const auto& [controller, folder] : folders_) script += fmt::format("echo $$ > '{}/cgroup.procs' && ", folder);
  return {"/bin/sh", "-c", script + "exec \"$@\"", "sh"};
}

std::string TestCgroups::Folder(const std::string& controller) const {
  for (const auto& [held, folder] : folders_) {
    if (held == controller || version_ == CgroupVersion::kV2) return folder;
  }
  return "";
}

std::vector<std::string> TestCgroups::RunGroups(const std::string& controller) const {
  std::vector<std::string> groups;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(Folder(controller) + "/runs", ignored)) {
    if (entry.is_directory(ignored) && entry.path().filename().string().starts_with("run-")) {
      groups.push_back(entry.path());
    }
  }
  return groups;
}

}  // namespace velto::test
