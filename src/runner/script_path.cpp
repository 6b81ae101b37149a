#include "runner/script_path.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velto {

namespace {

// What Linux lets a new program be given (execve's E2BIG past either): its arguments and environment take at
// most three quarters of the 8 MiB stack bound, whatever the stack's limit, each argument counting its bytes,
// its NUL and its pointer; and no argument may pass 32 pages.
constexpr std::size_t kArgumentBytesMax = 6 << 20;
constexpr std::size_t kWordBytesMax = 128 << 10;

enum class State { kBetween, kWord, kEscape, kDouble, kDoubleEscape, kSingle, kComment };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks scriptPath through the splitter, telling sink of each word's start, of each of its characters and of
// its end; the splitter's error at the end of the text, or null. Every special character is ASCII, and no byte
// of a multi-byte UTF-8 sequence is, so walking bytes splits exactly as walking characters would.
template <typename Sink>
const char* Split(std::string_view scriptPath, Sink& sink) {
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
        sink.Begin();
        state = State::kWord;
        [[fallthrough]];
      case State::kWord:
        if (IsBlank(c)) {
          sink.End();
          state = State::kBetween;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '\\') {
          state = State::kEscape;
        } else {
          sink.Append(c);
        }
        break;
      case State::kEscape:
        sink.Append(c);
        state = State::kWord;
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kWord;
        } else if (c == '\\') {
          state = State::kDoubleEscape;
        } else {
          sink.Append(c);
        }
        break;
      case State::kDoubleEscape:
        sink.Append(c);
        state = State::kDouble;
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kWord;
        } else {
          sink.Append(c);
        }
        break;
      case State::kComment:
        if (c == '\n') state = State::kBetween;
        break;
    }
  }
  switch (state) {
    case State::kEscape:
    case State::kDoubleEscape: return "EOF found after escape character";
    case State::kDouble:
    case State::kSingle: return "EOF found when expecting closing quote";
    case State::kWord: sink.End(); break;
    case State::kBetween:
    case State::kComment: break;
  }
  return nullptr;
}

// The words' count and what they would take among a program's arguments.
struct WordMeasure {
  void Begin() { word = 0; }
  void Append(char) { ++word; }
  void End() {
    ++count;
    bytes += word + 1 + sizeof(char*);
    longest = std::max(longest, word);
  }
  std::size_t word = 0, count = 0, bytes = 0, longest = 0;
};

struct WordList {
  void Begin() { words.emplace_back(); }
  void Append(char c) { words.back() += c; }
  void End() {}
  std::vector<std::string> words;
};

}  // namespace

Result<ScriptCommand> ParseScriptPath(std::string_view scriptPath) {
  // Measured first, so that words that no program could be given are refused before a list of them is made:
  // a message of a few MiB can hold millions of them, each costing tens of bytes in a list.
  WordMeasure measure;
  if (const char* failed = Split(scriptPath, measure)) return Fail(failed);
  if (measure.count == 0) return Fail("script path holds no command");
  if (measure.longest > kWordBytesMax) {
    return Fail(fmt::format("script path holds a word of {} bytes, more than the {} that a program can be given",
                            measure.longest, kWordBytesMax));
  }
  if (measure.bytes > kArgumentBytesMax) {
    return Fail(fmt::format("script path's {} words take {} bytes as arguments, more than the {} that a program "
                            "can be given",
                            measure.count, measure.bytes, kArgumentBytesMax));
  }
  WordList list;
  list.words.reserve(measure.count);
  Split(scriptPath, list);
  ScriptCommand result{std::move(list.words.front()), {}};
  result.args.assign(std::make_move_iterator(list.words.begin() + 1), std::make_move_iterator(list.words.end()));
  return result;
}

}  // namespace velto
