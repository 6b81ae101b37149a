#include "monitor/cpu_info.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/file.hpp"
#include "base/json_encoder.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

namespace {

std::string CpuSysPath(std::int32_t cpu, std::string_view relative) {
  return HostSys("devices/system/cpu/cpu" + std::to_string(cpu) + "/" + std::string(relative));
}

std::optional<std::string> FirstLineOfFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  const auto lines = SplitLines(*text);
  if (lines.empty()) return std::nullopt;
  return std::string(Trim(lines[0]));
}

// What cpuinfo leaves out comes from /sys: the core number, and the maximum frequency, which is preferred to
// the momentary "cpu MHz" figure.
void Complete(CpuRecord& record) {
  if (record.coreId.empty()) {
    if (auto coreId = FirstLineOfFile(CpuSysPath(record.cpu, "topology/core_id"))) record.coreId = *coreId;
  }
  if (auto maxFrequency = FirstLineOfFile(CpuSysPath(record.cpu, "cpufreq/cpuinfo_max_freq"))) {
    if (auto kilohertz = ParseDouble(*maxFrequency)) {
      record.mhz = *kilohertz / 1000.0;
      if (record.mhz > 9999) record.mhz /= 1000.0;
    }
  }
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  const auto value = ParseInt64(text);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// The records as the text gives them, before Complete.
Result<std::vector<CpuRecord>> DecodeCpuInfo(std::string_view cpuinfo) {
  std::vector<CpuRecord> records;
  CpuRecord current;
  std::string processorName;  // ARM names the processor once, in the file's head
  const auto notInteger = [](std::string_view key, std::string_view value) {
    return Fail(fmt::format("cpuinfo: {} is not an integer: {}", key, value));
  };
  for (std::string_view line : SplitLines(cpuinfo)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));

    if (key == "Processor") {
      processorName = value;
    } else if (key == "processor") {
      if (current.cpu >= 0) records.push_back(std::move(current));
      current = CpuRecord{};
      current.modelName = processorName;
      const auto number = ParseInt32(value);
      if (!number) return notInteger(key, value);
      current.cpu = *number;
    } else if (key == "vendor_id" || key == "vendorId") {
      current.vendorId = value;
    } else if (key == "cpu family") {
      current.family = value;
    } else if (key == "model") {
      current.model = value;
    } else if (key == "model name" || key == "cpu") {
      current.modelName = value;
      if (value.find("POWER8") != std::string_view::npos || value.find("POWER7") != std::string_view::npos) {
        current.model = value.substr(0, value.find(' '));
        current.family = "POWER";
        current.vendorId = "IBM";
      }
    } else if (key == "stepping" || key == "revision") {
      const std::string_view number = key == "revision" ? value.substr(0, value.find('.')) : value;
      const auto stepping = ParseInt32(number);
      if (!stepping) return notInteger(key, value);
      current.stepping = *stepping;
    } else if (key == "cpu MHz" || key == "clock") {
      std::string_view figure = value;
      if (const auto unit = figure.find("MHz"); unit != std::string_view::npos) figure = figure.substr(0, unit);
      if (auto mhz = ParseDouble(Trim(figure))) current.mhz = *mhz;
    } else if (key == "cache size") {
      std::string_view figure = value;
      if (figure.ends_with(" KB")) figure.remove_suffix(3);
      const auto size = ParseInt32(figure);
      if (!size) return notInteger(key, value);
      current.cacheSize = *size;
    } else if (key == "physical id") {
      current.physicalId = value;
    } else if (key == "core id") {
      current.coreId = value;
    } else if (key == "flags" || key == "Features") {
      const auto flags = SplitFields(value, " ,");
      current.flags.emplace(flags.begin(), flags.end());
    } else if (key == "microcode") {
      current.microcode = value;
    }
  }
  if (current.cpu >= 0) records.push_back(std::move(current));
  return records;
}

Value ListOfRecords(std::vector<CpuRecord> cpus) {
  List list;
  list.reserve(cpus.size());
  for (CpuRecord& c : cpus) {
    list.emplace_back(RecordOf({
        {"cpu", c.cpu},
        {"vendorId", c.vendorId},
        {"family", c.family},
        {"model", c.model},
        {"stepping", c.stepping},
        {"physicalId", c.physicalId},
        {"coreId", c.coreId},
        {"cores", c.cores},
        {"modelName", c.modelName},
        {"mhz", c.mhz},
        {"cacheSize", c.cacheSize},
        {"flags", c.flags ? ListOf(std::move(*c.flags)) : Value(nullptr)},
        {"microcode", c.microcode},
    }));
  }
  return list;
}

}  // namespace

Result<std::vector<CpuRecord>> ParseCpuInfo(std::string_view cpuinfo) {
  auto records = DecodeCpuInfo(cpuinfo);
  if (records) {
    for (CpuRecord& record : *records) Complete(record);
  }
  return records;
}

Result<std::vector<CpuRecord>> QueryCpuInfo() {
  auto cpuinfo = ReadWholeFile(HostProc("cpuinfo"));
  if (!cpuinfo) return std::vector<CpuRecord>{};
  static std::mutex mutex;
  static std::string lastText;                 // guarded by mutex
  static std::vector<CpuRecord> lastDecoded;  // lastText's records
  std::vector<CpuRecord> records;
  {
    std::lock_guard lock(mutex);
    if (*cpuinfo != lastText) {
      auto decoded = DecodeCpuInfo(*cpuinfo);
      if (!decoded) return decoded;  // not kept: the next snapshot decodes the text again
      lastDecoded = std::move(*decoded);
      lastText = std::move(*cpuinfo);
    }
    records = lastDecoded;
  }
  for (CpuRecord& record : records) Complete(record);
  return records;
}

Value ToValue(std::vector<CpuRecord> cpus) {
  if (cpus.empty()) return nullptr;
  static std::mutex mutex;
  static std::vector<CpuRecord> last;  // guarded by mutex
  static Value lastValue;              // last's list, encoded
  std::lock_guard lock(mutex);
  if (cpus == last) return lastValue;
  Value list = ListOfRecords(cpus);
  auto json = EncodeJson(list);
  // A list that can't be encoded (a frequency that is not a number) is not kept: the message's encoding
  // fails on it, and says why.
  if (!json) return list;
  last = std::move(cpus);
  lastValue = Encoded{std::make_shared<const std::string>(std::move(*json))};
  return lastValue;
}

}  // namespace velto
