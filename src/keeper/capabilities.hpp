// The capabilities of the calling thread, read and written through the system's own calls: the keeper links
// nothing but the C library, and the agent changes one thread's sets at a time, which the C library's
// process-wide wrappers would not. The C library alone.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto {

struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
};

constexpr std::uint64_t CapabilityBit(int capability) { return std::uint64_t{1} << capability; }

// What a keeper needs to run its job as another user and to end the job's processes, and nothing else.
inline constexpr std::uint64_t kJobUserCapabilities =
    CapabilityBit(CAP_SETUID) | CapabilityBit(CAP_SETGID) | CapabilityBit(CAP_KILL);

inline bool ReadCapabilities(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto join = [](std::uint32_t low, std::uint32_t high) { return low | (std::uint64_t{high} << 32); };
  sets.effective = join(data[0].effective, data[1].effective);
  sets.permitted = join(data[0].permitted, data[1].permitted);
  sets.inheritable = join(data[0].inheritable, data[1].inheritable);
  return true;
}

inline bool WriteCapabilities(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  const auto low = [](std::uint64_t bits) { return static_cast<std::uint32_t>(bits); };
  const auto high = [](std::uint64_t bits) { return static_cast<std::uint32_t>(bits >> 32); };
  __user_cap_data_struct data[2] = {
      {low(sets.effective), low(sets.permitted), low(sets.inheritable)},
      {high(sets.effective), high(sets.permitted), high(sets.inheritable)}};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Keeps of this thread's capabilities only those in kept, in every set, the ambient one included.
inline bool KeepOnlyCapabilities(std::uint64_t kept) {
  CapabilitySets sets;
  if (!ReadCapabilities(sets)) return false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  sets.effective &= kept;
  sets.permitted &= kept;
  sets.inheritable &= kept;
  return WriteCapabilities(sets);
}

// Clears this thread's inheritable and ambient sets, through which capabilities pass to the programs it
// starts, and keeps the others.
inline bool ClearInheritedCapabilities() {
  CapabilitySets sets;
  if (!ReadCapabilities(sets) || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  sets.inheritable = 0;
  return WriteCapabilities(sets);
}

// Empties this thread's bounding set, the most that any program it starts could ever hold, where it may:
// that takes CAP_SETPCAP in effect. Without it the set stays as it is, and true: what keeps a program from
// gaining what the set allows is then no_new_privs.
inline bool DropBoundingSet() {
  CapabilitySets sets;
  if (!ReadCapabilities(sets)) return false;
  if ((sets.effective & CapabilityBit(CAP_SETPCAP)) == 0) return true;
  for (int capability = 0; capability < 64; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return errno == EINVAL;  // past this kernel's last
  }
  return true;
}

}  // namespace velto
