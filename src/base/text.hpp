// Small text helpers for the line-oriented files that the agent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// text without leading and trailing blanks, tabs, line feeds and carriage returns.
std::string_view Trim(std::string_view text);

// The lines of text, without their line feeds; a final line feed ends the last line rather than starting one.
std::vector<std::string_view> SplitLines(std::string_view text);

// Takes text's first line, as SplitLines gives it, off the front of text into line; false once text is empty.
// A loop over it goes through the lines without making a list of them.
bool TakeLine(std::string_view& text, std::string_view& line);

// The non-empty pieces of text between any of the separator characters.
std::vector<std::string_view> SplitFields(std::string_view text, std::string_view separators = " \t");

std::string ToLower(std::string_view text);

// Whether a and b are the same bytes but for the case of the ASCII letters A to Z, as keys are matched in the
// configuration file and in the backend's messages; no other byte has a case here, whatever the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// text as one line of at most about limit bytes: each control character escaped (\n, \r and \t, the others
// as \u00XX), and a text whose escaped form is longer than limit cut at the start of a character there and
// ended with the whole text's byte count, "... [10485760 bytes]". A text that needs neither comes back as it
// is.
std::string OneLine(std::string_view text, std::size_t limit);
// The same for a text of which only the start is at hand, wholeBytes long in all: the start holds at least
// limit + 1 bytes of it, so that the cut falls where it would in the whole.
std::string OneLine(std::string_view start, std::size_t limit, std::size_t wholeBytes);

// Whole-text decimal parses: nullopt for anything else, including an empty text, a sign on an unsigned
// number and a value out of range.
std::optional<std::int64_t> ParseInt64(std::string_view text);
std::optional<std::uint64_t> ParseUint64(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);

}  // namespace velto
