#include "runner/script_path.hpp"

namespace velto {

namespace {

enum class State { kBetween, kWord, kEscape, kDouble, kDoubleEscape, kSingle, kComment };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Every special character is ASCII, and no byte of a multi-byte UTF-8 sequence is, so walking bytes splits
// exactly as walking characters would.
Result<ScriptCommand> ParseScriptPath(std::string_view scriptPath) {
  std::vector<std::string> words;
  std::string word;
  State state = State::kBetween;
  for (const char c : scriptPath) {
    switch (state) {
      case State::kBetween:
        if (IsBlank(c)) break;
        if (c == '#') {
          state = State::kComment;
          break;
        }
        // A word begins with this character, which is then read as inside the word.
        word.clear();
        state = State::kWord;
        [[fallthrough]];
      case State::kWord:
        if (IsBlank(c)) {
          words.push_back(std::move(word));
          state = State::kBetween;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '\\') {
          state = State::kEscape;
        } else {
          word += c;
        }
        break;
      case State::kEscape:
        word += c;
        state = State::kWord;
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kWord;
        } else if (c == '\\') {
          state = State::kDoubleEscape;
        } else {
          word += c;
        }
        break;
      case State::kDoubleEscape:
        word += c;
        state = State::kDouble;
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kWord;
        } else {
          word += c;
        }
        break;
      case State::kComment:
        if (c == '\n') state = State::kBetween;
        break;
    }
  }
  switch (state) {
    case State::kEscape:
    case State::kDoubleEscape: return Fail("EOF found after escape character");
    case State::kDouble:
    case State::kSingle: return Fail("EOF found when expecting closing quote");
    case State::kWord: words.push_back(std::move(word)); break;
    case State::kBetween:
    case State::kComment: break;
  }
  if (words.empty()) return Fail("script path holds no command");
  ScriptCommand result{std::move(words.front()), {}};
  result.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return result;
}

}  // namespace velto
