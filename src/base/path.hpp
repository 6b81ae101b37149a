// Lexical path helpers: nothing here asks the file system.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// path with doubled separators, "." elements and ".." elements (with what they undo) removed, lexically;
// "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace velto
