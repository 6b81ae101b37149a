#include "runner/run_hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "keeper/hook_start.hpp"

namespace velto {

std::vector<std::string> RunHooks::KeeperEnvironment() const {
  return {fmt::format("{}={}", kHooksDirVariable, directory),
          fmt::format("{}={}", kHookTimeoutVariable, timeout.count())};
}

Result<std::optional<RunHooks>> TakeRunHooks(const Options& options) {
  if (options.hooksDir.empty()) return std::nullopt;
  RunHooks hooks;
  hooks.directory = options.hooksDir;
  hooks.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.hookTimeout);
  const uid_t agent = ::geteuid();
  struct stat info{};
  if (::stat(hooks.directory.c_str(), &info) != 0) return FailErrno(hooks.directory, errno);
  if (!S_ISDIR(info.st_mode)) return Fail(fmt::format("{}: not a folder", hooks.directory));
  // Whoever may write the folder may put a hook there.
  if (info.st_uid != 0 && info.st_uid != agent) {
    return Fail(fmt::format("{}: owned by neither root nor the agent's user", hooks.directory));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("{}: writable by its group or others", hooks.directory));
  }
  for (const char* name : {"pre-run", "post-run"}) {
    const std::string path = hooks.directory + "/" + name;
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return FailErrno(path, errno);
    }
    if (const char* fault = HookFault(info, agent)) return Fail(fmt::format("{}: {}", path, fault));
    hooks.present.emplace_back(name);
  }
  return hooks;
}

}  // namespace velto
