#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "support/log_capture.hpp"

namespace velto {
namespace {

// An entry built of pieces that are many times what it shows logs as the whole text would, and holds only
// the part it shows.
TEST(EntryTextTest, LogsAsTheWholeTextWouldWhileHoldingWhatTheEntryShows) {
  test::LogCapture log;
  std::string whole;
  log::EntryText text;
  for (int i = 0; i < 5'000; ++i) {
    const std::string piece = "piece\t" + std::to_string(i) + (i % 3 == 0 ? "ü" : "") + ", ";
    whole += piece;
    text.Append(piece);
  }
  EXPECT_EQ(text.Size(), whole.size());
  EXPECT_EQ(text.Start(), whole.substr(0, log::kEntryBytes + 1));
  VELTO_LOG_TEXT(text);
  // Bytes that follow what is kept count without being at hand.
  text.AppendUnseen(1'000);
  VELTO_LOG_TEXT(text);
  log::EntryText shortText;
  shortText.Append("short");
  VELTO_LOG_TEXT(shortText);
  EXPECT_EQ(log.Messages(), OneLine(whole, log::kEntryBytes) + "\n" +
                                OneLine(whole + std::string(1'000, 'x'), log::kEntryBytes) + "\nshort\n");
}

}  // namespace
}  // namespace velto
