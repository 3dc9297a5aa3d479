// The test harness itself: nothing a test starts outlives it, and a report read with a
// wrong key fails the test with a message rather than aborting the test program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/report.h"

namespace orv::test {
namespace {

// Whether a process of group `pgid` (or, with `group` false, the process `pgid`) still
// runs; zombies waiting for a parent that never reaps do not count.
bool running(pid_t pgid, bool group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (state == 'Z' || state == 'X') continue;
    if (group ? pgrp == pgid : std::stol(name) == pgid) return true;
  }
  return false;
}

// A stand-in test process starts a long-running child (and the child a grandchild in its
// group), hands back the child's pid, then ends the way a test can end without running
// destructors. The child must be gone soon after, and with it its whole group when the
// test could still act (abort, exit); after SIGKILL only the child's own parent-death
// signal is left, which takes the child.
TEST(Harness, ChildrenEndWithTheTestHoweverItEnds) {
  enum class End { Abort, Kill, Exit };
  struct Case {
    End how;
    const char* name;
    bool whole_group;
  };
  const std::array<Case, 3> cases{{
      {End::Abort, "abort (a failed library assertion)", true},
      {End::Kill, "SIGKILL (a runner's time-out)", false},
      {End::Exit, "exit without destructors", true},
  }};
  for (const auto& [how, name, whole_group] : cases) {
    SCOPED_TRACE(name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      ::close(fds[0]);
      SpawnOptions options;
      options.out = Stream::Null;
      options.err = Stream::Null;
      // The child starts a grandchild in its group and waits for it.
      auto child = ChildProcess::spawn({"/bin/sh", "-c", "sleep 60 & wait"}, options);
      if (!child) ::_exit(3);
      const pid_t pids[1] = {child->pid()};
      (void)!::write(fds[1], pids, sizeof pids);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      switch (how) {
        case End::Abort:
          std::abort();
        case End::Kill:
          ::kill(::getpid(), SIGKILL);
          break;
        case End::Exit:
          std::exit(0);
      }
      ::_exit(4);
    }
    ::close(fds[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(test, &status, 0), test);
    // The child was the stand-in's, so it is reaped by init; poll until it is gone.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {  // at most 5 s
      gone = !running(child, whole_group);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "process (group) " << child << " outlived its test";
    ::kill(-child, SIGKILL);  // the grandchild a SIGKILLed test had to leave behind
  }
}

TEST(Harness, MissingReportKeyFailsWithItsName) {
  const OrderedReport report = nlohmann::ordered_json::parse(R"({"status":"PASS","totalChunks":3})");
  EXPECT_EQ(report["status"], "PASS");
  EXPECT_NONFATAL_FAILURE((void)report["totalChunk"], "the report has no key \"totalChunk\"");
  EXPECT_EQ(report.value("missing", "fallback"), "fallback");
  const OrderedReport broken = nlohmann::ordered_json::parse("not json", nullptr, false);
  EXPECT_NONFATAL_FAILURE((void)broken["status"], "is not a JSON object");
}

}  // namespace
}  // namespace orv::test
