// The receive loop: reads every message the backend sends, one at a time and each to completion, and does
// what it asks: runs a job, kills the latest job, switches the enabled flag or changes the client id. Runs as
// a task of its own from the main loop's start until the process ends; no message and no error ends it.
#pragma once

#include <memory>
#include <string>

#include "agent/incoming_message.hpp"
#include "agent/main_loop.hpp"
#include "agent/runs.hpp"
#include "runner/run.hpp"

namespace velto {

// Never returns.
void RunReceiveLoop(ReceiveLoopContext& context);

// Logs the envelope, builds the job and starts its run, which goes on by itself to its upload; the context's
// runs keep it until then. Once they take no more jobs, the job is reported as a start that failed, with
// kStoppingError. Returns the run for a later kill (also while its keeper starts it), or null when the job was
// refused or its start failed at once (both logged).
std::shared_ptr<Run> HandleJob(IncomingMessage message, ReceiveLoopContext& context);

// The longest client id that the agent sends: far above any label, and a bound on what a command makes the
// connection's query and the log carry.
inline constexpr std::size_t kClientIDMax = 4096;

inline constexpr char kStoppingError[] = "the agent is stopping and takes no new job";

// Carries out a kill (of latestRun, which may be null), enabled or client-id action; the last two replace the
// link's connection so that the backend sees the new value. A replacement that fails ends the process with a
// fatal log entry, except for a client id that the backend refuses or that is longer than kClientIDMax: the
// agent then keeps the client id it had, on a connection made with it again, and logs why.
void HandleMessage(SharedConfig& config, Map& initialSysInfo, BackendLink& link, Run* latestRun,
                   Action action, const std::string& value);

// The boolean words of a command's value: 1, t, T, TRUE, true, True and their false counterparts; anything
// else is false.
bool ParseBoolWord(const std::string& text);

// The job time-out for a configured number of minutes, held within a hundred years either way so that no
// clock arithmetic overflows.
std::chrono::seconds JobTimeout(std::int64_t minutes);

}  // namespace velto
