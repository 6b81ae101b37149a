/*
 * Works out the distribution, its version and its family from the release files under /etc.
 * ReadPlatform loads them all, then walks a chain of cases from the most specific marker file to
 * the general os-release and lsb-release, and the first match decides. The small helpers pull a
 * version or name out of free text or KEY=value lines. ReleaseFilesStamp records the stat data of
 * the same files without reading them, so a caller can compare stamps and skip ReadPlatform while
 * nothing changed.
 */
#include "monitor/platform.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

namespace {

// The first fourteen are read in this order for every query; the last two only mark their distributions.
constexpr std::string_view kReleaseFileNames[16] = {
    "lsb-release",    "os-release",     "oracle-release", "enterprise-release", "slackware-version",
    "debian_version", "redhat-release", "centos-release", "fedora-release",     "system-release",
    "gentoo-release", "SuSE-release",   "arch-release",   "alpine-release",     "solus-release",
    "exherbo-release"};

// The content of a release file under /etc: nullopt when it does not exist, an error when it can't be read.
Result<std::optional<std::string>> ReadReleaseFile(std::string_view name) {
  const std::string path = HostEtc(name);
  // Tested first so that a missing file, the normal case for most of these names, is told apart
  // from one that exists but fails to read.
  if (!PathExists(path)) return std::optional<std::string>();
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// KEY=value lines, with quotes around the value removed.
std::map<std::string, std::string, std::less<>> ParseAssignments(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : SplitLines(text)) {
    // Splits at the first equals sign, so a value may contain more of them. Lines without one are
    // skipped, and a repeated key keeps its last value.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = Trim(line.substr(equals + 1));
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one. One matching pair is removed; unmatched quotes stay.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[std::string(Trim(line.substr(0, equals)))] = std::string(value);
  }
  return values;
}

// A missing key and an empty value look the same to callers, which test only for emptiness.
std::string Lookup(const std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
  const auto found = values.find(key);
  return found == values.end() ? "" : found->second;
}

std::string FirstLine(std::string_view text) {
  const auto lines = SplitLines(text);
  return lines.empty() ? "" : std::string(Trim(lines[0]));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsVersionByte(char c) { return IsDigit(c) || c == '.'; }
// The text is in lower case already.
bool IsWordByte(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_'; }

// The version that follows the first place where prefix is followed by a byte that may begin it, in the text
// taken in lower case: that byte, then the digits and dots after it. "CentOS Linux release 7.9.2009 (Core)"
// with "release " gives 7.9.2009. The versions are simple enough that a regular expression engine would be
// the larger part of the work.
template <typename StartsVersion>
std::string VersionAfter(std::string_view text, std::string_view prefix, StartsVersion startsVersion) {
  const std::string lower = ToLower(text);
  // Comes before the search, so a text that names both a number and rawhide reports rawhide.
  if (lower.find("rawhide") != std::string::npos) return "rawhide";
  // A match followed by an unsuitable byte, or by the end of the text, moves the search on by one
  // byte. An empty prefix matches at every position, which turns this into a search for the first
  // suitable byte.
  for (std::size_t at = lower.find(prefix); at != std::string::npos; at = lower.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    if (start >= lower.size() || !startsVersion(lower[start])) continue;
    std::size_t end = start + 1;
    while (end < lower.size() && IsVersionByte(lower[end])) ++end;
    return lower.substr(start, end - start);
  }
  return "";
}

std::string RedhatishVersion(std::string_view text) { return VersionAfter(text, "release ", IsWordByte); }

// "Red Hat Enterprise Linux release 8.4" gives redhat; "Fedora release 35" gives fedora.
std::string RedhatishPlatform(std::string_view text) {
  // "CentOS Linux release 7.9.2009 (Core)" gives centos, the first word. Red Hat is tested
  // separately because its first word alone would be "red".
  const std::string lower = ToLower(FirstLine(text));
  if (lower.find("red hat") != std::string::npos) return "redhat";
  return lower.substr(0, lower.find(' '));
}

std::string SuseVersion(std::string_view text) {
  // "VERSION = 12" and "PATCHLEVEL = 3" give 12.3; the spaces around the equals sign are trimmed
  // by ParseAssignments.
  const auto values = ParseAssignments(text);
  std::string version = Lookup(values, "VERSION");
  if (const std::string patch = Lookup(values, "PATCHLEVEL"); !patch.empty()) version += "." + patch;
  return version;
}

// Maps two os-release ids to names that PlatformFamily knows; without this they would get an empty
// family. Other ids pass unchanged.
std::string OsReleasePlatform(std::string id) {
  if (id == "sles") return "suse";
  if (id == "opensuse-leap") return "opensuse";
  return id;
}

}  // namespace

std::string PlatformFamily(std::string_view platform) {
  // Built once, on the first call. The transparent comparator lets find take the string_view
  // without making a string. A name that isn't listed gives an empty family.
  static const std::map<std::string, std::string, std::less<>> kFamilies = {
      {"debian", "debian"},      {"ubuntu", "debian"},       {"linuxmint", "debian"},
      {"raspbian", "debian"},    {"cumulus-linux", "debian"}, {"fedora", "fedora"},
      {"oracle", "rhel"},        {"centos", "rhel"},         {"redhat", "rhel"},
      {"scientific", "rhel"},    {"enterpriseenterprise", "rhel"}, {"amazon", "rhel"},
      {"xenserver", "rhel"},     {"cloudlinux", "rhel"},     {"ibm_powerkvm", "rhel"},
      {"rocky", "rhel"},         {"almalinux", "rhel"},      {"rhel", "rhel"},
      {"suse", "suse"},          {"opensuse", "suse"},       {"opensuse-tumbleweed", "suse"},
      {"sled", "suse"},          {"gentoo", "gentoo"},       {"arch", "arch"},
      {"archlinux", "arch"},     {"manjaro", "arch"},        {"alpine", "alpine"},
      {"coreos", "coreos"},      {"slackware", "slackware"}, {"solus", "solus"},
      {"exherbo", "exherbo"},
  };
  const auto found = kFamilies.find(platform);
  return found == kFamilies.end() ? "" : found->second;
}

// Written out because timespec has no comparison of its own. The change time and the inode catch a
// file that was replaced or edited with its size and modification time preserved.
bool FileStamp::operator==(const FileStamp& other) const {
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return exists == other.exists && same(modified, other.modified) && same(changed, other.changed) &&
         size == other.size && inode == other.inode && device == other.device && mode == other.mode;
}

ReleaseStamp ReleaseFilesStamp() {
  // Stamp entry i belongs to name i, so a name added to the list without enlarging ReleaseStamp
  // stops the build.
  static_assert(std::tuple_size_v<ReleaseStamp> == std::size(kReleaseFileNames));
  ReleaseStamp stamp;
  std::string path = HostEtc("");
  const std::size_t root = path.size();
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // Cuts the path back to the root, so one string serves all the names.
    path.resize(root);
    path += kReleaseFileNames[i];
    struct stat info{};
    // A file that can't be examined keeps its default entry, so its appearing or vanishing later
    // changes the stamp.
    if (::stat(path.c_str(), &info) != 0) continue;
    stamp[i] = {true, info.st_mtim, info.st_ctim, info.st_size, info.st_ino, info.st_dev, info.st_mode};
  }
  return stamp;
}

Result<Platform> ReadPlatform() {
  std::optional<std::string> files[14];
  const auto& kNames = kReleaseFileNames;
  // Everything is read before anything is decided, so an unreadable file fails the query even if
  // an earlier case would have settled it.
  for (std::size_t i = 0; i < std::size(files); ++i) {
    auto file = ReadReleaseFile(kNames[i]);
    if (!file) return std::unexpected(file.error());
    files[i] = std::move(*file);
  }
  // Binds by position: these names must follow the order of the first fourteen entries of
  // kReleaseFileNames, or a file's content is taken for another's with no error from the compiler.
  const auto& [lsbFile, osFile, oracle, enterprise, slackware, debian, redhat, centos, fedora, system, gentoo,
               suse, arch, alpine] = files;
  auto extra = ReadReleaseFile(kNames[14]);
  if (!extra) return std::unexpected(extra.error());
  const std::optional<std::string> solus = std::move(*extra);
  extra = ReadReleaseFile(kNames[15]);
  if (!extra) return std::unexpected(extra.error());
  // Only the file's existence matters; its content is not used and no version is reported.
  const bool exherbo = extra->has_value();

  // A missing file is parsed as empty text, so lookups in it give empty strings and the cases
  // below need no separate check.
  const auto lsb = ParseAssignments(lsbFile.value_or(""));
  const auto os = ParseAssignments(osFile.value_or(""));
  const std::string lsbId = Lookup(lsb, "DISTRIB_ID"), lsbRelease = Lookup(lsb, "DISTRIB_RELEASE");

  Platform p;
  // The order matters because derived distributions also carry their parent's files: Oracle Linux
  // has a redhat-release too, so its own file must be tested first.
  if (oracle || enterprise) {
    p.platform = "oracle";
    p.version = RedhatishVersion(oracle ? *oracle : *enterprise);
  } else if (slackware) {
    p.platform = "slackware";
    p.version = VersionAfter(*slackware, "slackware ", IsVersionByte);
  } else if (debian) {
    // Ubuntu, Mint and Raspbian also have debian_version, so that file alone doesn't prove Debian.
    // The ids in lsb-release are tried first, then those in os-release, and only then is it taken
    // as Debian with the file's first line as version.
    if (lsbId == "Ubuntu" || lsbId == "LinuxMint") {
      p.platform = ToLower(lsbId);
      p.version = lsbRelease;
    } else if (const std::string id = Lookup(os, "ID"); id == "ubuntu" || id == "raspbian" || id == "linuxmint") {
      p.platform = id;
      p.version = Lookup(os, "VERSION_ID");
    } else {
      p.platform = "debian";
      p.version = FirstLine(*debian);
    }
  } else if (redhat || centos || fedora || system) {
    // The first of the four that exists supplies both name and version. "Amazon Linux release 2"
    // in system-release gives amazon and 2.
    const std::string& text = redhat ? *redhat : centos ? *centos : fedora ? *fedora : *system;
    p.platform = RedhatishPlatform(text);
    p.version = RedhatishVersion(text);
  } else if (gentoo) {
    p.platform = "gentoo";
    p.version = RedhatishVersion(*gentoo);
  } else if (suse) {
    p.platform = ToLower(*suse).find("opensuse") != std::string::npos ? "opensuse" : "suse";
    p.version = SuseVersion(*suse);
  } else if (arch) {
    p.platform = "arch";
    // The marker file supplies no version here; it comes from lsb-release and stays empty without
    // one.
    p.version = lsbRelease;
  } else if (alpine) {
    p.platform = "alpine";
    p.version = FirstLine(*alpine);
  } else if (solus) {
    p.platform = "solus";
    // With an empty prefix the first digit starts the version: "Solus 4.4" gives 4.4.
    p.version = VersionAfter(*solus, "", IsDigit);
  } else if (exherbo) {
    p.platform = "exherbo";
  } else if (!Lookup(os, "ID").empty()) {
    // Reached only when none of the marker files above exists.
    p.platform = OsReleasePlatform(Lookup(os, "ID"));
    p.version = Lookup(os, "VERSION_ID");
  } else if (!lsbId.empty()) {
    p.platform = ToLower(lsbId);
    p.version = lsbRelease;
  }
  // CoreOS names itself only in its lsb-release.
  if (p.platform == "container linux by coreos" || p.platform == "coreos") p.platform = "coreos";
  // Comes last because the lookup needs the final name. If no case matched, both name and family
  // stay empty, which is not an error.
  p.family = PlatformFamily(p.platform);
  return p;
}

}  // namespace velto
