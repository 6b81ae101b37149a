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

// The next delimiter line from from on: the delimiter followed by "--", or by optional blanks and a line
// break. The delimiter followed by anything else is content (senders pick a boundary that the content does
// not hold, so this is only ever a damaged body).
std::size_t FindDelimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
  for (std::size_t at = body.find(delimiter, from); at != std::string_view::npos; at = body.find(delimiter, at + 1)) {
    std::string_view rest = body.substr(at + delimiter.size());
    if (rest.starts_with("--")) return at;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.starts_with("\r\n")) return at;
  }
  return std::string_view::npos;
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

Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string innerDelimiter = "\r\n" + delimiter;
  // The first delimiter opens the body or follows a preamble line.
  std::size_t at = body.starts_with(delimiter) ? 0 : body.find(innerDelimiter);
  if (at == std::string_view::npos) return Fail("multipart body without its opening boundary");
  at += body.starts_with(delimiter) ? delimiter.size() : innerDelimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    if (body.substr(at).starts_with("--")) return parts;
    // Transport padding may follow a delimiter before its line break.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (!body.substr(at).starts_with("\r\n")) return Fail("multipart boundary not followed by a line break");
    at += 2;
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    const bool noHeaders = body.substr(at).starts_with("\r\n");
    if (headersEnd == std::string_view::npos && !noHeaders) return Fail("multipart part headers not terminated");
    FormPart part;
    const std::size_t contentStart = noHeaders ? at + 2 : headersEnd + 4;
    if (auto read = ReadPartHeaders(noHeaders ? std::string_view() : body.substr(at, headersEnd - at), part); !read) {
      return std::unexpected(read.error());
    }
    const std::size_t contentEnd = FindDelimiter(body, innerDelimiter, contentStart);
    if (contentEnd == std::string_view::npos) return Fail("multipart part without a closing boundary");
    part.data = body.substr(contentStart, contentEnd - contentStart);
    parts.push_back(std::move(part));
    at = contentEnd + innerDelimiter.size();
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
