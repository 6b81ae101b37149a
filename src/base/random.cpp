/*
 * Fills a buffer from the kernel's random source, then spells each byte as two digits, high half
 * first.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace velto {

Result<std::string> RandomHex(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is filled.
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailErrno("getrandom", errno);
    filled += static_cast<std::size_t>(got);
  }
  std::string text;
  text.reserve(2 * count);
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace velto
