// The job user: whom the agent's jobs run as when it is given one, away from the agent's own files, token and
// processes. The agent's user keeps CAP_SETUID, CAP_SETGID and CAP_KILL only to hand them to the keepers
// (through the ambient set; in effect in the agent only on one thread at a time, for the few calls that need
// them: CapabilitiesInEffect), and the keeper keeps CAP_KILL alone once the job's program runs; the user is
// taken from the command line at start and never from the backend.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "keeper/capabilities.hpp"

namespace velto {

struct JobUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary, as the group database lists them
  std::string home;

  // The keeper's USER argument.
  std::string KeeperArgument() const;
};

// The user called name as the user database has it now, with its groups. An error when there is none, or when
// it is root, has root's group, or is the agent's own user: jobs as any of those could reach what they must not.
Result<JobUser> FindJobUser(std::string_view name);

// Readies this process, at its start and before it has other threads, to run jobs as another user: as root,
// nothing; otherwise CAP_SETUID, CAP_SETGID and CAP_KILL must be permitted (the service's
// AmbientCapabilities=, or setpriv's), and become the only capabilities it has, inherited by what it starts and
// in effect nowhere. An error that says what is missing.
Status HoldJobUserCapabilities();

// Readies this process, at its start and before it has other threads, to run jobs as its own user: as root,
// nothing (its jobs are root's); otherwise it drops every capability it was started with (the bounding set too,
// where it holds CAP_SETPCAP), which it has no use for; those it held, for its log, or an error.
Result<std::uint64_t> DropAllCapabilities();

// The names of capabilities in the kernel's order, such as "CAP_KILL, CAP_SETGID, CAP_SETUID".
std::string CapabilityNames(std::uint64_t capabilities);

// Whether this kernel lets the keeper keep a run's signals within the run (Landlock's signal scope); without
// it, runs of the same job user may signal each other's processes.
bool KernelScopesSignals();

// Runs task with this thread's file rights (its file-system user and groups) those of user, when given, and
// the agent's again after it: task reads exactly what the job could have read. An error, without running
// task, when the rights can't be taken.
template <typename Task>
auto WithFileRightsOf(const JobUser* user, Task&& task) -> decltype(task());

// Gives the folder fd, which the agent owns, the job user's group, which the agent need not be in: this thread's
// file group is that group for the moment of the change. An error with the system's reason.
Status GiveGroupOf(int fd, const JobUser& user);

// Puts the wanted capabilities of those this process holds in effect on this thread while it lives (as root,
// nothing changes): CAP_KILL to end a job user's processes, CAP_SETUID and CAP_SETGID to change identity.
class CapabilitiesInEffect {
 public:
  explicit CapabilitiesInEffect(std::uint64_t wanted);
  ~CapabilitiesInEffect();
  CapabilitiesInEffect(const CapabilitiesInEffect&) = delete;
  CapabilitiesInEffect& operator=(const CapabilitiesInEffect&) = delete;

 private:
  CapabilitySets sets_;
  bool raised_ = false;
};

namespace job_user_detail {
Status TakeFileRights(const JobUser& user);
void GiveBackFileRights();
}  // namespace job_user_detail

template <typename Task>
auto WithFileRightsOf(const JobUser* user, Task&& task) -> decltype(task()) {
  if (user == nullptr) return task();
  if (auto taken = job_user_detail::TakeFileRights(*user); !taken) return std::unexpected(taken.error());
  struct GiveBack {
    ~GiveBack() { job_user_detail::GiveBackFileRights(); }
  } giveBack;
  return task();
}

}  // namespace velto
