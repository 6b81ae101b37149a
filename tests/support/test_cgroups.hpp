// Groups that a test makes to run an agent in: one group of its own under the test process's group in each
// cgroup v1 hierarchy the runs use, or one in the v2 hierarchy, and what starts a program inside them. The
// destructor ends every process left in them and removes every group made beneath and with them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner/run_cgroup.hpp"

namespace velto::test {

class TestCgroups {
 public:
  // The groups, or nullptr with why in whyNot: not root, or a hierarchy that this process can't divide.
  // Given delegated, the v2 group is marked as systemd marks a unit's group with Delegate=yes.
  static std::unique_ptr<TestCgroups> Make(CgroupVersion version, std::string& whyNot, bool delegated = true);
  ~TestCgroups();
  TestCgroups(const TestCgroups&) = delete;
  TestCgroups& operator=(const TestCgroups&) = delete;

  // The arguments that start a program (the ones after them) inside the groups.
  std::vector<std::string> Launcher() const;
  // The group made in the hierarchy of controller (v1), or the v2 one (any controller).
  std::string Folder(const std::string& controller) const;
  // The v2 group's path in its hierarchy, as /proc/PID/cgroup shows it for a process inside.
  const std::string& Path() const { return path_; }
  // The folder of the run's group in that hierarchy, once the agent made one: runs/run-*; empty for none.
  std::vector<std::string> RunGroups(const std::string& controller) const;

 private:
  TestCgroups(CgroupVersion version, std::vector<std::pair<std::string, std::string>> folders)
      : version_(version), folders_(std::move(folders)) {}

  CgroupVersion version_;
  std::vector<std::pair<std::string, std::string>> folders_;  // controller ("" for v2), group made
  std::string path_;
};

}  // namespace velto::test
