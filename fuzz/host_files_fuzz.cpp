// The readers of the host's /proc and /etc files: each parser gets the input as its file, and the release
// files under a HOST_ETC root hold it too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "monitor/cpu_info.hpp"
#include "monitor/cpu_percent.hpp"
#include "monitor/load.hpp"
#include "monitor/memory.hpp"
#include "monitor/platform.hpp"

namespace {

// A root for HOST_ETC made once per process, removed at exit.
const std::filesystem::path& EtcRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-fuzz-etc-XXXXXX").string();
    const std::filesystem::path made = ::mkdtemp(pattern.data());
    ::setenv("HOST_ETC", made.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(EtcRoot()); });
    return made;
  }();
  return root;
}

void Write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velto::ParseCpuInfo(text);
  (void)velto::ParseLoadAvg(text);
  if (const auto times = velto::ParseCpuTimes(text)) {
    const double busy = velto::BusyPercent(*times, *times);
    FUZZ_CHECK(busy >= 0 && busy <= 100);
  }
  // meminfo, then zoneinfo after the first empty line.
  const std::size_t split = std::min(text.find("\n\n"), text.size());
  (void)velto::ParseMemory(text.substr(0, split), text.substr(std::min(split + 2, text.size())));

  const std::filesystem::path& etc = EtcRoot();
  Write(etc / "os-release", text);
  Write(etc / "lsb-release", text);
  if (const auto platform = velto::ReadPlatform()) (void)velto::PlatformFamily(platform->platform);
  return 0;
}
