#include "runner/agent_cgroups.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace velto {

namespace {

// mountinfo writes a blank, a tab, a line feed and a backslash in a path as \040, \011, \012 and \134.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A mount of a cgroup hierarchy: where it is, and which part of the hierarchy's tree it shows there.
struct HierarchyMount {
  std::string mountPoint;
  std::string root;
};

// The group's folder in a mount, or none when the mount does not show it.
std::optional<std::string> FolderIn(const HierarchyMount& mount, std::string_view path) {
  if (mount.root == "/") return mount.mountPoint + (path == "/" ? "" : std::string(path));
  if (path == mount.root) return mount.mountPoint;
  if (path.starts_with(mount.root) && path.size() > mount.root.size() && path[mount.root.size()] == '/') {
    return mount.mountPoint + std::string(path.substr(mount.root.size()));
  }
  return std::nullopt;
}

}  // namespace

AgentCgroups FindAgentCgroups(std::string_view mountinfo, std::string_view cgroups) {
  std::optional<HierarchyMount> unified;
  std::vector<std::pair<std::string, HierarchyMount>> legacy;
  for (const std::string_view line : SplitFields(mountinfo, "\n")) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string_view> fields = SplitFields(line, " ");
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const HierarchyMount mount{Unescaped(fields[4]), Unescaped(fields[3])};
    if (dash[1] == "cgroup2" && !unified) unified = mount;
    if (dash[1] != "cgroup") continue;
    const std::vector<std::string_view> options = SplitFields(dash[3], ",");
    for (const std::string_view controller : kLegacyControllers) {
      if (std::ranges::find(options, controller) != options.end()) legacy.emplace_back(std::string(controller), mount);
    }
  }
  AgentCgroups found;
  for (const std::string_view line : SplitFields(cgroups, "\n")) {
    // ID:CONTROLLERS:PATH, the controllers empty for v2; the path may hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    const std::string_view listed = line.substr(first + 1, second - first - 1);
    const std::vector<std::string_view> controllers = SplitFields(listed, ",");
    if (line.substr(0, first) == "0" && listed.empty()) {
      if (unified) {
        if (auto folder = FolderIn(*unified, path)) found.unified = CgroupPlace{*folder, std::string(path)};
      }
      continue;
    }
    for (const auto& [controller, mount] : legacy) {
      if (std::ranges::find(controllers, controller) == controllers.end()) continue;
      if (auto folder = FolderIn(mount, path)) {
        found.legacy.emplace_back(controller, CgroupPlace{*folder, std::string(path)});
      }
    }
  }
  // In the order of kLegacyControllers, the freezer's first.
  std::stable_sort(found.legacy.begin(), found.legacy.end(), [](const auto& a, const auto& b) {
    const auto rank = [](const std::string& controller) {
      return std::find(std::begin(kLegacyControllers), std::end(kLegacyControllers), controller) -
             std::begin(kLegacyControllers);
    };
    return rank(a.first) < rank(b.first);
  });
  return found;
}

}  // namespace velto
