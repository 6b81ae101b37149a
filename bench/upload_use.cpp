// The results upload measured as a whole process: an upload of SIZE MiB of result files (four sparse files)
// to an HTTP sink on loopback, its wall time and how far the uploading process's resident memory rose above
// what it was before the upload, beside the curl command line posting the very same body to the same sink,
// in the same run. With --listing, an upload from a results folder of FILES empty files whose names are
// NAME_BYTES long (300,000 of 200 by default), at most COUNT of them selected (5 by default), written during
// the run or, with "old", before it (every one then logged as ignored, up to COUNT): its time and memory,
// beside the same upload from a folder of COUNT files (1 to 1,000).
//   velto-upload-use [MiB]   (200 by default)
//   velto-upload-use --listing [FILES [NAME_BYTES [COUNT [new|old]]]]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/listener.hpp"
#include "support/temp_dir.hpp"
#include "upload/multipart.hpp"
#include "upload/upload.hpp"

namespace {

// Reads every request, throws its body away and answers 200; runs until it is killed.
[[noreturn]] void ServeSink(int listener) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    std::size_t headEnd = std::string::npos;
    std::size_t extra = 0;
    while (headEnd == std::string::npos) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      head.append(buffer.data(), static_cast<std::size_t>(n));
      headEnd = head.find("\r\n\r\n");
    }
    if (headEnd != std::string::npos) {
      extra = head.size() - headEnd - 4;
      const std::size_t at = head.find("Content-Length: ");
      std::size_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16)) - extra;
      while (left > 0) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(left, buffer.size()));
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      [[maybe_unused]] const ssize_t sent = ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

// A figure of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
long ResidentKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Measured {
  bool ok = false;
  double seconds = 0;
  long beforeKiB = 0, peakKiB = 0;
};

