#include "monitor/virtualization.hpp"

#include "base/file.hpp"
#include "monitor/host_files.hpp"

namespace velto {

namespace {

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string ReadOrEmpty(const std::string& path) { return ReadWholeFile(path).value_or(""); }

}  // namespace

Virtualization DetectVirtualization() {
  Virtualization v;
  const auto found = [&](const char* system, const char* role) {
    v.system = system;
    v.role = role;
  };

  // Hypervisors, from the weakest evidence to the strongest; container evidence below overrides them, as a
  // container is the nearer layer.
  if (PathExists(HostProc("xen"))) {
    found("xen", Contains(ReadOrEmpty(HostProc("xen/capabilities")), "control_d") ? "host" : "guest");
  }
  const std::string modules = ReadOrEmpty(HostProc("modules"));
  if (Contains(modules, "kvm")) {
    found("kvm", "host");
  } else if (Contains(modules, "vboxdrv")) {
    found("vbox", "host");
  } else if (Contains(modules, "vboxguest")) {
    found("vbox", "guest");
  } else if (Contains(modules, "vmware")) {
    found("vmware", "guest");
  }
  const std::string cpuinfo = ReadOrEmpty(HostProc("cpuinfo"));
  if (Contains(cpuinfo, "QEMU Virtual CPU") || Contains(cpuinfo, "Common KVM processor") ||
      Contains(cpuinfo, "Common 32-bit KVM processor")) {
    found("kvm", "guest");
  }
  if (PathExists(HostProc("bc/0"))) {
    found("openvz", "host");
  } else if (PathExists(HostProc("vz"))) {
    found("openvz", "guest");
  }
  const std::string status = ReadOrEmpty(HostProc("self/status"));
  if (Contains(status, "s_context:") || Contains(status, "VxID:")) found("linux-vserver", "guest");

  const std::string cgroup = ReadOrEmpty(HostProc("self/cgroup"));
  if (Contains(ReadOrEmpty(HostProc("1/environ")), "container=lxc") || Contains(cgroup, "/lxc/")) {
    found("lxc", "guest");
  } else if (Contains(cgroup, "docker") ||
             Contains(ReadOrEmpty(HostProc("self/mountinfo")), "/docker/containers/")) {
    found("docker", "guest");
  } else if (Contains(cgroup, "machine-rkt")) {
    found("rkt", "guest");
  }
  return v;
}

}  // namespace velto
