// LineSplitter cuts a stream of output bytes into lines: at each line feed, with one carriage return right
// before it dropped; a final piece without line feed is a line too. A line longer than kMaxLineBytes is handed
// out in pieces of at most kMaxLineBytes bytes, each cut where a UTF-8 character ends (or at the limit, in
// bytes that are not UTF-8), so that no character is split; the pieces are the same however the bytes
// arrived, and the stream goes on after them. Lines are handed out as views into the splitter's own buffer,
// valid until the next call. Not thread-safe; one per stream. It allocates nothing, so that the run keeper,
// which links the C library alone, can hold one per stream in its static storage, whose pages are touched
// only as far as the lines need them.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace velto {

class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 65'535;

  // Where the next read should put its bytes, and how many it should read: a read's worth, which always fits
  // after what an unfinished line holds.
  char* ReadPlace() { return buffer_ + used_; }
  std::size_t ReadRoom() const { return std::min(sizeof buffer_ - used_, kReadBytes); }

  // Takes the bytes just read into ReadPlace and hands every complete line, or piece of a long one, to onLine.
  template <typename OnLine>
  void Commit(std::size_t count, OnLine&& onLine) {
    const char* data = buffer_;
    std::size_t start = 0, scan = used_;
    used_ += count;
    while (const void* found = std::memchr(data + scan, '\n', used_ - scan)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      const std::size_t length = end - start - (end > start && data[end - 1] == '\r' ? 1 : 0);
      HandOut(data + start, length, onLine);
      start = scan = end + 1;
    }
    // An unfinished line too long for one piece gives its leading pieces now. One byte more than the limit is
    // held, in case it is the carriage return that goes with a line feed still to come.
    while (used_ - start > kHeldBytes) {
      const std::size_t piece = PieceLength(data + start);
      onLine(std::string_view(data + start, piece));
      start += piece;
    }
    std::memmove(buffer_, data + start, used_ - start);
    used_ -= start;
  }

  // The end of the stream: an unfinished line is handed out as the last one.
  template <typename OnLine>
  void Finish(OnLine&& onLine) {
    if (used_ > 0) HandOut(buffer_, used_, onLine);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kHeldBytes = kMaxLineBytes + 1;
  // Small reads keep the buffer's touched pages few while lines are short: the keeper, which holds one splitter
  // per stream, writes at most two pages of each then.
  static constexpr std::size_t kReadBytes = 8 * 1024;

  template <typename OnLine>
  static void HandOut(const char* data, std::size_t length, OnLine& onLine) {
    while (length > kMaxLineBytes) {
      const std::size_t piece = PieceLength(data);
      onLine(std::string_view(data, piece));
      data += piece;
      length -= piece;
    }
    onLine(std::string_view(data, length));
  }

  // The length of the first piece of a line longer than the limit (data holds more than kMaxLineBytes
  // bytes): the limit, or less so that a UTF-8 character that would straddle it starts the next piece.
  static std::size_t PieceLength(const char* data) {
    const auto byte = [data](std::size_t at) { return static_cast<unsigned char>(data[at]); };
    const auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
    std::size_t lead = kMaxLineBytes;
    while (continuation(lead) && kMaxLineBytes - lead < 3) --lead;
    if (lead == kMaxLineBytes || continuation(lead)) return kMaxLineBytes;
    const unsigned char first = byte(lead);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return lead + length > kMaxLineBytes ? lead : kMaxLineBytes;
  }

  char buffer_[kHeldBytes + kReadBytes];
  std::size_t used_ = 0;
};

}  // namespace velto
