// The operator's hooks, which the keeper runs before its run's program (pre-run) and after the run's end
// (post-run): programs of the operator's, trusted as the agent is, so they run as the keeper's own user, but
// with no capability and no way to gain one, outside the run's cgroup (the keeper's own), in a process group of
// their own, in the run's directory, with the keeper's environment (the run's facts in it). The C library
// alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace velto {

// The keeper's environment variables that say where the hooks are and how long each may take; the keeper
// takes them out of its environment at its start, so that neither a hook nor the program sees them.
inline constexpr char kHooksDirVariable[] = "VELTO_KEEPER_HOOKS_DIR";
inline constexpr char kHookTimeoutVariable[] = "VELTO_KEEPER_HOOK_TIMEOUT_MS";

// What a hook is given besides the run's facts: how the run ended.
inline constexpr char kRunOutcomeVariable[] = "VELTO_RUN_OUTCOME";
inline constexpr char kExitStatusVariable[] = "VELTO_EXIT_STATUS";

// The most of a hook's last line of standard error that a refusal or a failure names.
inline constexpr unsigned kHookLineBytes = 400;

// Why the file that info describes can't be a hook of an agent of user agentUid, or null when it can: a hook
// is a regular executable file, its owner root or the agent's user, that neither its group nor others may
// write, so that nobody else can put their program in the agent's place.
inline const char* HookFault(const struct stat& info, uid_t agentUid) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if ((info.st_mode & S_IXUSR) == 0) return "not executable by its owner";
  if (info.st_uid != 0 && info.st_uid != agentUid) return "owned by neither root nor the agent's user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by its group or others";
  return nullptr;
}

// Starts the hook at path with its standard output and error on the two descriptors; its process id, or -1
// with errno when it could not be forked. A hook that can't enter directory or be run says why on its
// standard error and ends with status 126 or 127, as a shell's command would.
pid_t StartHook(const char* path, const char* directory, int stdoutFd, int stderrFd);

}  // namespace velto
