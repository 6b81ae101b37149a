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

}  // namespace velto
