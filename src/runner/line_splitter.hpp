// LineSplitter cuts a stream of output bytes into lines: at each line feed, with one carriage return right
// before it dropped; a final piece without line feed is a line too. A line may hold at most kMaxLineBytes
// bytes before its line feed; a longer one stops the splitter for good. Lines are handed out as views into
// the splitter's own buffer, valid until the next call. Not thread-safe; one per stream.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace velto {

class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 65'535;

  LineSplitter() : buffer_(kMaxLineBytes + 1 + kReadBytes) {}

  // Where the next read should put its bytes, and how many fit.
  char* ReadPlace() { return buffer_.data() + used_; }
  std::size_t ReadRoom() const { return buffer_.size() - used_; }

  // Takes the bytes just read into ReadPlace and hands every complete line to onLine. Returns false when a
  // line is over the limit: the splitter is stopped and hands out nothing more.
  template <typename OnLine>
  bool Commit(std::size_t count, OnLine&& onLine) {
    if (stopped_) return false;
    const char* data = buffer_.data();
    std::size_t start = 0, scan = used_;
    used_ += count;
    while (const void* found = std::memchr(data + scan, '\n', used_ - scan)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      if (end - start > kMaxLineBytes) return Stop();
      const std::size_t length = end - start - (end > start && data[end - 1] == '\r' ? 1 : 0);
      onLine(std::string_view(data + start, length));
      start = scan = end + 1;
    }
    if (used_ - start > kMaxLineBytes) return Stop();
    // The unfinished line moves to the front; it is shorter than the limit, so a read always has room.
    std::memmove(buffer_.data(), data + start, used_ - start);
    used_ -= start;
    return true;
  }

  // The end of the stream: an unfinished line is handed out as the last one.
  template <typename OnLine>
  void Finish(OnLine&& onLine) {
    if (!stopped_ && used_ > 0) onLine(std::string_view(buffer_.data(), used_));
    used_ = 0;
    stopped_ = true;
  }

  bool Stopped() const { return stopped_; }

 private:
  static constexpr std::size_t kReadBytes = 64 * 1024;
  bool Stop() {
    stopped_ = true;
    used_ = 0;
    return false;
  }

  std::vector<char> buffer_;
  std::size_t used_ = 0;
  bool stopped_ = false;
};

}  // namespace velto
