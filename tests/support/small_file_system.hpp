// Test support: a small tmpfs mounted for one test, for what a full disk does. Header-only, for the tests.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velto::test {

// A small file system of its own, of size bytes ("64k"), mounted at where for the test (root only; where is
// made when missing) and unmounted after it.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& where, const std::string& size) : where_(where) {
    std::filesystem::create_directory(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Takes every free byte.
  void Fill() const {
    std::ofstream filler(where_ / "filler", std::ios::binary);
    const std::string block(1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace velto::test
