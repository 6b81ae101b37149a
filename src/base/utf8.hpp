// UTF-8 validity as the wire and the configuration file see it: shortest forms only, no surrogates, nothing
// above U+10FFFF. Each byte that starts no valid sequence counts as one invalid byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// Length of the valid UTF-8 sequence at the start of text, or 0 when its first byte starts none.
std::size_t ValidUtf8SequenceLength(std::string_view text);

// text with each invalid byte replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// text without the Unicode white space at both ends: the ASCII blanks, tab, line feed, vertical tab, form
// feed and carriage return, and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
std::string_view TrimSpace(std::string_view text);

}  // namespace velto
