#include "server/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace velto::server {

namespace json = boost::json;

std::expected<std::unique_ptr<Upload>, UploadRefusal> Upload::Start(Store& store, std::string_view contentType) {
  const auto boundary = MultipartBoundary(contentType);
  if (!boundary) return std::unexpected(UploadRefusal{400, boundary.error().text});
  return std::unique_ptr<Upload>(new Upload(store, *boundary));
}

Upload::Upload(Store& store, std::string_view boundary) : store_(store), reader_(boundary, *this) {}

Upload::~Upload() {
  file_.Reset();
  if (!incoming_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(incoming_, ignored);
  }
}

std::optional<UploadRefusal> Upload::Feed(std::string_view piece) {
  if (refusal_) return refusal_;
  if (auto read = reader_.Feed(piece); !read && !refusal_) refusal_ = UploadRefusal{400, read.error().text};
  return refusal_;
}

std::expected<std::string, UploadRefusal> Upload::Finish() {
  if (!refusal_) {
    if (auto read = reader_.Finish(); !read) refusal_ = UploadRefusal{400, read.error().text};
  }
  if (!refusal_) static_cast<void>(FindRun());
  if (refusal_) return std::unexpected(*refusal_);
  auto stored = store_.CommitUpload(*serial_, fields_, files_);
  stored_ = stored.has_value();
  return stored;
}

std::unexpected<Error> Upload::Refuse(unsigned status, std::string text) {
  refusal_ = UploadRefusal{status, text};
  return Fail(std::move(text));
}

Status Upload::FindRun() {
  if (serial_) return {};
  const std::string agentID = TextMember(fields_, "agent-id"), runID = TextMember(fields_, "run-id");
  if (agentID.empty() || runID.empty()) return Refuse(400, "upload without an agent-id or run-id field");
  auto serial = store_.UploadRun(agentID, runID);
  if (!serial) return Refuse(serial.error().status, serial.error().text);
  serial_ = *serial;
  keptCosts_ = store_.StoredFileCosts(*serial_);
  return {};
}

std::string Upload::UniqueName(const std::string& fileName) {
  const std::string base = SafeFileName(fileName);
  std::string name = base;
  // Each base name remembers its last copy number, so that many parts of one name cost no search: "a",
  // "a-2", "a-3" …
  for (int& copy = copies_[base]; !names_.insert(name).second;) {
    copy = std::max(copy, 1) + 1;
    name = base + "-" + std::to_string(copy);
  }
  return name;
}

std::uint64_t Upload::Total() const {
  std::uint64_t total = doneCost_ + (inFile_ ? Store::DiskCost(fileBytes_) : 0);
  for (const auto& [name, cost] : keptCosts_) total += cost;
  return total;
}

Status Upload::PartBegins(const FormPart& part) {
  if (++parts_ > kMaxParts) return Refuse(413, "an upload has at most " + std::to_string(kMaxParts) + " parts");
  if (!part.isFile) {
    fieldName_ = part.name;
    fieldValue_.clear();
    return {};
  }
  VELTO_TRY(FindRun());
  if (incoming_.empty()) {
    VELTO_TRY_ASSIGN(const std::string tag, RandomHex(8));
    incoming_ = store_.RunFolder(*serial_) / ("incoming-" + tag);
    std::error_code error;
    std::filesystem::create_directories(incoming_, error);
    if (error) return Refuse(500, "create " + incoming_.string() + ": " + error.message());
  }
  const std::string name = UniqueName(part.fileName);
  // A stored file of the same name is replaced, so it no longer counts.
  keptCosts_.erase(name);
  const std::filesystem::path path = incoming_ / std::to_string(files_.size());
  file_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file_) return Refuse(500, "create " + path.string() + ": " + std::strerror(errno));
  files_.push_back({name, path});
  inFile_ = true;
  fileBytes_ = 0;
  if (Total() > store_.MaxRunBytes()) {
    return Refuse(413, "the run's files would take more than the bound of " + std::to_string(store_.MaxRunBytes()) +
                           " bytes");
  }
  return {};
}

Status Upload::PartData(std::string_view data) {
  if (!inFile_) {
    fieldBytes_ += data.size();
    if (fieldBytes_ > kMaxFieldBytes) {
      return Refuse(413, "an upload's text fields hold at most " + std::to_string(kMaxFieldBytes) + " bytes");
    }
    fieldValue_.append(data);
    return {};
  }
  fileBytes_ += data.size();
  if (Total() > store_.MaxRunBytes()) {
    return Refuse(413, "the run's files would take more than the bound of " + std::to_string(store_.MaxRunBytes()) +
                           " bytes");
  }
  while (!data.empty()) {
    const ssize_t n = ::write(file_.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Refuse(500, "write " + files_.back().from.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status Upload::PartEnds() {
  if (!inFile_) {
    fields_[fieldName_] = json::string(fieldValue_);
    std::string().swap(fieldValue_);
    return {};
  }
  inFile_ = false;
  doneCost_ += Store::DiskCost(fileBytes_);
  if (::close(file_.Release()) != 0) {
    return Refuse(500, "write " + files_.back().from.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace velto::server
