/*
 * Checks the audit log from the text of one line up to the files on disk. The formatting and
 * retention rules are tested first as plain functions, with fixed times and zones. The fixture
 * then gives an AuditLog two temporary folders and catches its console messages. There, append
 * queues a line, start lets the writer drain the queue, and stop returns once the queued lines are
 * dealt with, so files and drop counts are read after stop.
 */
#include "modules/logger/audit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/tz_guard.hpp"

namespace {

using namespace std::chrono;
using logger::AuditStream;
using logger::AuditTime;

// POSIX zone strings carry their own rules and need no zone database. Their sign counts hours west
// of Greenwich, so CET-1 is +01:00 and NST3:30 is -03:30.
constexpr const char* kUtc = "UTC0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewfoundland = "NST3:30NDT,M3.2.0,M11.1.0";

// Builds an instant from UTC calendar fields; the local text then depends on the zone in force
// alone.
AuditTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return AuditTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

sys_days date(int y, unsigned mo, unsigned d) { return sys_days{year{y} / mo / d}; }

// ---- formatting ------------------------------------------------------------------------------------

TEST(AuditFormat, TimeIsLocalRfc3339WithExactlyThreeFractionDigits) {
  struct Case {
    const char* tz;
    AuditTime t;
    const char* text;
  };
  // Noon UTC becomes 13:00 in a Berlin winter and 14:00 in summer. The 1969 case lies before the
  // epoch, where the count is negative: -500 ms must split into second -1 plus 500 ms, not second
  // 0 minus 500. The last case has a negative half-hour offset that moves the date back into the
  // previous year.
  const Case cases[] = {
      {kUtc, utc(2026, 12, 25, 9, 30, 0, 123), "2026-12-25T09:30:00.123Z"},
      {kUtc, utc(2026, 12, 25, 9, 30, 0), "2026-12-25T09:30:00.000Z"},
      {kUtc, utc(2026, 12, 25, 9, 30, 0, 120), "2026-12-25T09:30:00.120Z"},
      // Truncated, never rounded up into the next second.
      {kUtc, utc(2026, 12, 25, 23, 59, 59, 999) + microseconds{999}, "2026-12-25T23:59:59.999Z"},
      {kUtc, utc(1969, 12, 31, 23, 59, 59, 500), "1969-12-31T23:59:59.500Z"},
      {kBerlin, utc(2026, 1, 15, 12, 0, 0, 7), "2026-01-15T13:00:00.007+01:00"},
      {kBerlin, utc(2026, 7, 15, 12, 0, 0), "2026-07-15T14:00:00.000+02:00"},
      {kBerlin, utc(2026, 12, 31, 23, 30, 0), "2027-01-01T00:30:00.000+01:00"},
      {kNewfoundland, utc(2026, 1, 1, 2, 0, 0, 50), "2025-12-31T22:30:00.050-03:30"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case is formatted under its own zone.
    TzGuard tz(c.tz);
    EXPECT_EQ(logger::FormatAuditTime(c.t), c.text) << c.tz;
  }
}

// The line is one JSON object on one line whatever the text holds: control characters escaped,
// non-ASCII kept as UTF-8, invalid bytes replaced.
TEST(AuditFormat, LineIsOneJsonObjectWithEscapedText) {
  TzGuard tz(kUtc);
  struct Case {
    std::string text;
    // Includes the surrounding quotes, since it is compared with the raw bytes of the line.
    std::string rawLine;  // the "line" value as it stands in the file
    std::string decoded;  // what a JSON reader gets back
  };
  // The text with a NUL is given its length, 6, because a plain literal would end at the NUL.
  // Literals are split before "e", which would otherwise be read as another digit of the hex
  // escape. In the invalid case each of the two bad bytes gets its own replacement character.
  const Case cases[] = {
      {"User u1 has logged in", R"("User u1 has logged in")", "User u1 has logged in"},
      {"a\nb\r\tc", R"("a\nb\r\tc")", "a\nb\r\tc"},
      {std::string("x\x01y\x1f\0z", 6), R"("x\u0001y\u001f\u0000z")", std::string("x\x01y\x1f\0z", 6)},
      {"quote \" back \\ slash", R"("quote \" back \\ slash")", "quote \" back \\ slash"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff\xc3 end", "\"bad \xef\xbf\xbd\xef\xbf\xbd end\"", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"", R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawLine);
    const std::string got = logger::FormatAuditLine(AuditStream::GroupTasks, c.text, utc(2026, 12, 25, 9, 30, 0, 5));
    // Compared as text, so the order of the keys and the lack of spaces are fixed too, which a
    // parsed comparison would not notice.
    EXPECT_EQ(got, R"({"time":"2026-12-25T09:30:00.005Z","type":"grouptasks","line":)" + c.rawLine + "}");
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
    // fail the check.
    for (unsigned char ch : got) EXPECT_GE(ch, 0x20) << "raw control character in the line";
    const auto j = nlohmann::ordered_json::parse(got);
    EXPECT_EQ(j["line"].get<std::string>(), c.decoded);
  }
  EXPECT_EQ(nlohmann::json::parse(logger::FormatAuditLine(AuditStream::System, "x", utc(2026, 1, 1, 0, 0, 0)))["type"],
            "system");
}

// ---- retention -------------------------------------------------------------------------------------

TEST(AuditRetention, ExpiredFileChoice) {
  struct Case {
    const char* name;
    sys_days today;
    unsigned days;
    bool expired;
  };
  const sys_days today = date(2026, 12, 25);
  // A file expires when its date is earlier than today minus the days kept. For 2025-03-01 and 365
  // days the limit is 2024-03-01, so that file stays and the one of 2024-02-29 goes. 2020-02-30
  // has the right shape but is no calendar day, so it does not count as dated.
  const Case cases[] = {
      {"2026-09-26.log", today, 90, false},  // exactly 90 days before: kept
      {"2026-09-25.log", today, 90, true},   // 91 days before
      {"2020-01-01.log", today, 90, true},
      {"2026-12-25.log", today, 90, false},  // today
      {"2027-01-01.log", today, 90, false},  // future
      {"2026-12-24.log", today, 1, false},
      {"2026-12-23.log", today, 1, true},
      {"2020-01-01.log", today, 0, false},   // 0 keeps everything
      {"2024-02-29.log", date(2025, 3, 1), 365, true},   // leap day, 366 days before
      {"2024-03-01.log", date(2025, 3, 1), 365, false},
      {"2025-12-31.log", date(2026, 1, 1), 0, false},
      // Names that are not exactly a dated file are never removed.
      {"2020-02-30.log", today, 1, false},
      {"2020-13-01.log", today, 1, false},
      {"2020-1-01.log", today, 1, false},
      {"2020-01-01.log.gz", today, 1, false},
      {"2020-01-01.LOG", today, 1, false},
      {"x2020-01-01.log", today, 1, false},
      {"2020_01_01.log", today, 1, false},
      {"2020-01-0a.log", today, 1, false},
      {"notes.txt", today, 1, false},
      {"", today, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logger::IsExpiredAuditFile(c.name, c.today, c.days), c.expired) << c.name << " keep " << c.days;
  }
  // Month and day are padded to two digits, the form the date parser requires: "2020-1-01.log"
  // above is not accepted.
  EXPECT_EQ(logger::AuditFileName(date(2026, 3, 7)), "2026-03-07.log");
  EXPECT_EQ(logger::AuditFileDate("2026-03-07.log"), date(2026, 3, 7));
}

// ---- files -----------------------------------------------------------------------------------------

class AuditFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/opsdesk-audit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The trailing slash is needed because the tests append file names directly to the folder.
    system_ = root_ + "/system/";
    grouptasks_ = root_ + "/grouptasks/";
    std::filesystem::create_directories(system_);
    std::filesystem::create_directories(grouptasks_);
    // The lock is there because the log's writer may report from its own thread while the test
    // reads the list.
    logger::SetConsoleWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      console_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The installed writer captures this fixture, so it is taken out before the fixture is
    // destroyed.
    logger::SetConsoleWriter({});
    std::filesystem::remove_all(root_);
  }
  // Retention defaults to 0, which removes nothing, so tests with old fixed dates do not lose
  // their files at start.
  logger::AuditOptions options(unsigned retention = 0) const {
    logger::AuditOptions o;
    o.systemFolder = system_;
    o.groupTasksFolder = grouptasks_;
    o.retentionDays = retention;
    return o;
  }
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // getline drops the newline and also accepts a last line without one; tests that care about the
  // final newline compare read() instead.
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static void touch(const std::string& path) { std::ofstream(path) << "old\n"; }
  std::vector<std::string> console() {
    std::lock_guard lock(mu_);
    return console_;
  }

  std::string root_, system_, grouptasks_;
  std::mutex mu_;
  std::vector<std::string> console_;  // guarded by mu_
};

