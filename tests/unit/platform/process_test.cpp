// The process runner against real children (/bin/sh): a child leads a process group of its own, what
// its children leave running is killed when it exits, a pipe a background child keeps open holds the
// run for the drain time only, and a recorded group is killed only while its id still names it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace platform::process {
namespace {

class TextSink final : public OutputSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// True when `pid` has ended (a zombie waiting for its reaper counts as ended).
bool ended(int pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ProcessGroupTest, TheChildLeadsAGroupOfItsOwnReportedBeforeItsOutput) {
  TextSink sink;
  int reported = 0;
  std::string seenBefore = "unset";
  Command command{"sh", {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, "", 0};
  command.onStart = [&](int group) {
    reported = group;
    seenBefore = sink.text;
  };
  auto ran = platform::process::Run(command, sink);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exitCode, 0);
  EXPECT_EQ(seenBefore, "");
  EXPECT_EQ(sink.text, std::to_string(reported) + " " + std::to_string(reported) + "\n");
  EXPECT_NE(reported, ::getpgrp());
}

TEST(ProcessGroupTest, ABackgroundChildHoldingThePipeIsKilledAfterTheDrainTime) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"holding the pipe", "sleep 60 & echo $!"},
      {"with its output elsewhere", "sleep 60 >/dev/null 2>&1 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextSink sink;
    const auto began = std::chrono::steady_clock::now();
    auto ran = platform::process::Run(Command{"sh", {"-c", c.script}, "", 0}, sink);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exitCode, 0);
    EXPECT_LT(took, std::chrono::seconds(30));  // not the child's 60 s
    const int child = std::stoi(sink.text);
    EXPECT_TRUE(ended(child));
  }
}

TEST(ProcessGroupTest, ARecordedGroupIsKilledOnlyWhileItsLeaderIsTheRecordedOne) {
  // A group of our own making: a child that leads it and sleeps.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  const auto started = ProcessStartTime(pid);
  ASSERT_TRUE(started);
  EXPECT_FALSE(KillRecordedGroup(pid, *started + 1));  // another process took the id
  EXPECT_TRUE(KillRecordedGroup(pid, *started));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(KillRecordedGroup(pid, *started));  // gone
}

}  // namespace
}  // namespace platform::process
