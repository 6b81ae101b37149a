// Which virtualisation or container technology the host runs under or provides, from the evidence in /proc.
#pragma once

#include <string>

namespace velto {

struct Virtualization {
  std::string system;  // "kvm", "xen", "vbox", "vmware", "docker", "lxc", "openvz", "linux-vserver", "rkt", or ""
  std::string role;    // "guest", "host", or ""
};

// Evidence that can't be read counts as absent: much of it is readable by root only.
Virtualization DetectVirtualization();

}  // namespace velto