// Each stream goes to its own folder, a line's local date picks the file (so the file changes at local
// midnight), files are 0640 and appended to, never truncated.
TEST_F(AuditFilesTest, LinesGoToTheFileOfTheirLocalDay) {
  // Berlin is one hour ahead in December, so local midnight falls at 23:00 UTC: 22:59:59.999 still
  // belongs to the 25th, 23:00:00 to the 26th.
  TzGuard tz(kBerlin);
  // With a known mask the mode check below does not depend on the caller's environment: 0640
  // passes 022 unchanged, whereas a file created with 0666 would end up 0644. The mask belongs to
  // the whole process, hence the restore afterwards.
  const mode_t oldMask = ::umask(022);
  // Written before: kept, and the cut last line is ended before the first new line.
  std::ofstream(system_ + "2026-12-25.log") << "{\"earlier\":1}\n{\"cut";
  {
    logger::AuditLog log(options());
    log.start();
    EXPECT_TRUE(log.append(AuditStream::System, "before midnight", utc(2026, 12, 25, 22, 59, 59, 999)));
    EXPECT_TRUE(log.append(AuditStream::GroupTasks, "step failed", utc(2026, 12, 25, 22, 30, 0)));
    EXPECT_TRUE(log.append(AuditStream::System, "after midnight", utc(2026, 12, 25, 23, 0, 0)));
    log.stop();
    EXPECT_EQ(log.dropped(), 0u);
  }
  ::umask(oldMask);

  // The cut line is not repaired, just closed with a newline; otherwise the first new object would
  // be glued to it and neither could be parsed.
  EXPECT_EQ(read(system_ + "2026-12-25.log"),
            "{\"earlier\":1}\n{\"cut\n"
            R"({"time":"2026-12-25T23:59:59.999+01:00","type":"system","line":"before midnight"})" "\n");
  EXPECT_EQ(read(system_ + "2026-12-26.log"),
            R"({"time":"2026-12-26T00:00:00.000+01:00","type":"system","line":"after midnight"})" "\n");
  EXPECT_EQ(read(grouptasks_ + "2026-12-25.log"),
            R"({"time":"2026-12-25T23:30:00.000+01:00","type":"grouptasks","line":"step failed"})" "\n");
  struct stat st;
  ASSERT_EQ(::stat((system_ + "2026-12-26.log").c_str(), &st), 0);
  // st_mode also holds the file type, which the mask strips.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second run appends to the same day's file.
  logger::AuditLog again(options());
  again.start();
  again.append(AuditStream::System, "later", utc(2026, 12, 26, 8, 0, 0));
  again.stop();
  // One line from the first run and one from this one; a truncating open would leave a single
  // line.
  ASSERT_EQ(lines(system_ + "2026-12-26.log").size(), 2u);
  EXPECT_EQ(lines(system_ + "2026-12-26.log")[1],
            R"({"time":"2026-12-26T09:00:00.000+01:00","type":"system","line":"later"})");
}

