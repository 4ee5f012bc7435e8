/*
 * Runs real child processes through sh and compares what they print, how they end and what they
 * inherit, after a first check on the argument list a script is started with. Collect returns the
 * output inside its result, while Run passes it to a sink as it arrives. Several commands read
 * /proc, so the tests need Linux.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "modules/grouptasks/lifecycle.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace {

using grouptasks::ScriptArguments;
using platform::process::Collect;

TEST(ScriptArguments, Forms) {
  using V = std::vector<std::string>;
  // Without an argument there is no --undo either, even for an undo start; with one, the flag
  // comes last.
  EXPECT_EQ(ScriptArguments("s.py", "", grouptasks::RunGroupTaskStartTypeUndo), V{"s.py"});
  EXPECT_EQ(ScriptArguments("s.py", "[1]", grouptasks::RunGroupTaskStartTypeNormal), (V{"s.py", "[1]"}));
  EXPECT_EQ(ScriptArguments("s.py", "[1]", grouptasks::RunGroupTaskStartTypeTryAgain), (V{"s.py", "[1]"}));
  EXPECT_EQ(ScriptArguments("s.py", "[1]", grouptasks::RunGroupTaskStartTypeUndo), (V{"s.py", "[1]", "--undo"}));
}

TEST(ProcessRun, CapturesBothStreamsInOrderWithExitStatusAndFolder) {
  const auto dir = std::filesystem::temp_directory_path();
  // The stderr line is printed between two stdout lines, so the expected text matches only if both
  // streams are captured in one shared order.
  auto r = Collect("sh", {"-c", "pwd; echo err >&2; echo 'a b'; exit 3"}, dir.string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output, std::filesystem::canonical(dir).string() + "\nerr\na b\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(ProcessRun, SignalGivesMinusOneAndNoServerDescriptorLeaks) {
  auto killed = Collect("sh", {"-c", "kill -9 $$"}, "");
  ASSERT_TRUE(killed);
  // A normal exit status is 0 to 255, so -1 cannot be mistaken for one.
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_TRUE(killed->signaled);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library might leave it
  // A number below 3 would be a standard stream, which the child has anyway, and would prove
  // nothing about leaks.
  ASSERT_GE(inherited, 3);
  auto fds = Collect("sh", {"-c", "ls /proc/self/fd"}, "");
  ::close(inherited);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->output, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
}

TEST(ProcessRun, NotStartedWithoutProgramOrFolder) {
  for (const auto& [program, folder] : std::vector<std::pair<std::string, std::string>>{
           {"no-such-program-xyz", ""}, {"true", "/no/such/folder"}}) {
    auto r = Collect(program, {}, folder);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().kind, base::ErrorKind::OutsideService) << program;
    // The message names the program even when the folder is what was missing.
    EXPECT_TRUE(r.error().message.starts_with("exec: \"" + program + "\": ")) << r.error().message;
  }
}

// Records how the output arrived.
struct PieceSink final : platform::process::OutputSink {
  // Counts each piece but stores only up to 64 bytes: with 60 stored, the next piece adds at most
  // 4.
  void write(std::string_view bytes) override {
    total += bytes.size();
    largest = std::max(largest, bytes.size());
    if (text.size() < 64) text.append(bytes.substr(0, 64 - text.size()));
  }
  std::size_t total = 0;
  std::size_t largest = 0;
  std::string text;  // the first 64 bytes
};

TEST(ProcessRun, OutputReachesTheSinkInPiecesOfAtMostOneRead) {
  PieceSink sink;
  auto r = platform::process::Run({"sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' x"}, ""}, sink);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sink.total, 3000000u);
  // At this bound 3000000 bytes need at least 46 writes.
  EXPECT_LE(sink.largest, 65536u);
  EXPECT_EQ(sink.text, std::string(64, 'x'));
  EXPECT_TRUE(r->output.empty());  // nothing collected besides
}

TEST(ProcessRun, TheNicenessHoldsForTheChildAndWhatItStarts) {
  // getpriority can rightly return -1, so errno, cleared first, is what tells a failure.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  for (const int niceness : {0, 10}) {
    PieceSink sink;
    // Field 19 of /proc/<pid>/stat is the niceness; sh's own and that of the cut it starts.
    auto r = platform::process::Run(
        {"sh", {"-c", "cut -d' ' -f19 /proc/$$/stat; cut -d' ' -f19 /proc/self/stat"}, "", niceness}, sink);
    ASSERT_TRUE(r) << r.error().message;
    // The niceness is added to the test's own and stops at 19, the highest Linux has: 12 + 10
    // gives 19.
    const std::string expected = std::to_string(std::min(19, own + niceness)) + "\n";
    EXPECT_EQ(sink.text, expected + expected) << niceness;
  }
}

}  // namespace
