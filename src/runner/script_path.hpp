// The script path of a job split into the program and its arguments by shell-like word rules: blanks
// separate words, single and double quotes group, a backslash escapes, a number sign where a word would
// begin starts a comment up to the line feed. Nothing is expanded or redirected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto {

struct ScriptCommand {
  std::string command;
  std::vector<std::string> args;
};

// Fails with "EOF found after escape character", "EOF found when expecting closing quote", or
// "script path holds no command" when the text has no word at all; and, before any list of words is made,
// when the words are more than Linux lets a program be given (a word past 128 KiB, or all of them past
// 6 MiB with their NULs and pointers), which no start of them could get past.
Result<ScriptCommand> ParseScriptPath(std::string_view scriptPath);

}  // namespace velto
