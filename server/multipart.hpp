// The reading side of multipart/form-data, as the reference backend receives result uploads: a reader that
// takes a body in pieces as they arrive and hands each part's start, data and end on, holding no more of the
// body than a part's headers and a boundary's length, and the reduction of a client's file name to a base
// name that can only name a file inside one folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::server {

struct FormPart {
  std::string name;
  std::string fileName;  // empty for a text field
  bool isFile = false;   // a filename parameter was present, even an empty one
};

// The boundary parameter of a multipart/form-data content type; fails when the type is another or the
// boundary is missing or longer than the 70 characters a boundary may have.
Result<std::string> MultipartBoundary(std::string_view contentType);

// What a MultipartReader reports, in the body's order. A handler's failure ends the reading with that error.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual Status PartBegins(const FormPart& part) = 0;
  // A piece of the current part's content; a part's content may come in any number of pieces, none empty.
  virtual Status PartData(std::string_view data) = 0;
  virtual Status PartEnds() = 0;
};

class MultipartReader {
 public:
  // A part's header block may take this much.
  static constexpr std::size_t kMaxHeaderBytes = 16 << 10;

  MultipartReader(std::string_view boundary, PartHandler& handler);

  // Reads the next piece of the body. Fails with the reason on a body that does not open with the boundary,
  // part headers that are malformed or too long, a part without a form-data name, or the handler's error;
  // after a failure it reads nothing more.
  Status Feed(std::string_view piece);
  // The body has ended; fails unless its closing delimiter came.
  Status Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kDone, kFailed };
  // Takes what it can from buffer_; false when it needs more of the body.
  Result<bool> Step();
  Result<bool> StepContent();

  const std::string delimiter_;  // --BOUNDARY
  const std::string inner_;      // CRLF--BOUNDARY, which ends a part's content
  PartHandler& handler_;
  State state_ = State::kPreamble;
  bool pastStart_ = false;  // buffer_ no longer begins at the body's first byte
  std::string buffer_;      // what has arrived and not been handed on
};

// A file name that names one entry of a folder: the text after the last '/' or '\', without control
// characters, at most 200 bytes of whole UTF-8 characters; "file" when nothing usable is left (empty, "."
// or "..").
std::string SafeFileName(std::string_view name);

}  // namespace velto::server
