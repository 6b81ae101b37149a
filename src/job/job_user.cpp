#include "job/job_user.hpp"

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

Result<std::uint64_t> DropAllCapabilities() {
  if (::geteuid() == 0) return 0;
  CapabilitySets sets;
  if (!ReadCapabilities(sets)) return FailErrno("capget", errno);
  const std::uint64_t held = sets.permitted | sets.inheritable;
  if (held == 0) return 0;
  // The bounding set goes too where the agent may empty it, so that its jobs show none in it either.
  if ((sets.permitted & CapabilityBit(CAP_SETPCAP)) != 0) {
    CapabilitySets raised = sets;
    raised.effective |= CapabilityBit(CAP_SETPCAP);
    if (!WriteCapabilities(raised) || !DropBoundingSet()) return FailErrno("prctl(PR_CAPBSET_DROP)", errno);
  }
  if (!KeepOnlyCapabilities(0)) return FailErrno("capset", errno);
  return held;
}

std::string CapabilityNames(std::uint64_t capabilities) {
  static constexpr const char* kNames[] = {
      "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
      "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
      "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO",
      "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
      "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
      "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
      "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE"};
  std::vector<std::string> names;
  for (std::size_t capability = 0; capability < 64; ++capability) {
    if ((capabilities & (std::uint64_t{1} << capability)) == 0) continue;
    names.push_back(capability < std::size(kNames) ? kNames[capability] : fmt::format("capability {}", capability));
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

bool KernelScopesSignals() {
  constexpr unsigned kVersionFlag = 1u << 0;  // LANDLOCK_CREATE_RULESET_VERSION
  constexpr long kFirstWithScopes = 6;
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersionFlag) >= kFirstWithScopes;
}

Status GiveGroupOf(int fd, const JobUser& user) {
  const AgentIdentity& agent = Agent();
  const CapabilitiesInEffect change(kIdentityCapabilities);
  ::syscall(SYS_setfsgid, user.gid);
  const bool taken = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == user.gid;
  const int errnum = !taken ? EPERM : ::fchown(fd, static_cast<uid_t>(-1), user.gid) == 0 ? 0 : errno;
  ::syscall(SYS_setfsgid, agent.gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != agent.gid) {
    VELTO_FATAL("Failed to take the agent's own file group back: {}", std::strerror(errno));
  }
  if (errnum != 0) return FailErrno(fmt::format("giving the folder the group of the job user [{}]", user.name), errnum);
  return {};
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
