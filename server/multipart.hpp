// The reading side of multipart/form-data, as the reference backend receives result uploads: the parts of a
// body, each a view into the body (a 200 MiB upload is not copied), and the reduction of a client's file
// name to a base name that can only name a file inside one folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto::server {

struct FormPart {
  std::string name;
  std::string fileName;  // empty for a text field
  bool isFile = false;   // a filename parameter was present, even an empty one
  std::string_view data;  // into the body given to ParseMultipart
};

// The boundary parameter of a multipart/form-data content type; fails when the type is another or the
// boundary is missing or longer than the 70 characters a boundary may have.
Result<std::string> MultipartBoundary(std::string_view contentType);

// The parts of body in order. Fails with the reason on a body that does not open with the boundary, a part
// whose headers or content are not terminated, or a part without a form-data name.
Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

// A file name that names one entry of a folder: the text after the last '/' or '\', without control
// characters, at most 200 bytes of whole UTF-8 characters; "file" when nothing usable is left (empty, "."
// or "..").
std::string SafeFileName(std::string_view name);

}  // namespace velto::server
