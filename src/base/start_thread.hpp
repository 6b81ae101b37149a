// Starting a thread, which the system may refuse: a task limit that the agent shares with the jobs it runs
// (systemd's TasksMax, a pids cgroup) can be used up by a job. The refusal comes back as an error in the
// system's words, for the caller to fail its step with, instead of an exception that would end the process.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace velto {

// Starts body on a thread of its own; what names the thread in the error ("start the output relay: Resource
// temporarily unavailable").
template <typename Body>
Result<std::thread> StartThread(std::string_view what, Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    return Fail(fmt::format("start {}: {}", what, error.code().message()));
  }
}

}  // namespace velto