// Lines of many threads each stand whole on their own line, in the order of their times.
TEST_F(AuditFilesTest, ConcurrentLinesAreWholeAndInTimeOrder) {
  constexpr int kThreads = 8, kLines = 400;
  logger::AuditLog log(options());
  log.start();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        // No time is passed, so append supplies it; for the files to be in time order, lines must
        // be queued in the order of their times. Even i goes to one stream and odd to the other,
        // and the padding varies from 0 to 300 characters so that mixed-up writes would show.
        log.append(i % 2 ? AuditStream::System : AuditStream::GroupTasks,
                   "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(i % 7 * 50, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  log.stop();
  // The total below can only be reached if the default queue bounds refused nothing.
  ASSERT_EQ(log.dropped(), 0u);

  std::size_t total = 0;
  for (const std::string& folder : {system_, grouptasks_}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // Starts afresh for each file, because order holds within a file and a run across midnight
      // may produce two per folder.
      std::string previous;
      for (const std::string& line : lines(entry.path())) {
        const auto j = nlohmann::json::parse(line);  // throws (fails the test) on a torn line
        const std::string time = j["time"];
        // Equal times are allowed, since many lines fall within one millisecond.
        EXPECT_LE(previous, time) << "same zone, same length: text order is time order";
        previous = time;
        ++total;
      }
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads} * kLines);
}

