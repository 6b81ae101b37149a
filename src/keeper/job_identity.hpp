// Whom a keeper runs its job's program as. The agent gives it as the keeper's argument after the budget: empty
// for the keeper's own user, otherwise
//
//   UID:GID:GROUPS:NAME:HOME
//
// with GROUPS the user's supplementary group ids, comma-separated (an empty field for none). The user database
// separates its fields with colons, so neither a name nor a home holds one, and the home is the rest. The C
// library alone.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace velto {

inline constexpr char kJobIdentitySeparator = ':';

struct JobIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  int groupCount = 0;
  const gid_t* groups = nullptr;
  const char* name = "";
  const char* home = "";
};

namespace job_identity_detail {

inline bool Id(const char* text, const char* end, unsigned long& value) {
  if (text == end) return false;
  char* stop = nullptr;
  errno = 0;
  value = std::strtoul(text, &stop, 10);
  return errno == 0 && stop == end && value < static_cast<unsigned long>(static_cast<uid_t>(-1));
}

}  // namespace job_identity_detail

// Reads text, cutting it in place; the groups go to groups, which holds room for NGROUPS_MAX of them. False when
// text is not such an identity, or names the superuser or its group.
inline bool ParseJobIdentity(char* text, gid_t* groups, JobIdentity& identity) {
  using job_identity_detail::Id;
  char* fields[5];
  fields[0] = text;
  for (int i = 1; i < 5; ++i) {
    char* colon = std::strchr(fields[i - 1], kJobIdentitySeparator);
    if (colon == nullptr) return false;
    *colon = '\0';
    fields[i] = colon + 1;
  }
  unsigned long uid = 0, gid = 0;
  if (!Id(fields[0], fields[0] + std::strlen(fields[0]), uid) || uid == 0 ||
      !Id(fields[1], fields[1] + std::strlen(fields[1]), gid) || gid == 0 || fields[3][0] == '\0') {
    return false;
  }
  int count = 0;
  for (const char* at = fields[2]; *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    const char* end = comma != nullptr ? comma : at + std::strlen(at);
    unsigned long group = 0;
    if (count == NGROUPS_MAX || !Id(at, end, group) || group == 0) return false;
    groups[count++] = static_cast<gid_t>(group);
    at = comma != nullptr ? comma + 1 : end;
  }
  identity = {static_cast<uid_t>(uid), static_cast<gid_t>(gid), count, groups, fields[3], fields[4]};
  return true;
}

}  // namespace velto
