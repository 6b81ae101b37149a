// Error is the error value that the agent's operations return beside their result. Its text is what reaches
// the log and, for run events, the backend, so it is worded as the failing component words it.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace velto {

struct Error {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// "open ./.config: No such file or directory": an operation, its object and the system's words for errnum.
inline std::unexpected<Error> FailErrno(const std::string& operation, int errnum) {
  return Fail(operation + ": " + std::strerror(errnum));
}

}  // namespace velto
