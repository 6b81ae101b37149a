#include "server/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace velto::server {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A header value of the form `type; name=value; name="quoted \" value"`: the type, and the parameters with
// their names in lower case. Quoted values lose their quotes and escaping backslashes.
struct HeaderValue {
  std::string type;
  std::map<std::string, std::string> params;
};

HeaderValue ParseHeaderValue(std::string_view text) {
  HeaderValue value;
  const std::size_t end = std::min(text.find(';'), text.size());
  value.type = std::string(Trim(text.substr(0, end)));
  std::size_t i = end;
  while (i < text.size()) {
    ++i;  // the ';'
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t nameStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string name(Trim(text.substr(nameStart, i - nameStart)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string param;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          param += text[i];
        }
        if (i < text.size()) ++i;  // the closing quote
        while (i < text.size() && text[i] != ';') ++i;
      } else {
        const std::size_t valueStart = i;
        while (i < text.size() && text[i] != ';') ++i;
        param = std::string(Trim(text.substr(valueStart, i - valueStart)));
      }
    }
    if (!name.empty()) value.params.emplace(std::move(name), std::move(param));
  }
  return value;
}

// Fills part from the header block of one part (the lines between the delimiter and the blank line).
Status ReadPartHeaders(std::string_view headers, FormPart& part) {
  bool disposition = false;
  while (!headers.empty()) {
    const std::size_t end = std::min(headers.find("\r\n"), headers.size());
    const std::string_view line = headers.substr(0, end);
    headers.remove_prefix(std::min(end + 2, headers.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("malformed part header line");
    if (!EqualsIgnoringCase(Trim(line.substr(0, colon)), "content-disposition")) continue;
    const HeaderValue value = ParseHeaderValue(line.substr(colon + 1));
    if (!EqualsIgnoringCase(value.type, "form-data")) return Fail("part disposition is not form-data");
    const auto name = value.params.find("name");
    if (name == value.params.end()) return Fail("form-data part without a name");
    part.name = name->second;
    if (const auto file = value.params.find("filename"); file != value.params.end()) {
      part.isFile = true;
      part.fileName = file->second;
    }
    disposition = true;
  }
  if (!disposition) return Fail("part without Content-Disposition");
  return {};
}

// Transport padding after a delimiter longer than this makes it content: a sender's padding is a few blanks,
// and the reader would otherwise hold any number of them.
constexpr std::size_t kMaxPadding = 1024;

// What follows a delimiter's text: "--" or optional blanks and a line break make it a delimiter; anything else
// makes it content (senders pick a boundary that the content does not hold, so that is only ever a damaged
// body); too little of the body to tell is undecided.
enum class Follows { kDelimiter, kContent, kUndecided };
Follows WhatFollows(std::string_view rest) {
  if (rest.starts_with("--")) return Follows::kDelimiter;
  if (rest == "-") return Follows::kUndecided;
  std::size_t blanks = 0;
  while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
  if (blanks > kMaxPadding) return Follows::kContent;
  rest.remove_prefix(blanks);
  if (rest.empty() || rest == "\r") return Follows::kUndecided;
  return rest.starts_with("\r\n") ? Follows::kDelimiter : Follows::kContent;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  const HeaderValue value = ParseHeaderValue(contentType);
  if (!EqualsIgnoringCase(value.type, "multipart/form-data")) return Fail("content type is not multipart/form-data");
  const auto boundary = value.params.find("boundary");
  if (boundary == value.params.end() || boundary->second.empty()) return Fail("multipart content type without a boundary");
  if (boundary->second.size() > 70) return Fail("multipart boundary longer than 70 characters");
  return boundary->second;
}

MultipartReader::MultipartReader(std::string_view boundary, PartHandler& handler)
    : delimiter_("--" + std::string(boundary)), inner_("\r\n" + delimiter_), handler_(handler) {}

Status MultipartReader::Feed(std::string_view piece) {
  if (state_ == State::kFailed) return Fail("multipart body already refused");
  if (state_ == State::kDone) return {};  // the epilogue
  buffer_.append(piece);
  for (;;) {
    auto progressed = Step();
    if (!progressed) {
      state_ = State::kFailed;
      buffer_.clear();
      return std::unexpected(progressed.error());
    }
    if (!*progressed) return {};
  }
}

Status MultipartReader::Finish() {
  switch (state_) {
    case State::kDone: return {};
    case State::kFailed: return Fail("multipart body already refused");
    case State::kPreamble: return Fail("multipart body without its opening boundary");
    case State::kAfterDelimiter: return Fail("multipart boundary not followed by a line break");
    case State::kHeaders: return Fail("multipart part headers not terminated");
    case State::kContent: return Fail("multipart part without a closing boundary");
  }
  return {};
}

Result<bool> MultipartReader::Step() {
  switch (state_) {
    case State::kPreamble: {
      // The first delimiter opens the body or follows a preamble line.
      if (!pastStart_) {
        if (buffer_.size() < delimiter_.size() && std::string_view(delimiter_).starts_with(buffer_)) return false;
        pastStart_ = true;
        if (buffer_.starts_with(delimiter_)) {
          buffer_.erase(0, delimiter_.size());
          state_ = State::kAfterDelimiter;
          return true;
        }
      }
      if (const std::size_t at = buffer_.find(inner_); at != std::string::npos) {
        buffer_.erase(0, at + inner_.size());
        state_ = State::kAfterDelimiter;
        return true;
      }
      if (buffer_.size() >= inner_.size()) buffer_.erase(0, buffer_.size() - (inner_.size() - 1));
      return false;
    }
    case State::kAfterDelimiter: {
      if (buffer_.starts_with("--")) {
        state_ = State::kDone;
        buffer_.clear();
        return false;
      }
      if (buffer_ == "-") return false;
      std::size_t blanks = 0;
      while (blanks < buffer_.size() && (buffer_[blanks] == ' ' || buffer_[blanks] == '\t')) ++blanks;
      // Transport padding may follow a delimiter before its line break.
      const std::string_view rest = std::string_view(buffer_).substr(blanks);
      if (blanks <= kMaxPadding && (rest.empty() || rest == "\r")) return false;
      if (blanks > kMaxPadding || !rest.starts_with("\r\n")) {
        return Fail("multipart boundary not followed by a line break");
      }
      buffer_.erase(0, blanks + 2);
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      if (buffer_.size() < 2) return false;
      const bool noHeaders = buffer_.starts_with("\r\n");
      const std::size_t end = noHeaders ? 0 : buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() > kMaxHeaderBytes) return Fail("multipart part headers longer than 16 KiB");
        return false;
      }
      FormPart part;
      VELTO_TRY(ReadPartHeaders(std::string_view(buffer_).substr(0, end), part));
      buffer_.erase(0, noHeaders ? 2 : end + 4);
      VELTO_TRY(handler_.PartBegins(part));
      state_ = State::kContent;
      return true;
    }
    case State::kContent: return StepContent();
    case State::kDone:
    case State::kFailed: return false;
  }
  return false;
}

