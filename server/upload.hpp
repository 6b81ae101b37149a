// Upload receives one results upload as its body arrives, piece by piece, so that no upload is ever held
// whole: the text fields are kept (64 KiB of them at most), the run they name is checked as soon as the first
// file part begins, before any byte of a file is kept, and each file goes straight to a file of its own in the
// run's folder. The parts are counted and bounded; the run's byte bound is checked as the bytes come, every
// file costing the disk blocks it takes (at least one, so that empty files count too). Once the body has
// ended, the files take their places under the run's files/ folder whole; an upload that ends otherwise
// leaves nothing behind. Called on the server's I/O thread, like the Store it writes to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file.hpp"
#include "server/multipart.hpp"
#include "server/store.hpp"

namespace velto::server {

class Upload final : private PartHandler {
 public:
  // The most parts, fields and files together, that one upload may have.
  static constexpr std::size_t kMaxParts = 500;
  // What the text fields of one upload may hold together.
  static constexpr std::size_t kMaxFieldBytes = 64 << 10;

  // An upload whose body has contentType; a refusal (400) when it is not multipart/form-data.
  static std::expected<std::unique_ptr<Upload>, UploadRefusal> Start(Store& store, std::string_view contentType);
  ~Upload() override;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Takes the next piece of the body; a refusal ends the upload, and the rest of its body need not be read.
  std::optional<UploadRefusal> Feed(std::string_view piece);
  // The body has ended: stores the upload; the line that says what was stored, or the refusal.
  std::expected<std::string, UploadRefusal> Finish();
  // Whether the fields named a run that this backend sent, and its files are being received.
  bool FoundRun() const { return serial_.has_value(); }

 private:
  Upload(Store& store, std::string_view boundary);

  Status PartBegins(const FormPart& part) override;
  Status PartData(std::string_view data) override;
  Status PartEnds() override;

  // Refuses with status and text: the error that ends the reader, the refusal kept for Feed's caller.
  std::unexpected<Error> Refuse(unsigned status, std::string text);
  // Checks, once, that the fields name a run that this backend sent; fails with the refusal otherwise.
  Status FindRun();
  // The name that a file part takes: its safe base name, made unique within the upload.
  std::string UniqueName(const std::string& fileName);
  // What the run's files would take with the current file at its size so far.
  std::uint64_t Total() const;

  Store& store_;
  MultipartReader reader_;
  std::optional<UploadRefusal> refusal_;
  std::size_t parts_ = 0;
  boost::json::object fields_;
  std::size_t fieldBytes_ = 0;
  std::string fieldName_, fieldValue_;  // the text field being read
  bool inFile_ = false;
  std::optional<std::uint64_t> serial_;            // the run, once found
  std::filesystem::path incoming_;                 // where its files wait until the body has ended
  std::map<std::string, std::uint64_t> keptCosts_;  // the run's stored files that this upload does not replace
  std::uint64_t doneCost_ = 0;                     // of this upload's finished files
  std::uint64_t fileBytes_ = 0;                    // of the current file
  UniqueFd file_;
  std::vector<StoredFile> files_;
  std::unordered_set<std::string> names_;
  std::unordered_map<std::string, int> copies_;  // the last copy number given to a base name
  bool stored_ = false;
};

}  // namespace velto::server
