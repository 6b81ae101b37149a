#include "runner/job_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/log.hpp"
#include "keeper/job_identity.hpp"

namespace velto {

namespace {

constexpr std::uint64_t kIdentityCapabilities = CapabilityBit(CAP_SETUID) | CapabilityBit(CAP_SETGID);

// This thread's file-system identity, set by the system's calls themselves: the C library's wrappers of
// setgroups change every thread of the process.
bool SetFileIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  // Each returns the identity before it, whether it changed it or not: asking for an impossible one reads it.
  return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid &&
         static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == gid;
}

struct AgentIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

const AgentIdentity& Agent() {
  static const AgentIdentity agent = [] {
    AgentIdentity identity{::geteuid(), ::getegid(), {}};
    const int count = ::getgroups(0, nullptr);
    identity.groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0) identity.groups.resize(static_cast<std::size_t>(::getgroups(count, identity.groups.data())));
    return identity;
  }();
  return agent;
}

}  // namespace

std::string JobUser::KeeperArgument() const {
  return fmt::format("{}{}{}{}{}{}{}{}{}", uid, kJobIdentitySeparator, gid, kJobIdentitySeparator,
                     fmt::join(groups, ","), kJobIdentitySeparator, name, kJobIdentitySeparator, home);
}

Result<JobUser> FindJobUser(std::string_view name) {
  const std::string wanted(name);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 << 10);
  int failed;
  while ((failed = ::getpwnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (failed != 0) return FailErrno(fmt::format("the job user [{}]: looking it up", wanted), failed);
  if (found == nullptr) return Fail(fmt::format("the job user [{}] does not exist", wanted));
  JobUser user{wanted, entry.pw_uid, entry.pw_gid, {}, entry.pw_dir};
  if (user.uid == 0) return Fail(fmt::format("the job user [{}] is root, whose jobs could reach everything", wanted));
  if (user.uid == ::geteuid()) {
    return Fail(fmt::format("the job user [{}] is the agent's own user, whose jobs could reach the agent", wanted));
  }
  if (user.name.find(kJobIdentitySeparator) != std::string::npos ||
      user.home.find(kJobIdentitySeparator) != std::string::npos) {
    return Fail(fmt::format("the job user [{}] has a colon in its name or home", wanted));
  }
  int count = 16;
  user.groups.resize(static_cast<std::size_t>(count));
  while (::getgrouplist(wanted.c_str(), user.gid, user.groups.data(), &count) < 0) {
    user.groups.resize(static_cast<std::size_t>(count));
  }
  user.groups.resize(static_cast<std::size_t>(count));
  if (user.gid == 0 || std::ranges::find(user.groups, gid_t{0}) != user.groups.end()) {
    return Fail(fmt::format("the job user [{}] is in root's group, whose files its jobs could reach", wanted));
  }
  if (count > NGROUPS_MAX) return Fail(fmt::format("the job user [{}] is in more than {} groups", wanted, NGROUPS_MAX));
  return user;
}

Status HoldJobUserCapabilities() {
  Agent();  // read while this thread's identity is still the process's
  if (::geteuid() == 0) return {};
  CapabilitySets sets;
  if (!ReadCapabilities(sets)) return FailErrno("capget", errno);
  if ((sets.permitted & kJobUserCapabilities) != kJobUserCapabilities) {
    return Fail(
        "running jobs as another user needs the capabilities CAP_SETUID, CAP_SETGID and CAP_KILL: run the agent as "
        "root, or give it those as ambient capabilities (AmbientCapabilities= of its service)");
  }
  sets = {0, kJobUserCapabilities, kJobUserCapabilities};
  if (!WriteCapabilities(sets)) return FailErrno("capset", errno);
  for (const int capability : {CAP_SETUID, CAP_SETGID, CAP_KILL}) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) {
      return FailErrno("prctl(PR_CAP_AMBIENT_RAISE)", errno);
    }
  }
  return {};
}

bool KernelScopesSignals() {
  constexpr unsigned kVersionFlag = 1u << 0;  // LANDLOCK_CREATE_RULESET_VERSION
  constexpr long kFirstWithScopes = 6;
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersionFlag) >= kFirstWithScopes;
}

CapabilitiesInEffect::CapabilitiesInEffect(std::uint64_t wanted) {
  if (::geteuid() == 0 || !ReadCapabilities(sets_)) return;
  CapabilitySets raised = sets_;
  raised.effective |= wanted & sets_.permitted;
  raised_ = raised.effective != sets_.effective && WriteCapabilities(raised);
}

CapabilitiesInEffect::~CapabilitiesInEffect() {
  if (raised_) WriteCapabilities(sets_);
}

namespace job_user_detail {

Status TakeFileRights(const JobUser& user) {
  const AgentIdentity& agent = Agent();
  const CapabilitiesInEffect change(kIdentityCapabilities);
  if (SetFileIdentity(user.uid, user.gid, user.groups)) return {};
  const int errnum = errno;
  SetFileIdentity(agent.uid, agent.gid, agent.groups);
  return FailErrno(fmt::format("taking the file rights of the job user [{}]", user.name), errnum);
}

void GiveBackFileRights() {
  const AgentIdentity& agent = Agent();
  const CapabilitiesInEffect change(kIdentityCapabilities);
  // A thread left with the job's rights would read the agent's own files as the job: that can't go on.
  if (!SetFileIdentity(agent.uid, agent.gid, agent.groups)) {
    VELTO_FATAL("Failed to take the agent's own file rights back: {}", std::strerror(errno));
  }
}

}  // namespace job_user_detail

}  // namespace velto
