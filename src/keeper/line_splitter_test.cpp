/*
 * Feeds byte strings through a LineSplitter in reads of several sizes and compares the lines
 * handed out with a table. Split plays the part of the reading loop: it fills ReadPlace, commits,
 * and finishes at the end, so each row checks both the cutting and that the read sizes don't
 * change it.
 */
#include "keeper/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velto {
namespace {

// The lines that bytes give when they arrive in reads of at most chunk bytes.
std::vector<std::string> Split(const std::string& bytes, std::size_t chunk) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  // Copied into strings, since a view is valid only until the splitter's next call.
  const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < bytes.size();) {
    // ReadRoom caps the count, so that the copy stays inside the buffer; a chunk of 0 would never
    // advance at.
    const std::size_t count = std::min({chunk, bytes.size() - at, splitter.ReadRoom()});
    std::copy_n(bytes.data() + at, count, splitter.ReadPlace());
    splitter.Commit(count, onLine);
    at += count;
  }
  splitter.Finish(onLine);
  return lines;
}

std::string Times(std::size_t count, char c) { return std::string(count, c); }

TEST(LineSplitterTest, LinesAndThePiecesOfLongOnesWhateverTheReads) {
  constexpr std::size_t kMax = LineSplitter::kMaxLineBytes;
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  // The cuts follow from kMax = 65535: after kMax - 2 letters the euro sign takes bytes 65533 to
  // 65535, one past the limit, so the first piece ends at 65533 bytes.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } rows[] = {
      {"ends and carriage returns", "a\r\nb\n\nc\rd", {"a", "b", "", "c\rd"}},
      {"nothing after the last line feed", "a\n", {"a"}},
      {"at the limit", Times(kMax, 'a') + "\n" + "z", {Times(kMax, 'a'), "z"}},
      {"at the limit before CR LF", Times(kMax, 'a') + "\r\nz", {Times(kMax, 'a'), "z"}},
      {"one byte over", Times(kMax + 1, 'b') + "\nafter", {Times(kMax, 'b'), "b", "after"}},
      {"many pieces, last line unended", Times(3 * kMax + 10, 'x'), {Times(kMax, 'x'), Times(kMax, 'x'),
                                                                      Times(kMax, 'x'), Times(10, 'x')}},
      {"two-byte character across the cut", Times(kMax - 1, 'a') + e_acute + "\n", {Times(kMax - 1, 'a'), e_acute}},
      {"three-byte character across the cut", Times(kMax - 2, 'a') + euro + "b\n", {Times(kMax - 2, 'a'), euro + "b"}},
      {"four-byte character across the cut", Times(kMax - 3, 'a') + grin + "\n", {Times(kMax - 3, 'a'), grin}},
      {"character right after the cut", Times(kMax, 'a') + e_acute + "\n", {Times(kMax, 'a'), e_acute}},
      {"not UTF-8: cut at the limit", Times(kMax + 2, '\x80') + "\n", {Times(kMax, '\x80'), Times(2, '\x80')}},
  };
  for (const auto& row : rows) {
    // Single bytes part a CR from its LF and split characters between commits; the whole row still
    // arrives in reads of 8 KiB at most.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}, row.bytes.size()}) {
      EXPECT_EQ(Split(row.bytes, chunk), row.lines) << row.name << ", reads of " << chunk;
    }
  }
}

}  // namespace
}  // namespace velto
