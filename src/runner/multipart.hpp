// The upload request: a multipart form with text fields and file parts, built once in one buffer of its
// final size so that its length is known up front and every retry sends the very same bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto {

struct UploadRequest {
  std::string url;
  std::string contentType;  // multipart/form-data; boundary=...
  std::string body;
};

// Builds the request: one part per entry of params, then one "results" part per file of results in order,
// then the closing delimiter, with a fresh boundary of 60 hex digits. The first file that can't be opened,
// examined or read fails the build, with its log line; every opened file is closed before this returns. A
// URL that is not http or https fails with "Failed to create new request: ...".
Result<UploadRequest> NewFileUploadRequest(const std::string& uri, const std::map<std::string, std::string>& params,
                                           const std::vector<std::string>& results);

// Whether url is one that an upload can be sent to: an absolute http or https URL. Fails with the reason.
Status CheckUploadURL(const std::string& url);

}  // namespace velto