Result<bool> MultipartReader::StepContent() {
  const auto handOn = [this](std::size_t count) -> Status {
    if (count == 0) return {};
    VELTO_TRY(handler_.PartData(std::string_view(buffer_).substr(0, count)));
    buffer_.erase(0, count);
    return {};
  };
  for (std::size_t from = 0;;) {
    const std::size_t at = buffer_.find(inner_, from);
    if (at == std::string::npos) {
      // All but what could be the start of a delimiter.
      VELTO_TRY(handOn(buffer_.size() >= inner_.size() ? buffer_.size() - (inner_.size() - 1) : 0));
      return false;
    }
    switch (WhatFollows(std::string_view(buffer_).substr(at + inner_.size()))) {
      case Follows::kContent: from = at + 1; continue;
      case Follows::kUndecided: VELTO_TRY(handOn(at)); return false;
      case Follows::kDelimiter:
        VELTO_TRY(handOn(at));
        buffer_.erase(0, inner_.size());
        VELTO_TRY(handler_.PartEnds());
        state_ = State::kAfterDelimiter;
        return true;
    }
  }
}

std::string SafeFileName(std::string_view name) {
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string safe;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) safe += c;
  }
  if (safe.size() > 200) {
    std::size_t cut = 200;
    // Back off to the start of the character the cut falls in, so that no UTF-8 sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  if (safe.empty() || safe == "." || safe == "..") return "file";
  return safe;
}

}  // namespace velto::server
