#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "modules/grouptasks/lifecycle.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace {

using grouptasks::FitStepLog;
using grouptasks::ScriptArguments;

TEST(FitStepLog, ShortOutputStaysAndBadBytesAreReplaced) {
  EXPECT_EQ(FitStepLog("ok\n"), "ok\n");
  EXPECT_EQ(FitStepLog("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(FitStepLog, LongOutputKeepsItsEndWithinTheColumnAndCutsNoCharacter) {
  // 3-byte characters so the cut point falls inside one unless it is moved to a boundary.
  std::string out;
  for (int i = 0; i < 30000; ++i) out += "\xE2\x82\xAC";  // U+20AC
  out += "\nExit code: 3";
  const std::string log = FitStepLog(out);
  EXPECT_LE(log.size(), 65535u);
  EXPECT_TRUE(structs::IsValidUtf8(log));
  EXPECT_TRUE(log.ends_with("\xE2\x82\xAC\nExit code: 3"));
  const auto cut = std::stoul(log.substr(std::string("[output cut: first ").size()));
  const auto markerEnd = log.find('\n') + 1;
  EXPECT_EQ(cut + (log.size() - markerEnd), out.size());  // the marker counts exactly what was dropped
}

TEST(ScriptArguments, Forms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ScriptArguments("s.py", "", grouptasks::RunGroupTaskStartTypeUndo), V{"s.py"});
  EXPECT_EQ(ScriptArguments("s.py", "[1]", grouptasks::RunGroupTaskStartTypeNormal), (V{"s.py", "[1]"}));
  EXPECT_EQ(ScriptArguments("s.py", "[1]", grouptasks::RunGroupTaskStartTypeTryAgain), (V{"s.py", "[1]"}));
  EXPECT_EQ(ScriptArguments("s.py", "[1]", grouptasks::RunGroupTaskStartTypeUndo), (V{"s.py", "[1]", "--undo"}));
}

TEST(ProcessRun, CapturesBothStreamsInOrderWithExitStatusAndFolder) {
  const auto dir = std::filesystem::temp_directory_path();
  auto r = platform::process::Run("sh", {"-c", "pwd; echo err >&2; echo 'a b'; exit 3"}, dir.string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output, std::filesystem::canonical(dir).string() + "\nerr\na b\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(ProcessRun, SignalGivesMinusOneAndNoServerDescriptorLeaks) {
  auto killed = platform::process::Run("sh", {"-c", "kill -9 $$"}, "");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_TRUE(killed->signaled);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library might leave it
  ASSERT_GE(inherited, 3);
  auto fds = platform::process::Run("sh", {"-c", "ls /proc/self/fd"}, "");
  ::close(inherited);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->output, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
}

TEST(ProcessRun, NotStartedWithoutProgramOrFolder) {
  for (const auto& [program, folder] : std::vector<std::pair<std::string, std::string>>{
           {"no-such-program-xyz", ""}, {"true", "/no/such/folder"}}) {
    auto r = platform::process::Run(program, {}, folder);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().kind, base::ErrorKind::OutsideService) << program;
    EXPECT_TRUE(r.error().message.starts_with("exec: \"" + program + "\": ")) << r.error().message;
  }
}

}  // namespace
