#include "runner/run.hpp"

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "runner/run_events.hpp"
#include "runner/script_path.hpp"

namespace velto {

namespace {

constexpr std::int64_t kStartFailedExitCode = 126;
constexpr std::int64_t kTimedOutExitCode = 127;

void Send(const Connection& conn, const Map& event) {
  if (auto sent = SendMessageToBackend(conn, event); !sent) VELTO_LOG("write {}", sent.error().text);
}

std::int64_t WholeSecondsSince(const RunStarted& started) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started.monotonic)
      .count();
}

void Upload(const std::string& url, const RunStarted& started, const std::string& agentID, const QVJob& job,
            std::int64_t exitCode, std::string exitErr, std::int64_t duration,
            const std::map<std::string, std::string>& additional, const RunTiming& timing) {
  if (auto uploaded = UploadResults(url, started, agentID, job, exitCode, std::move(exitErr), duration, additional,
                                    timing.upload);
      !uploaded) {
    VELTO_LOG("Failed to upload results {}", uploaded.error().text);
  }
}

// Lets the streams send what the collected child left in the pipes, so the final event comes after it.
void FinishOutput(const RunProcess& cmd, const RunTiming& timing) {
  cmd.output->ChildEnded();
  cmd.output->WaitForEnd(timing.outputDrain);
}

}  // namespace

std::string CommandDirectory(const std::string& commandPath) {
  const std::size_t slash = commandPath.rfind('/');
  return slash == std::string::npos ? "." : CleanPath(std::string_view(commandPath).substr(0, slash + 1));
}

RunStart StartRunTask(const std::string& uploadResultsURL, const std::string& agentID, const QVJob& job,
                      const Connection& conn, const RunTiming& timing) {
  RunStart result{std::nullopt, RunStarted::Now(), {}};
  auto split = ParseScriptPath(TrimSpace(job.ScriptPath));
  if (!split) {
    VELTO_LOG("Error parsing ScriptPath [{}]: {}", job.ScriptPath, split.error().text);
    result.error = std::unexpected(split.error());
    return result;
  }
  std::vector<std::string> argv{split->command};
  argv.insert(argv.end(), split->args.begin(), split->args.end());

  auto child = SpawnChild(split->command, argv, CommandDirectory(split->command));
  if (!child) {
    const std::string& error = child.error().text;
    VELTO_LOG("Error starting Cmd: {}\n", error);
    Send(conn, FailureEvent(agentID, job, error));
    Upload(uploadResultsURL, result.started, agentID, job, kStartFailedExitCode, error, 0, {{"error", error}},
           timing);
    result.error = std::unexpected(child.error());
    return result;
  }
  result.process = RunProcess{std::move(child->process),
                              OutputStreams::Start(conn, agentID, std::move(child->stdoutPipe),
                                                   std::move(child->stderrPipe))};
  Send(conn, RunEvent("process:started", agentID, job));
  return result;
}

void WaitForFinishRunTask(const std::string& uploadResultsURL, const std::string& agentID, const QVJob& job,
                          std::chrono::seconds timeout, const RunStarted& started, const Connection& conn,
                          const RunProcess& cmd, const RunTiming& timing) {
  VELTO_LOG("Current timeout [{}]", DurationText(timeout));
  const auto waited = cmd.child->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));

  if (!waited) {
    if (auto killed = cmd.child->Kill(); !killed) VELTO_LOG("Failed to kill Cmd {}", killed.error().text);
    VELTO_LOG("Command timed out");
    // SIGKILL is prompt; the child's last lines still go before the time-out is reported.
    static_cast<void>(cmd.child->WaitFor(timing.killedChildEnd));
    FinishOutput(cmd, timing);
    std::string exitErr;
    if (auto sent = SendMessageToBackend(conn, RunEvent("process:timeout", agentID, job)); !sent) {
      VELTO_LOG("write {}", sent.error().text);
      exitErr = sent.error().text;
    }
    Upload(uploadResultsURL, started, agentID, job, kTimedOutExitCode, exitErr, WholeSecondsSince(started),
           {{"error", "Timed out"}}, timing);
    return;
  }

  FinishOutput(cmd, timing);
  // A wait that the system refuses yields no exit status; the run is reported as ended by an error.
  const ExitStatus status = waited->value_or(ExitStatus{.code = -1});
  const std::string exitErr = waited->has_value() ? status.Text() : waited->error().text;
  if (waited->has_value() && status.Success()) {
    Send(conn, SuccessEvent(agentID, job));
    Upload(uploadResultsURL, started, agentID, job, 0, "", WholeSecondsSince(started), {}, timing);
    return;
  }
  VELTO_LOG("Non-zero exit code: {}", exitErr);
  Send(conn, ErrorEvent(agentID, job, status.code, exitErr));
  Upload(uploadResultsURL, started, agentID, job, status.code, exitErr, WholeSecondsSince(started), {}, timing);
}

}  // namespace velto
