// The spool's own rates: 64 MiB of output events (records of an event's usual size, 170 bytes) appended to a
// spool in the system's temporary directory, then taken back in order, each timed on its own; against a floor
// in the same run, the same bytes written to a file and read back in blocks of the same size as the spool's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/spool.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecordBytes = 170;
constexpr std::size_t kTotalBytes = 64 << 20;
constexpr std::size_t kRecords = kTotalBytes / (kRecordBytes + 1);

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Arg 0 times the appends, 1 the reading back.
void BM_Spool(benchmark::State& state) {
  const velto::test::TempDir dir;
  const std::string record(kRecordBytes, 'r');
  for (auto _ : state) {
    velto::Spool spool({(dir / ".spool").string()});
    auto start = Clock::now();
    for (std::size_t n = 0; n < kRecords; ++n) {
      if (!spool.Append(record)) state.SkipWithError("the spool refused a record");
    }
    const double appended = SecondsSince(start);
    start = Clock::now();
    for (std::size_t n = 0; n < kRecords; ++n) {
      if (!spool.TakeOldest()) state.SkipWithError("the spool lost a record");
    }
    state.SetIterationTime(state.range(0) == 0 ? appended : SecondsSince(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecords * (kRecordBytes + 1)));
}
BENCHMARK(BM_Spool)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg 0 times the writes, 1 the reads.
void BM_SpoolFloor(benchmark::State& state) {
  const velto::test::TempDir dir;
  const std::string path = (dir / "floor").string();
  std::vector<char> block(256 << 10, 'r');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto start = Clock::now();
    for (std::size_t done = 0; done < kTotalBytes; done += 64 << 10) {
      if (::pwrite(fd, block.data(), 64 << 10, static_cast<off_t>(done)) != 64 << 10) state.SkipWithError("write");
    }
    const double written = SecondsSince(start);
    start = Clock::now();
    for (std::size_t done = 0; done < kTotalBytes; done += block.size()) {
      if (::pread(fd, block.data(), block.size(), static_cast<off_t>(done)) <= 0) state.SkipWithError("read");
    }
    state.SetIterationTime(state.range(0) == 0 ? written : SecondsSince(start));
    ::close(fd);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_SpoolFloor)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
