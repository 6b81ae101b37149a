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
#include <system_error>

#include "fuzz/fuzz_check.hpp"
#include "monitor/cpu_info.hpp"
#include "monitor/cpu_percent.hpp"
#include "monitor/load.hpp"
#include "monitor/memory.hpp"
#include "monitor/platform.hpp"

namespace {

// A root for HOST_ETC, made on the first input and removed with everything in it when the process ends: the
// static's destructor runs at exit, after the last input.
class EtcRoot {
 public:
  EtcRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-fuzz-etc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("HOST_ETC", path_.c_str(), 1);
  }
  ~EtcRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  EtcRoot(const EtcRoot&) = delete;
  EtcRoot& operator=(const EtcRoot&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

  static const EtcRoot root;
  const std::filesystem::path& etc = root.Path();
  Write(etc / "os-release", text);
  Write(etc / "lsb-release", text);
  if (const auto platform = velto::ReadPlatform()) (void)velto::PlatformFamily(platform->platform);
  return 0;
}
