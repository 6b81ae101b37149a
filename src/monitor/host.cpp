/*
 * Assembles the host record from uname, the release files, the facts fixed at boot and a count of
 * the process directories. QueryHost computes the three tree roots once and hands them to two
 * caches, each under its own mutex, which reload when the roots differ from those they were filled
 * with. Uptime is derived from the cached boot time and the current clock, so it advances although
 * the boot time is read once. The first step that fails ends the query with its error.
 */
#include "monitor/host.hpp"

#include <dirent.h>
#include <sys/utsname.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/boot_id.hpp"
#include "monitor/host_files.hpp"
#include "monitor/platform.hpp"
#include "monitor/virtualization.hpp"

namespace velto {

namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// In a container the boot time is the clock minus the first uptime figure, cut to whole seconds:
// at 1000000 with "350.25 900.00" it is 999650.
Result<std::uint64_t> BootTime(bool inContainer) {
  if (inContainer) {
    // A container's /proc/stat is the host's; its own start shows in its uptime.
    auto uptime = ReadWholeFile(HostProc("uptime"));
    if (!uptime) return std::unexpected(uptime.error());
    const auto fields = SplitFields(*uptime);
    const auto seconds = fields.empty() ? std::nullopt : ParseDouble(fields[0]);
    if (!seconds) return Fail("uptime: no figure in " + HostProc("uptime"));
    return static_cast<std::uint64_t>(NowSeconds() - static_cast<std::int64_t>(*seconds));
  }
  return KernelBootTime();
}

Result<std::uint64_t> CountProcesses() {
  // An empty relative name gives the root itself with a trailing slash.
  const std::string path = HostProc("");
  const UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return FailErrno("open " + path, errno);
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Processes are the entries whose names are numbers; names such as "self" or "meminfo" don't
    // parse and are passed over.
    if (ParseUint64(entry->d_name)) ++count;
  }
  return count;
}

// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef".
std::string AsUuid(std::string_view id) {
  // The id needs at least 20 characters, because substr throws when it starts past the end; HostId
  // passes exactly 32.
  return std::string(id.substr(0, 8)) + "-" + std::string(id.substr(8, 4)) + "-" + std::string(id.substr(12, 4)) +
         "-" + std::string(id.substr(16, 4)) + "-" + std::string(id.substr(20, 12));
}

// Tries the firmware's product UUID, then the machine id, then the boot id. A file that is
// unreadable, blank or, for the machine id, not 32 characters long on its first line moves on to
// the next source.
std::string HostId() {
  if (auto uuid = ReadWholeFile(HostSys("class/dmi/id/product_uuid")); uuid && !Trim(*uuid).empty()) {
    return ToLower(Trim(*uuid));
  }
  if (auto machineId = ReadWholeFile(HostEtc("machine-id"))) {
    const auto lines = SplitLines(*machineId);
    if (!lines.empty() && lines[0].size() == 32) return AsUuid(lines[0]);
  }
  return BootID();
}

}  // namespace

namespace {

// What can't change without a reboot: the virtualisation, the boot time and the host id. They are read once
// for each set of roots, which spares every snapshot a dozen file reads.
struct BootFacts {
  // The roots these facts were read under; CachedBootFacts compares them to decide whether the
  // facts still apply.
  std::string roots;
  Virtualization virtualization;
  std::uint64_t bootTime = 0;
  std::string hostid;
};

Result<BootFacts> ReadBootFacts(std::string roots) {
  BootFacts facts;
  facts.roots = std::move(roots);
  facts.virtualization = DetectVirtualization();
  // Only docker and lxc guests take their boot time from uptime; a guest under another system has
  // a kernel of its own and uses that kernel's boot time.
  const bool inContainer = facts.virtualization.role == "guest" &&
                           (facts.virtualization.system == "docker" || facts.virtualization.system == "lxc");
  auto bootTime = BootTime(inContainer);
  if (!bootTime) return std::unexpected(bootTime.error());
  facts.bootTime = *bootTime;
  facts.hostid = HostId();
  return facts;
}

// One cache key for all three trees; the newline keeps neighbouring paths apart.
std::string Roots() { return HostProc("") + "\n" + HostSys("") + "\n" + HostEtc(""); }

Result<BootFacts> CachedBootFacts(const std::string& roots) {
  static std::mutex mutex;
  static std::optional<BootFacts> cached;  // guarded by mutex
  // Held during the read as well, so threads that arrive together wait for one read instead of
  // each making their own.
  std::lock_guard lock(mutex);
  if (!cached || cached->roots != roots) {
    auto facts = ReadBootFacts(roots);
    if (!facts) return facts;  // a failure is not kept: the next snapshot tries again
    cached = std::move(*facts);
  }
  return *cached;
}

// The distribution can change in place (an upgrade), so it is read again whenever a release file changed.
Result<Platform> CachedPlatform(const std::string& roots) {
  struct Read {
    std::string roots;
    ReleaseStamp stamp;
    Platform platform;
  };
  static std::mutex mutex;
  static std::optional<Read> cached;  // guarded by mutex
  // Taken before the files are read: if one changes in between, the older stamp is kept with the
  // newer content, and the next query sees a difference and reads again. The opposite order could
  // keep old content under a new stamp.
  ReleaseStamp stamp = ReleaseFilesStamp();
  std::lock_guard lock(mutex);
  if (!cached || cached->roots != roots || cached->stamp != stamp) {
    auto platform = ReadPlatform();
    if (!platform) return platform;
    cached = Read{roots, stamp, std::move(*platform)};
  }
  return cached->platform;
}

}  // namespace

Result<HostRecord> QueryHost() {
  HostRecord host;
  struct utsname names {};
  if (::uname(&names) != 0) return FailErrno("uname", errno);
  host.hostname = names.nodename;
  host.kernelVersion = names.release;
  host.kernelArch = names.machine;

  const std::string roots = Roots();
  auto platform = CachedPlatform(roots);
  if (!platform) return std::unexpected(platform.error());
  host.platform = platform->platform;
  host.platformFamily = platform->family;
  host.platformVersion = platform->version;
  auto facts = CachedBootFacts(roots);
  if (!facts) return std::unexpected(facts.error());
  host.virtualizationSystem = facts->virtualization.system;
  host.virtualizationRole = facts->virtualization.role;
  host.bootTime = facts->bootTime;
  host.hostid = facts->hostid;
  // The clock may have been set back to before the boot time; the difference is signed so that
  // this gives 0 rather than a huge unsigned number.
  const std::int64_t sinceBoot = NowSeconds() - static_cast<std::int64_t>(host.bootTime);
  host.uptime = sinceBoot > 0 ? static_cast<std::uint64_t>(sinceBoot) : 0;

  auto procs = CountProcesses();
  if (!procs) return std::unexpected(procs.error());
  host.procs = *procs;
  return host;
}

Value ToValue(const HostRecord& h) {
  return RecordOf({
      {"hostname", h.hostname},
      {"uptime", h.uptime},
      {"bootTime", h.bootTime},
      {"procs", h.procs},
      {"os", h.os},
      {"platform", h.platform},
      {"platformFamily", h.platformFamily},
      {"platformVersion", h.platformVersion},
      {"kernelVersion", h.kernelVersion},
      {"kernelArch", h.kernelArch},
      {"virtualizationSystem", h.virtualizationSystem},
      {"virtualizationRole", h.virtualizationRole},
      {"hostid", h.hostid},
  });
}

}  // namespace velto
