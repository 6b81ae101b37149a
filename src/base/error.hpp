// Error is the error value that the agent's operations return beside their result. Its text is what reaches
// the log and, for run events, the backend, so it is worded as the failing component words it. Its kind is
// what a caller may do about it, and the few kinds are only those that some caller branches on: most
// failures are of kind kFailed, and the text alone tells them apart for a reader.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace velto {

struct Error {
  enum class Kind : std::uint8_t {
    kFailed,    // the operation failed; trying again may succeed
    kUnusable,  // what it was given can't be used (a URL, a proxy setting): trying again can't help
    kChanged,   // its input changed under it (a file of another size), so what it made was cut short
    kBusy,      // another process holds it (a lock)
    kRefused,   // the peer answered and refused what it was asked (an HTTP 4xx): asking the same again won't do
  };

  std::string text;
  Kind kind = Kind::kFailed;

  bool IsUnusable() const { return kind == Kind::kUnusable; }
  bool IsChanged() const { return kind == Kind::kChanged; }
  bool IsBusy() const { return kind == Kind::kBusy; }
  bool IsRefused() const { return kind == Kind::kRefused; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Error::Kind kind = Error::Kind::kFailed) {
  return std::unexpected(Error{std::move(text), kind});
}

// "open ./.config: No such file or directory": an operation, its object and the system's words for errnum.
inline std::unexpected<Error> FailErrno(const std::string& operation, int errnum) {
  return Fail(operation + ": " + std::strerror(errnum));
}

// Passing a failure up: VELTO_TRY(expr) returns the error of expr, a Result or a Status, from the calling
// function when it failed; VELTO_TRY_ASSIGN(target, expr) does the same and otherwise moves the value into
// target, which may be a declaration ("auto text") or any assignable place ("job.RunID").
#define VELTO_TRY_CONCAT_(a, b) a##b
#define VELTO_TRY_NAME_(line) VELTO_TRY_CONCAT_(veltoTried_, line)
#define VELTO_TRY(expr)                                                                      \
  if (auto VELTO_TRY_NAME_(__LINE__) = (expr); !VELTO_TRY_NAME_(__LINE__)) {                 \
    return std::unexpected(std::move(VELTO_TRY_NAME_(__LINE__)).error());                    \
  }                                                                                          \
  static_assert(true, "VELTO_TRY is used as a statement")
#define VELTO_TRY_ASSIGN(target, expr)                                                       \
  auto VELTO_TRY_NAME_(__LINE__) = (expr);                                                   \
  if (!VELTO_TRY_NAME_(__LINE__)) return std::unexpected(std::move(VELTO_TRY_NAME_(__LINE__)).error()); \
  target = std::move(*VELTO_TRY_NAME_(__LINE__))

}  // namespace velto
