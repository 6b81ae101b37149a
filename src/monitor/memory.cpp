/*
 * Decodes the kernel's "key: figure unit" lines into a record of byte counts and derives the used
 * and available memory from them. QueryMemory reads the texts and ParseMemory does all the
 * arithmetic, so the decoding can run on any text without touching the host's files. The derived
 * figures are computed after the loop because they combine several keys, whose order in the text
 * then doesn't matter.
 */
#include "monitor/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

namespace {

// Sum of the zones' "low" watermarks, in bytes.
std::uint64_t LowWatermarks(std::string_view zoneinfo) {
  // Watermarks are counted in pages. A zone's line is just "low" and a figure, so the two-field
  // test keeps out longer lines; a figure that doesn't parse adds 0.
  std::uint64_t pages = 0;
  for (std::string_view line : SplitLines(zoneinfo)) {
    const auto fields = SplitFields(line);
    if (fields.size() == 2 && fields[0] == "low") pages += ParseUint64(fields[1]).value_or(0);
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

Result<MemoryRecord> ParseMemory(std::string_view meminfo, std::string_view zoneinfo) {
  MemoryRecord m;
  bool hasAvailable = false, hasActiveFile = false, hasInactiveFile = false, hasReclaimable = false;
  // Needed only for the estimate below; they have no field of their own in the record.
  std::uint64_t activeFile = 0, inactiveFile = 0;
  for (std::string_view line; TakeLine(meminfo, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    // "   16303412 kB": the figure, then its unit if any.
    const std::string_view rest = Trim(line.substr(colon + 1));
    if (rest.empty()) continue;
    const std::string_view figure = rest.substr(0, rest.find_first_of(" \t"));
    const std::string_view unit = Trim(rest.substr(figure.size()));
    const auto number = ParseUint64(figure);
    // Checked before the key is looked at, so a bad figure fails the whole text even under a key
    // that the record doesn't hold.
    if (!number) return Fail(fmt::format("meminfo: {} is not a number: {}", key, figure));
    const bool inKilobytes = unit.substr(0, unit.find_first_of(" \t")) == "kB";
    // 16303412 kB becomes 16694693888 bytes. Figures without the unit, such as the huge page
    // counts, are kept as they stand.
    const std::uint64_t value = inKilobytes ? *number * 1024 : *number;

    // Keys are matched whole, so "Active" and "Active(file)" stay distinct, and unknown keys are
    // ignored. Cached is the one field fed by two keys: "Cached" and "SReclaimable" both add to
    // it, which gives the same sum whichever comes first.
    if (key == "MemTotal") m.total = value;
    else if (key == "MemFree") m.free = value;
    else if (key == "MemAvailable") m.available = value, hasAvailable = true;
    else if (key == "Buffers") m.buffers = value;
    else if (key == "Cached") m.cached += value;
    else if (key == "Active") m.active = value;
    else if (key == "Inactive") m.inactive = value;
    else if (key == "Active(file)") activeFile = value, hasActiveFile = true;
    else if (key == "Inactive(file)") inactiveFile = value, hasInactiveFile = true;
    else if (key == "Writeback") m.writeback = value;
    else if (key == "WritebackTmp") m.writebacktmp = value;
    else if (key == "Dirty") m.dirty = value;
    else if (key == "Shmem") m.shared = value;
    else if (key == "Slab") m.slab = value;
    else if (key == "SReclaimable") m.sreclaimable = value, m.cached += value, hasReclaimable = true;
    else if (key == "SUnreclaim") m.sunreclaim = value;
    else if (key == "PageTables") m.pagetables = value;
    else if (key == "SwapCached") m.swapcached = value;
    else if (key == "CommitLimit") m.commitlimit = value;
    else if (key == "Committed_AS") m.committedas = value;
    else if (key == "HighTotal") m.hightotal = value;
    else if (key == "HighFree") m.highfree = value;
    else if (key == "LowTotal") m.lowtotal = value;
    else if (key == "LowFree") m.lowfree = value;
    else if (key == "SwapTotal") m.swaptotal = value;
    else if (key == "SwapFree") m.swapfree = value;
    else if (key == "Mapped") m.mapped = value;
    else if (key == "VmallocTotal") m.vmalloctotal = value;
    else if (key == "VmallocUsed") m.vmallocused = value;
    else if (key == "VmallocChunk") m.vmallocchunk = value;
    else if (key == "HugePages_Total") m.hugepagestotal = value;
    else if (key == "HugePages_Free") m.hugepagesfree = value;
    else if (key == "Hugepagesize") m.hugepagesize = value;
  }

  if (!hasAvailable) {
    if (hasActiveFile && hasInactiveFile && hasReclaimable) {
      // The kernel's own estimate: free memory above the low watermarks, plus the page cache and the
      // reclaimable slab that can go without dipping below them.
      const auto low = static_cast<std::int64_t>(LowWatermarks(zoneinfo));
      // Signed, because free memory can be below the watermarks. With free 1000, low 100, file
      // pages 600 and reclaimable slab 150, this starts at 900, the page cache adds 600 - 100 =
      // 500 and the slab adds 150 - 75 = 75, which makes 1475.
      std::int64_t available = static_cast<std::int64_t>(m.free) - low;
      std::int64_t pageCache = static_cast<std::int64_t>(activeFile + inactiveFile);
      // Holds back the watermark amount, but at most half of the cache; the slab is treated the
      // same way below.
      pageCache -= std::min(pageCache / 2, low);
      const auto reclaimable = static_cast<std::int64_t>(m.sreclaimable);
      available += pageCache + reclaimable - std::min(reclaimable / 2, low);
      m.available = static_cast<std::uint64_t>(std::max<std::int64_t>(available, 0));
    } else {
      // A coarser figure for texts that lack one of the three inputs; cached already includes the
      // reclaimable slab if there was any.
      m.available = m.free + m.cached;
    }
  }
  // Figures from one read of the file can disagree by a little; used never goes below zero.
  const std::uint64_t unused = m.free + m.buffers + m.cached;
  // Total 8000 with free 1000, buffers 200 and cached 2800 leaves 4000 used, or 50 percent. The
  // comparison comes first because the unsigned subtraction would wrap around.
  m.used = m.total > unused ? m.total - unused : 0;
  // With no total there is no share; 0 keeps the record encodable, where 0/0 would lose the whole message.
  m.usedPercent = m.total == 0 ? 0.0 : static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
  return m;
}

Result<MemoryRecord> QueryMemory() {
  auto meminfo = ReadWholeFile(HostProc("meminfo"));
  if (!meminfo) return MemoryRecord{};
  std::string zoneinfo;
  // The zone file is read only when the estimate may need it. If it can't be read, the text stays
  // empty and the watermarks count as 0.
  if (meminfo->find("MemAvailable:") == std::string::npos) zoneinfo = ReadWholeFile(HostProc("zoneinfo")).value_or("");
  return ParseMemory(*meminfo, zoneinfo);
}

Value ToValue(const MemoryRecord& m) {
  // ParseMemory sets neither wired nor laundry, so its records carry 0 for both.
  return RecordOf({
      {"total", m.total},           {"available", m.available},     {"used", m.used},
      {"usedPercent", m.usedPercent}, {"free", m.free},             {"active", m.active},
      {"inactive", m.inactive},     {"wired", m.wired},             {"laundry", m.laundry},
      {"buffers", m.buffers},       {"cached", m.cached},           {"writeback", m.writeback},
      {"dirty", m.dirty},           {"writebacktmp", m.writebacktmp}, {"shared", m.shared},
      {"slab", m.slab},             {"sreclaimable", m.sreclaimable}, {"sunreclaim", m.sunreclaim},
      {"pagetables", m.pagetables}, {"swapcached", m.swapcached},   {"commitlimit", m.commitlimit},
      {"committedas", m.committedas}, {"hightotal", m.hightotal},   {"highfree", m.highfree},
      {"lowtotal", m.lowtotal},     {"lowfree", m.lowfree},         {"swaptotal", m.swaptotal},
      {"swapfree", m.swapfree},     {"mapped", m.mapped},           {"vmalloctotal", m.vmalloctotal},
      {"vmallocused", m.vmallocused}, {"vmallocchunk", m.vmallocchunk}, {"hugepagestotal", m.hugepagestotal},
      {"hugepagesfree", m.hugepagesfree}, {"hugepagesize", m.hugepagesize},
  });
}

}  // namespace velto
