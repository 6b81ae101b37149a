#include "support/process_group.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velto::test {

std::vector<pid_t> LiveProcessesInGroup(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "PID (COMMAND) STATE PPID PGRP ...": the command may hold spaces and parentheses, so the fields are
    // read after its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the process ended while the listing was read
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, processGroup = 0;
    if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z' && state != 'X') {
      members.push_back(pid);
    }
  }
  return members;
}

}  // namespace velto::test
