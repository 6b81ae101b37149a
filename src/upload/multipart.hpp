// The upload request: a multipart form with text fields and file parts. Its framing (delimiters, part
// headers and text fields) is built once, beside each file's size as examined then, so that the body's length
// is known before its first byte goes and every retry sends the same boundary and the same bytes. The files'
// bytes are read only while the body is sent, by FormBodyReader, one file open at a time: neither memory nor
// descriptors grow with the results. Requests are values; any thread may build and read its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "net/http_post.hpp"

namespace velto {

struct FormFile {
  std::string path;
  // As examined when the request was built: the body carries this file, of this size, or fails.
  std::uint64_t size = 0;
  FileIdentity identity;
};

struct UploadRequest {
  std::string url;
  std::string contentType;  // multipart/form-data; boundary=...
  // framing[i] goes before files[i]; the last piece, after every file, ends with the closing delimiter.
  std::vector<std::string> framing;
  std::vector<FormFile> files;
  std::optional<FileIdentity> withheld;  // a file that the request never carries

  std::uint64_t ContentLength() const;
  // The POST of this request, whose body is read from this request, which must outlive it.
  PostRequest Post() const;
};

// Builds the request: one part per entry of params, then one "results" part per file of results in order,
// then the closing delimiter, with a fresh boundary of 60 hex digits. Each file is opened and examined, and
// closed again, in turn: the first that can't be opened or examined, or is not a regular file (a directory
// reads "read PATH: Is a directory"), fails the build with its log line. A file that is withheld (the
// agent's configuration, which holds its API token), by whatever link it was reached, is left out with a log
// line. A URL that is not http or https fails with "Failed to create new request: ...".
Result<UploadRequest> NewFileUploadRequest(const std::string& uri, const std::map<std::string, std::string>& params,
                                           const std::vector<std::string>& results,
                                           std::optional<FileIdentity> withheld = std::nullopt);

// Examines request's files again, for a request whose files changed after it was built: the same framing and
// boundary with each file's size and identity as they are now. Fails as NewFileUploadRequest does, and when
// a file has become the withheld one.
Status ExamineFilesAgain(UploadRequest& request);

// Reads a request's body from its start, in the order it goes on the wire. A file is opened when its bytes
// are due and closed once they are read. A file that is gone, no longer a regular file, another file or of
// another size than when the request was built, or that ends before that size, fails the read with a text
// that names the file and what changed; the body read so far must then be thrown away, so that no body
// disagrees with the length that was announced for it.
class FormBodyReader final : public PostBodyReader {
 public:
  explicit FormBodyReader(const UploadRequest& request) : request_(request) {}

  // Fills buffer with the next bytes; 0 once the body has been read whole.
  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  const UploadRequest& request_;
  std::size_t piece_ = 0;       // framing[piece_] or, once it was read, files[piece_]
  bool inFile_ = false;
  std::size_t framingAt_ = 0;   // bytes of framing[piece_] read
  std::uint64_t fileLeft_ = 0;  // bytes of files[piece_] still due
  UniqueFd file_;
};

}  // namespace velto
