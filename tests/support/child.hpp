// A child process for tests: started with pipes on its standard input, output and error, whose output is
// collected by two reader threads. The destructor kills the child if it still runs and reaps it, so no test
// leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::test {

struct ChildOptions {
  std::string executable;                      // empty: argv[0]
  std::string workingDirectory;                // empty: the test's own
  std::map<std::string, std::string> setEnv;   // added to or replacing the test's environment
  std::vector<std::string> unsetEnv;
};

class Child {
 public:
  // argv[0] is both the path that is executed and the child's argument zero.
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int signal);

  // The exit status (128 + signal number for a child ended by a signal), or nullopt if it is still running
  // after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Waits for the output readers after the child has ended, so that Stdout and Stderr are complete.
  void JoinReaders();

  std::string Stdout();
  std::string Stderr();
  // Waits until standard error contains text; false after timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void Collect(int fd, std::string& into);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;  // guarded by mutex_
  std::thread stdoutReader_, stderrReader_;
};

// Runs a child to its end, feeding stdin, and returns it for its output; fails the test if it overruns.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished RunToEnd(const std::vector<std::string>& argv, const ChildOptions& options = {},
                  const std::string& stdinText = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace velto::test