// A full queue drops the line with a console error and counts it; the queued lines are still written.
TEST_F(AuditFilesTest, FullQueueDropsAndCounts) {
  TzGuard tz(kUtc);
  logger::AuditOptions o = options();
  // "one" and "two" use 6 bytes, so 98 more would make 104 and are refused. The refusal takes up
  // no room: "three" still fits as the third line, at 11 bytes, and "four" then meets the line
  // bound.
  o.queueLines = 3;
  o.queueBytes = 100;
  logger::AuditLog log(o);  // not started yet: nothing drains the queue
  const AuditTime when = utc(2026, 12, 25, 10, 0, 0);
  EXPECT_TRUE(log.append(AuditStream::System, "one", when));
  EXPECT_TRUE(log.append(AuditStream::System, "two", when));
  EXPECT_FALSE(log.append(AuditStream::GroupTasks, std::string(98, 'b'), when));  // past the byte bound
  EXPECT_TRUE(log.append(AuditStream::System, "three", when));
  EXPECT_FALSE(log.append(AuditStream::System, "four", when));  // past the line bound
  EXPECT_EQ(log.dropped(), 2u);
  // The writer has not been started, so these errors were reported by append itself, one per
  // refused line and naming its stream.
  const auto errors = console();
  ASSERT_EQ(errors.size(), 2u);
  const auto first = nlohmann::json::parse(errors[0]);
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["message"], "Audit log queue is full, dropped one grouptasks log line");
  EXPECT_EQ(nlohmann::json::parse(errors[1])["message"], "Audit log queue is full, dropped one system log line");

  log.start();
  // Stopping right after the start must still write what was queued before it.
  log.stop();
  const auto written = lines(system_ + "2026-12-25.log");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(written[2])["line"], "three");
  // The one line for this stream was refused, and a file is not created without a line to write.
  EXPECT_FALSE(std::filesystem::exists(grouptasks_ + "2026-12-25.log"));

  // After stop, lines are refused and counted too.
  EXPECT_FALSE(log.append(AuditStream::System, "late", when));
  EXPECT_EQ(log.dropped(), 3u);
}

// A folder that cannot be written loses its lines (counted, one console error), the other stream goes on.
TEST_F(AuditFilesTest, UnwritableFolderCountsLostLines) {
  TzGuard tz(kUtc);
  // The writer does not create the folder again, so opening the file fails.
  std::filesystem::remove_all(grouptasks_);
  logger::AuditLog log(options());
  log.start();
  const AuditTime when = utc(2026, 12, 25, 10, 0, 0);
  for (int i = 0; i < 3; ++i) log.append(AuditStream::GroupTasks, "lost", when);
  log.append(AuditStream::System, "kept", when);
  log.stop();
  // These lines were lost when written, not refused for lack of room, so the count is complete
  // only after stop.
  EXPECT_EQ(log.dropped(), 3u);
  EXPECT_EQ(lines(system_ + "2026-12-25.log").size(), 1u);
  std::size_t openErrors = 0;
  // Each match adds 1; three lost lines must give one message, so a lasting fault does not flood
  // the console.
  for (const auto& line : console()) openErrors += line.find("Failed to open audit log file") != std::string::npos;
  EXPECT_EQ(openErrors, 1u);
}

// Retention removes only regular files named exactly YYYY-MM-DD.log dated past the limit, in both folders,
// when the writer starts.
TEST_F(AuditFilesTest, RetentionAtStartRemovesOnlyExpiredDatedFiles) {
  // Taken from the real clock, because the retention run at start compares against the current
  // local day.
  const sys_days today = logger::LocalDate(system_clock::now());
  const std::string old = logger::AuditFileName(today - days{31});
  // Exactly 30 days old is the last age kept with a limit of 30; one day older is removed.
  const std::string edge = logger::AuditFileName(today - days{30});
  for (const std::string& folder : {system_, grouptasks_}) {
    touch(folder + old);
    touch(folder + edge);
  }
  touch(system_ + "2001-01-01.log.gz");
  touch(system_ + "2001-02-30.log");
  touch(system_ + "README");
  // A folder with an expired file's name: the name alone must not be enough to have it removed.
  std::filesystem::create_directory(system_ + "2001-01-01.log");

  logger::AuditLog log(options(30));
  log.start();
  // Nothing was appended, so the removal must be finished by the time stop returns.
  log.stop();

  for (const std::string& folder : {system_, grouptasks_}) {
    EXPECT_FALSE(std::filesystem::exists(folder + old)) << folder;
    EXPECT_TRUE(std::filesystem::exists(folder + edge)) << folder;
  }
  for (const char* kept : {"2001-01-01.log.gz", "2001-02-30.log", "README", "2001-01-01.log"}) {
    EXPECT_TRUE(std::filesystem::exists(system_ + kept)) << kept;
  }
  // Retention 0 keeps everything.
  touch(system_ + "2001-01-02.log");
  EXPECT_EQ(logger::RemoveExpiredAuditFiles(system_, today, 0), 0u);
  // The result is the number of files removed: just the one added above, as the folder named like
  // a log is neither removed nor counted and the 30-day-old file is still within the limit.
  EXPECT_EQ(logger::RemoveExpiredAuditFiles(system_, today, 30), 1u);
  EXPECT_FALSE(std::filesystem::exists(system_ + "2001-01-02.log"));
}

}  // namespace
