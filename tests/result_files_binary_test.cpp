// The result files of a run, through the real binary: what a job writes into its results folder is uploaded
// however soon after its start it writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

#include "support/agent_test.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

class ResultFilesBinaryTest : public test::AgentTest {};

// The kernel stamps a file with its coarse clock, a tick or two behind the fine one that a program reads: a
// file written that soon after the run's start looked older than the start (half the tries of an agent
// built without sanitizers, whose program starts sooner than these builds' can).
TEST_F(ResultFilesBinaryTest, WhatAJobWritesAtOnceIsTheRunsOwn) {
  constexpr int kTries = 20;
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE(i);
    server->SendText(test::JobMessage("sh -c 'echo x > results/r.txt'", fmt::format("run-file-{}", i)));
    const auto upload = backend.WaitForUpload(i, 20s);
    ASSERT_TRUE(upload) << agent_->Stderr();
    EXPECT_NE(upload->body.find("filename=\"r.txt\"\r\nContent-Type: application/octet-stream\r\n\r\nx\n"),
              std::string::npos)
        << agent_->Stderr();
  }
  EXPECT_EQ(agent_->Stderr().find("Ignoring file"), std::string::npos) << agent_->Stderr();
  // A sub-directory counts as the run's too (and, since it can't be sent, fails its upload).
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE(i);
    server->SendText(test::JobMessage(fmt::format("mkdir results/d-{}", i), fmt::format("run-dir-{}", i)));
    EXPECT_TRUE(LogHas(fmt::format("Failed to copy file [results/d-{}]", i), 1, 20s)) << agent_->Stderr();
    EXPECT_TRUE(LogHas(fmt::format("Capturing file [d-{}]", i), 1, 0s));
  }
}

// Sooner than any program can: the test makes the entry as soon as the run's first file appears in the
// journal's folder, a fraction of a tick after the start, while the run's program waits for it. Without the
// start's wait for the file clock, 1 to 6 tries in 40 missed their entry.
TEST_F(ResultFilesBinaryTest, AnEntryMadeAsSoonAsTheRunHasBegunIsTheRunsOwn) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // The first run makes the journal's folder.
  server->SendText(test::JobMessage("true", "run-first"));
  ASSERT_TRUE(backend.WaitForUpload(0, 20s)) << agent_->Stderr();
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir_ / ".runs").c_str(), IN_CREATE), 0);
  pollfd ready{watch, POLLIN, 0};
  alignas(inotify_event) char events[4096];
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const bool directory = i % 2 == 1;
    const std::string name = fmt::format("{}-{}", directory ? "d" : "f", i);
    // The run ends once the entry is there, so that its upload never lists the folder before the test made it.
    server->SendText(test::JobMessage(
        fmt::format("sh -c 'for i in $(seq 2000); do [ -e results/{} ] && exit 0; sleep 0.01; done; exit 1'", name),
        "run-" + name));
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << agent_->Stderr();
    ASSERT_GT(::read(watch, events, sizeof events), 0);
    const std::string path = (dir_ / "results" / name).string();
    if (directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // Then the record goes once the upload has returned, or failed as a directory's does.
    ASSERT_TRUE(LogHas("Filtered files: ", i + 2, 20s)) << agent_->Stderr();
    ASSERT_TRUE(RunsRecordedGone());
    EXPECT_TRUE(LogHas("Capturing file [" + name + "]", 1, 0s)) << agent_->Stderr();
    if (!directory) {
      const auto upload = backend.WaitForUpload(backend.UploadCount() - 1, 0s);
      ASSERT_TRUE(upload);
      EXPECT_NE(upload->body.find("filename=\"" + name + "\""), std::string::npos) << upload->body;
    }
    // What the run made in the folder meanwhile.
    while (::poll(&ready, 1, 0) == 1) ASSERT_GT(::read(watch, events, sizeof events), 0);
  }
  ::close(watch);
}

}  // namespace
}  // namespace velto