// The agent's upload of job, in a process of its own so that its peak memory is the upload's alone.
Measured MeasureUpload(const std::string& url, const velto::RunStarted& started, const velto::QVJob& job) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t uploader = ::fork();
  if (uploader == 0) {
    // The upload logs to the standard streams; the report goes through the pipe.
    std::freopen("/dev/null", "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    const long before = ResidentKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = velto::UploadResults(url, started, "agent", job, 0, "", 1, {}).has_value();
    const double seconds = Seconds(start);
    const std::string line = std::to_string(ok) + " " + std::to_string(seconds) + " " + std::to_string(before) +
                             " " + std::to_string(ResidentKiB("VmHWM:"));
    [[maybe_unused]] const ssize_t written = ::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  char text[128] = {};
  [[maybe_unused]] const ssize_t got = ::read(report[0], text, sizeof text - 1);
  ::close(report[0]);
  ::waitpid(uploader, nullptr, 0);
  Measured measured;
  int ok = 0;
  std::sscanf(text, "%d %lf %ld %ld", &ok, &measured.seconds, &measured.beforeKiB, &measured.peakKiB);
  measured.ok = ok != 0;
  return measured;
}

void PrintMemory(const Measured& measured, const char* bound) {
  std::printf("resident memory     %.1f MiB before the upload, %.1f MiB at its peak: %.1f MiB more (bound %s)\n",
              static_cast<double>(measured.beforeKiB) / 1024.0, static_cast<double>(measured.peakKiB) / 1024.0,
              static_cast<double>(measured.peakKiB - measured.beforeKiB) / 1024.0, bound);
}

// The listing mode: the upload from a folder of many files beside the same upload from a folder of a few,
// the count of them that can be selected, so that the difference is what the folder's size costs.
int MeasureListing(int argc, char** argv) {
  const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 300'000;
  const std::size_t nameBytes = argc > 3 ? std::stoul(argv[3]) : 200;
  const std::int64_t count = argc > 4 ? std::stoll(argv[4]) : 5;
  const bool old = argc > 5 && std::string(argv[5]) == "old";
  const auto fill = [nameBytes](const std::filesystem::path& folder, std::size_t many) {
    std::filesystem::create_directory(folder);
    for (std::size_t f = 0; f < many; ++f) {
      std::string name = std::to_string(f);
      name.insert(0, nameBytes > name.size() ? nameBytes - name.size() : 0, 'n');
      std::ofstream(folder / name);
    }
  };
  velto::test::TempDir dir;
  const std::size_t few = static_cast<std::size_t>(std::clamp<std::int64_t>(count, 1, 1000));
  fill(dir / "few", few);
  const auto made = std::chrono::steady_clock::now();
  fill(dir / "many", files);
  std::printf("results folder      %zu empty files, names of %zu bytes, made in %.1f s; beside it one of %zu\n",
              files, nameBytes, Seconds(made), few);
  // Not again by a child's copy of the buffer.
  std::fflush(stdout);
  const velto::test::Listener listener = velto::test::ListenOnLoopback(0, "upload sink");
  const pid_t sink = ::fork();
  if (sink == 0) ServeSink(listener.fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/api/1/velto/upload-results";
  const auto now = std::chrono::system_clock::now();
  const velto::RunStarted started{old ? now + std::chrono::hours(1) : now - std::chrono::hours(1),
                                  std::chrono::steady_clock::now()};
  const auto upload = [&](const char* folder) {
    return MeasureUpload(url, started, {.RunID = "r", .ProjectID = 1, .ScriptPath = "x",
                                        .ResultsPath = (dir / folder).string(), .NumOfResults = count});
  };
  const Measured small = upload("few"), large = upload("many");
  ::kill(sink, SIGKILL);
  ::waitpid(sink, nullptr, 0);
  std::printf("agent upload        %s, %.2f s (%.2f s from the small folder), at most %lld selected, written %s "
              "the start\n",
              large.ok && small.ok ? "ok" : "FAILED", large.seconds, small.seconds, static_cast<long long>(count),
              old ? "before" : "after");
  PrintMemory(large, "1 MiB above the small folder's upload");
  std::printf("the small folder's  %.1f MiB more; the large folder's rise above it %.1f MiB\n",
              static_cast<double>(small.peakKiB - small.beforeKiB) / 1024.0,
              static_cast<double>((large.peakKiB - large.beforeKiB) - (small.peakKiB - small.beforeKiB)) / 1024.0);
  return large.ok && small.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--listing") return MeasureListing(argc, argv);
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  velto::test::TempDir dir;
  std::filesystem::create_directory(dir / "results");
  // Sparse files: any size costs neither disk nor time to make, and reading them is the upload's own work.
  const std::uint64_t partBytes = static_cast<std::uint64_t>(mib) * (1 << 20) / 4;
  for (int f = 0; f < 4; ++f) {
    std::ofstream(dir / "results" / ("part" + std::to_string(f) + ".bin"));
    std::filesystem::resize_file(dir / "results" / ("part" + std::to_string(f) + ".bin"), partBytes);
  }
  const std::uint64_t fileBytes = 4 * partBytes;

  const velto::test::Listener listener = velto::test::ListenOnLoopback(0, "upload sink");
  const pid_t sink = ::fork();
  if (sink == 0) ServeSink(listener.fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/api/1/velto/upload-results";
  const velto::QVJob job{.RunID = "r", .ProjectID = 1, .ScriptPath = "x",
                         .ResultsPath = (dir / "results").string(), .NumOfResults = 10};
  const velto::RunStarted started{std::chrono::system_clock::now() - std::chrono::hours(1),
                                  std::chrono::steady_clock::now()};

  const Measured measured = MeasureUpload(url, started, job);

  // The same body for curl, written to a file that curl posts: the framing in place, the files' zeros as holes.
  std::string contentType;
  std::uint64_t bodyBytes = 0;
  {
    std::vector<std::string> files;
    for (int f = 3; f >= 0; --f) files.push_back((dir / "results" / ("part" + std::to_string(f) + ".bin")).string());
    auto request = velto::NewFileUploadRequest(url, {{"agent-id", "agent"}}, files);
    if (!request) return 1;
    contentType = request->contentType;
    bodyBytes = request->ContentLength();
    std::ofstream body(dir / "body.bin", std::ios::binary);
    for (std::size_t i = 0; i < request->framing.size(); ++i) {
      body.write(request->framing[i].data(), static_cast<std::streamsize>(request->framing[i].size()));
      if (i < request->files.size()) body.seekp(static_cast<std::streamoff>(request->files[i].size), std::ios::cur);
    }
  }
  const auto curlStart = std::chrono::steady_clock::now();
  const pid_t curl = ::fork();
  if (curl == 0) {
    const std::string header = "Content-Type: " + contentType, body = "@" + (dir / "body.bin").string();
    // -T streams the file as the agent does (--data-binary would read all of it into memory first).
    ::execlp("curl", "curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", header.c_str(), "-H", "Expect:", "-T",
             body.c_str() + 1, url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int curlStatus = 0;
  ::waitpid(curl, &curlStatus, 0);
  const double curlSeconds = Seconds(curlStart);
  ::kill(sink, SIGKILL);
  ::waitpid(sink, nullptr, 0);

  const double mibBody = static_cast<double>(bodyBytes) / (1 << 20);
  std::printf("result files        %llu MiB in 4 files (body %.1f MiB)\n",
              static_cast<unsigned long long>(fileBytes >> 20), mibBody);
  std::printf("agent upload        %s, %.2f s, %.0f MiB/s\n", measured.ok ? "ok" : "FAILED", measured.seconds,
              mibBody / measured.seconds);
  std::printf("curl -X POST -T     %s, %.2f s, %.0f MiB/s\n", curlStatus == 0 ? "ok" : "FAILED", curlSeconds,
              mibBody / curlSeconds);
  std::printf("rate against curl   %.2f\n", curlSeconds / measured.seconds);
  PrintMemory(measured, "16 MiB");
  return measured.ok && curlStatus == 0 ? 0 : 1;
}
