/*
 * Checks how the server gets its settings and prepares its folders. Text in .env form is parsed
 * into a map, loaded into the process environment without replacing what is set there, and then
 * read into a Config. The startup helpers create missing files and folders and report through the
 * logger. Environment, umask, logger and config::Cfg are shared by the whole process, so tests
 * that change them depend on putting them back for those that follow.
 */
#include "modules/config/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <random>
#include <sstream>
#include <string>

#include "modules/config/startup.hpp"
#include "modules/logger/logger.hpp"

namespace {

using Env = std::map<std::string, std::string>;

// One .env text and the whole map expected from it. The name becomes part of the test's name, for
// which gtest accepts only letters, digits and underscores.
struct EnvCase {
  const char* name;
  std::string text;
  Env want;
};

class ParseEnvFileTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ParseEnvFileTest, Parses) { EXPECT_EQ(config::ParseEnvFile(GetParam().text), GetParam().want); }

// A # starts a comment at the start of a line or after a space, so x#y stays whole. Double quotes
// resolve \n, \" and \\, single quotes resolve nothing; text after the closing quote is dropped,
// and a quote without its partner stays in the value. "export" is a prefix only when a space
// follows, so exportC is a key. The line with a NUL is built with its length of 8, since a C
// string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEnvFileTest,
    ::testing::Values(
        EnvCase{"plain", "A=1\nB=two words\nC=", {{"A", "1"}, {"B", "two words"}, {"C", ""}}},
        EnvCase{"crlf_and_blank_lines", "A=1\r\n\r\n  \r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        EnvCase{"comments", "# A=0\n  # indented\nA=1 # trailing\nB=x#y\nC=\"q # kept\"",
                {{"A", "1"}, {"B", "x#y"}, {"C", "q # kept"}}},
        EnvCase{"quotes",
                "A=\"x y\"\nB='z'\nC=\"\"\nD=\"a\\nb\\\"c\\\\\"\nE='a\\nb'\nF=\"open\nG='mixed\"\nH=\"v\" tail\n"
                "I=  spaced  ",
                {{"A", "x y"},
                 {"B", "z"},
                 {"C", ""},
                 {"D", "a\nb\"c\\"},
                 {"E", "a\\nb"},
                 {"F", "\"open"},
                 {"G", "'mixed\""},
                 {"H", "v"},
                 {"I", "spaced"}}},
        EnvCase{"export_prefix_and_spaces_round_equals", "export A=1\n B = 2 \nexportC=3",
                {{"A", "1"}, {"B", "2"}, {"exportC", "3"}}},
        EnvCase{"first_duplicate_wins", "A=1\nA=2\nB=x\nB=", {{"A", "1"}, {"B", "x"}}},
        EnvCase{"garbage_lines_skipped",
                std::string("no equals sign\n=value\n1A=digit first\nA B=space in key\nK\xff=bad\n") +
                    std::string("NUL=a\0b\n", 8) + "OK=yes\n\n\n",
                {{"OK", "yes"}}},
        EnvCase{"utf8_bom", "\xEF\xBB\xBF" "A=1", {{"A", "1"}}},
        EnvCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseEnvFile, RandomBytesNeverCrash) {
  // The fixed seed gives the same 2000 texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The characters are those with a meaning to the parser, plus bytes outside ASCII. The length of
  // 21 is given because the literal has a NUL in the middle.
  const std::string alphabet("AB_=#'\"\\ \t\r\nexport\0\xff\xc3", 21);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 64, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (const auto& [key, value] : config::ParseEnvFile(text)) {
      // Whatever the input, keys are non-empty and values free of NUL, as setenv() needs: it
      // refuses an empty name and would cut a value at the NUL.
      ASSERT_FALSE(key.empty());
      ASSERT_EQ(value.find('\0'), std::string::npos);
    }
  }
}

TEST(ParseBool, OnlyExactTrue) {
  for (const char* t : {"true"}) EXPECT_TRUE(config::ParseBool(t)) << t;
  for (const char* f : {"", "True", "TRUE", "1", "yes", "on", " true", "true ", "false"})
    EXPECT_FALSE(config::ParseBool(f)) << '"' << f << '"';
}

// Gives each test an empty folder of its own and deletes it with its content afterwards. The two
// test suites below use it under their own names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/opsdesk-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The slash at the end lets tests append file names directly.
    dir_ += "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Returns the whole file. One that cannot be opened reads as "", so a comparison with expected
  // text also shows that the file exists.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

using LoadEnvFileTest = TempDir;

TEST_F(LoadEnvFileTest, EnvironmentBeatsFileAndEmptyCountsAsSet) {
  ::setenv("OPSDESK_T_SET", "from-env", 1);
  ::setenv("OPSDESK_T_EMPTY", "", 1);
  ::unsetenv("OPSDESK_T_NEW");
  // One key is set in the environment, one is set but empty, one is missing. Only the missing one
  // may take its value from the file.
  write(dir_ + ".env", "OPSDESK_T_SET=from-file\nOPSDESK_T_EMPTY=from-file\nOPSDESK_T_NEW=\"from file\"\n");

  config::LoadEnvFile(dir_ + ".env");

  EXPECT_STREQ(std::getenv("OPSDESK_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("OPSDESK_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("OPSDESK_T_NEW"), "from file");
  config::LoadEnvFile(dir_ + "missing.env");  // ignored without a trace
}

TEST(ReadConfigFromEnvironment, BooleansAndMissingKeys) {
  ::setenv("DEBUG", "True", 1);
  ::setenv("COLORIZED_OUTPUT", "true", 1);
  ::setenv("MASTER_ACCOUNT_EMAIL", "ops@example.com", 1);
  ::unsetenv("STORIX_API_TOKEN");
  // The environment is read anew on each call, so a test can set variables, read, and set them
  // again.
  const config::Config c = config::ReadConfigFromEnvironment();
  // "True" is not the exact lower-case "true", so it counts as false and is not an error.
  EXPECT_FALSE(c.Debug);
  EXPECT_TRUE(c.ColorizedOutput);
  EXPECT_EQ(c.MasterAccountEmail, "ops@example.com");
  EXPECT_EQ(c.StorixAPI.Token, "");
  ::unsetenv("DEBUG");
  ::unsetenv("COLORIZED_OUTPUT");
  ::unsetenv("MASTER_ACCOUNT_EMAIL");
}

// MAX_CONNECTIONS and the test-only deadline settings take positive decimal numbers; anything else
// keeps the default (0 = derived from the open-file limit, the deadlines as fixed).
TEST(ReadConfigFromEnvironment, ConnectionLimitAndDeadlines) {
  // The whole text must be a number: a sign, a leading space or a trailing letter rejects it. The
  // last text exceeds 64 bits and is rejected as well, not cut down to the largest value.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"12", 12}, {"", 0}, {"0", 0}, {"-5", 0}, {"12x", 0}, {" 12", 0}, {"99999999999999999999", 0}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ::setenv("MAX_CONNECTIONS", text.c_str(), 1);
    ::setenv("OPSDESK_TEST_HTTP_HEADER_TIMEOUT_MS", text.c_str(), 1);
    const config::Config c = config::ReadConfigFromEnvironment();
    EXPECT_EQ(c.MaxConnections, want);
    // Both settings get the same text. A rejected one leaves the header deadline at 30 s, while
    // "12" gives 12 ms.
    EXPECT_EQ(c.HttpDeadlines.Header, std::chrono::milliseconds(want ? want : 30000));
  }
  ::unsetenv("MAX_CONNECTIONS");
  ::unsetenv("OPSDESK_TEST_HTTP_HEADER_TIMEOUT_MS");
  // Neither variable is set any more, and the other two deadlines show their defaults.
  const config::Config c = config::ReadConfigFromEnvironment();
  EXPECT_EQ(c.HttpDeadlines.Idle, std::chrono::seconds(75));
  EXPECT_EQ(c.HttpDeadlines.BodyGrace, std::chrono::seconds(10));
}

// The inventory client's limits: a whole number in range, else the default.
TEST(ReadConfigFromEnvironment, InventoryLimits) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t concurrent;
    std::size_t bytes;
  };
  // 64 * 1048576 = 67108864 bytes, that is 64 MiB.
  constexpr std::size_t kDefaultBytes = 64u << 20;
  // Both settings get the same text but have different ranges: 256 is the highest number of
  // concurrent requests, so 257 falls back to 4 there while it is still accepted as a byte limit.
  const Case cases[] = {
      {nullptr, 4, kDefaultBytes}, {"", 4, kDefaultBytes},     {"1", 1, 1},
      {"256", 256, 256},           {"257", 4, 257},            {"0", 4, kDefaultBytes},
      {"-2", 4, kDefaultBytes},    {" 8", 4, kDefaultBytes},   {"8k", 4, kDefaultBytes},
      {"99999999999999999999", 4, kDefaultBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* key : {"STORIX_MAX_CONCURRENT_REQUESTS", "STORIX_MAX_BYTES_IN_FLIGHT"}) {
      if (c.value) {
        ::setenv(key, c.value, 1);
      } else {
        ::unsetenv(key);
      }
    }
    const config::Config cfg = config::ReadConfigFromEnvironment();
    EXPECT_EQ(cfg.StorixAPI.MaxConcurrentRequests, c.concurrent);
    EXPECT_EQ(cfg.StorixAPI.MaxBytesInFlight, c.bytes);
  }
  ::unsetenv("STORIX_MAX_CONCURRENT_REQUESTS");
  ::unsetenv("STORIX_MAX_BYTES_IN_FLIGHT");
}

// Audit file retention: a whole number of days (0 keeps everything); any other text is a console error
// and the default of 90.
TEST(ReadConfigFromEnvironment, LogRetentionDays) {
  struct Case {
    const char* value;  // nullptr: unset
    unsigned days;
    bool error;
  };
  // An unset variable and an empty one both give the default without an error, and 0 is a valid
  // value of its own. A sign, a unit, a space, a fraction or too large a number is reported.
  const Case cases[] = {
      {nullptr, 90, false}, {"", 90, false},    {"0", 0, false},     {"7", 7, false},
      {"365", 365, false},  {"-1", 90, true},   {"30d", 90, true},   {" 30", 90, true},
      {"1.5", 90, true},    {"99999999999", 90, true},
  };
  std::vector<std::string> lines;
  // The writer keeps a reference to the local lines, so it has to be taken out again before the
  // test returns.
  logger::SetConsoleWriter([&lines](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("LOG_RETENTION_DAYS", c.value, 1);
    } else {
      ::unsetenv("LOG_RETENTION_DAYS");
    }
    // Drops the lines of the case before, which would otherwise count as an error for this one.
    lines.clear();
    EXPECT_EQ(config::ReadConfigFromEnvironment().LogRetentionDays, c.days);
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Invalid LOG_RETENTION_DAYS") != std::string::npos;
    });
    EXPECT_EQ(logged, c.error);
  }
  logger::SetConsoleWriter({});
  ::unsetenv("LOG_RETENTION_DAYS");
}

TEST(ReadConfigFromEnvironment, TestLoginLimitsAreCountsOrUnset) {
  // 0 means that no test limit is set. The eight nines are a well-formed number but lie above the
  // accepted range.
  const std::pair<const char*, unsigned> cases[] = {{"12", 12}, {"1", 1}, {"", 0}, {"0", 0}, {"-3", 0},
                                                    {"5s", 0},  {" 5", 0}, {"99999999", 0}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ::setenv("OPSDESK_TEST_LOGIN_USER_FAILURES", text, 1);
    ::setenv("OPSDESK_TEST_LOGIN_ADDRESS_FAILURES", text, 1);
    ::setenv("OPSDESK_TEST_LOGIN_LOCK_SECONDS", text, 1);
    const config::Config c = config::ReadConfigFromEnvironment();
    EXPECT_EQ(c.TestLogin.UserFailures, expected);
    EXPECT_EQ(c.TestLogin.AddressFailures, expected);
    EXPECT_EQ(c.TestLogin.FirstLockSeconds, expected);
  }
  ::unsetenv("OPSDESK_TEST_LOGIN_USER_FAILURES");
  ::unsetenv("OPSDESK_TEST_LOGIN_ADDRESS_FAILURES");
  ::unsetenv("OPSDESK_TEST_LOGIN_LOCK_SECONDS");
}

TEST(ReadConfigFromEnvironment, WebSocketTestLimitsAreTestCounts) {
  // The first value is large on purpose of the range: these settings have to accept counts in the
  // hundred thousands.
  const std::pair<const char*, unsigned> cases[] = {{"350000", 350000}, {"2", 2}, {"", 0}, {"12x", 0}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ::setenv("OPSDESK_TEST_WS_HELD_BYTES", text, 1);
    ::setenv("OPSDESK_TEST_WS_MESSAGE_SECONDS", text, 1);
    const config::Config c = config::ReadConfigFromEnvironment();
    EXPECT_EQ(c.WsTest.HeldBytes, expected);
    EXPECT_EQ(c.WsTest.MessageSeconds, expected);
  }
  ::unsetenv("OPSDESK_TEST_WS_HELD_BYTES");
  ::unsetenv("OPSDESK_TEST_WS_MESSAGE_SECONDS");
}

TEST(EnvTemplate, ExactBytes) {
  const std::string_view t = config::EnvTemplate();
  // Together with the start, the end and the number of lines, the size catches most changes to the
  // template without repeating it in full.
  EXPECT_EQ(t.size(), 579u);
  EXPECT_TRUE(t.starts_with("DEBUG=false\nCOLORIZED_OUTPUT=true\nHOST=127.0.0.1\nPORT=8080\n\n# Folder paths\n"));
  EXPECT_TRUE(t.ends_with("\nMARIADB_PASSWORD=chgme_later\nMARIADB_DATABASE_NAME=db_database_name"));
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 23);  // 24 lines, none after the last
  EXPECT_EQ(t.find('\r'), std::string_view::npos);

  // What the server reads back from its own template.
  const auto env = config::ParseEnvFile(t);
  EXPECT_EQ(env.size(), 16u);
  EXPECT_EQ(env.at("FOLDER_PUBLIC_STATIC"), "./public/");
  EXPECT_EQ(env.at("FOLDER_GROUPTASKS_RUNNINGTASKS"), "./groupTasks/runningTasks/");
  EXPECT_EQ(env.at("LOG_LANGUAGE_SYSTEM"), "./system_lang_log_messages.json");
}

TEST(GlobalRequirements, ExactBytes) {
  EXPECT_EQ(config::GlobalRequirementsText(),
            "# HERE YOU CAN DEFINE GLOBAL REQUIREMENTS\n"
            "# WHICH WILL BE INSTALLED ON THE SAME WAY AS THE GROUP TASKS REQUIREMENTS,\n"
            "# BUT YOU DON'T HAVE TO DEFINE THEM IN EVERY GROUP TASK\n");
  EXPECT_EQ(config::GlobalRequirementsText().size(), 173u);
}

using StartupFilesTest = TempDir;

TEST_F(StartupFilesTest, WriteFileIfMissingNeverOverwrites) {
  // The umask takes bits away from the mode of a new file. With 022 a request for 0644 stays 0644,
  // whatever the umask of the shell that runs the test. It is restored before the first assertion,
  // as a fatal one would leave the test early.
  const mode_t old = ::umask(022);
  auto first = config::writeFileIfMissing(dir_ + "a", "new", 0644);
  auto second = config::writeFileIfMissing(dir_ + "a", "other", 0644);
  auto broken = config::writeFileIfMissing(dir_ + "no/such/dir/a", "x", 0644);
  ::umask(old);

  ASSERT_TRUE(first.has_value());
  // The result has three outcomes: true for a file that was created, false for one that was
  // already there and is left as it is, and an error when it could not be created.
  EXPECT_TRUE(*first);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read(dir_ + "a"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE(broken.has_value());
  // The parent folder is not created on the way. The message names the operation and the path
  // before the reason.
  EXPECT_EQ(broken.error().message, "open " + dir_ + "no/such/dir/a: no such file or directory");
  EXPECT_EQ(broken.error().kind, base::ErrorKind::NotFound);
}

TEST_F(StartupFilesTest, CopyDirIsFlatSortedAndIncludesHiddenFiles) {
  std::filesystem::create_directories(dir_ + "src");
  write(dir_ + "src/b.json", "B");
  write(dir_ + "src/.hidden", "H");
  // The destination does not exist yet, nor does its parent out; both are created.
  ASSERT_TRUE(config::copyDir(dir_ + "src", dir_ + "out/swagger/").has_value());
  EXPECT_EQ(read(dir_ + "out/swagger/b.json"), "B");
  EXPECT_EQ(read(dir_ + "out/swagger/.hidden"), "H");

  // A sub-folder is copied as a file and fails; entries before it (in name order) were copied.
  std::filesystem::create_directories(dir_ + "src/c_sub");
  write(dir_ + "src/d.txt", "D");
  // In name order the entries are .hidden, b.json, c_sub and d.txt. The copy stops at c_sub, so
  // b.json is there and d.txt is not.
  auto failed = config::copyDir(dir_ + "src", dir_ + "out2/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "read " + dir_ + "src/c_sub: is a directory");
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Internal);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "out2/b.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "out2/d.txt"));

  // A missing source copies nothing but still creates the destination.
  EXPECT_TRUE(config::copyDir(dir_ + "absent", dir_ + "out3/").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "out3"));
}

TEST_F(StartupFilesTest, ServerFoldersAndRequirementsAreCreatedOnceAndFailuresLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  logger::SetConsoleWriter([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // The test changes the global configuration, so it keeps a copy and puts it back once the calls
  // are done.
  const config::Config saved = config::Cfg;
  // The captured lines are parsed as JSON below, so they must come without colour. InitLogger runs
  // after this change, and again after the old configuration is back.
  config::Cfg.ColorizedOutput = false;
  logger::InitLogger();
  // A dangling link: the lookup says "does not exist", creating fails. Below a plain file the lookup
  // fails otherwise and the folder is skipped without a line.
  std::filesystem::create_symlink(dir_ + "nowhere", dir_ + "dangling");
  write(dir_ + "file", "x");
  auto& f = config::Cfg.FolderPaths;
  f.GroupTasksGroups = dir_ + "gt/groups/";
  f.LogsGroupTasks = dir_ + "logs/grouptasks/";
  f.LogsSystem = dir_ + "dangling/system/";
  // The parent is a plain file, so nothing can be looked up below it. No line for this folder may
  // appear in the expected messages.
  f.GroupTasksRunningTasks = dir_ + "file/run/";
  // The names of the subfolders are appended as they are: "public" and "avatars/" give
  // "publicavatars/" beside it.
  f.PublicStatic = dir_ + "public";  // no trailing "/": sibling folders, as configured

  config::createServerDirectoriesIfNotExists();
  config::createGlobalRequirementsTxtIfNotExists();
  // A copy, because lines goes on growing during the second run.
  const auto firstRun = lines;
  config::createServerDirectoriesIfNotExists();
  config::createGlobalRequirementsTxtIfNotExists();
  logger::SetConsoleWriter({});
  config::Cfg = saved;
  logger::InitLogger();

  std::vector<std::string> messages;
  for (const auto& l : firstRun) {
    const auto j = nlohmann::json::parse(l);
    // Reduces each line to its level and message, leaving out other fields, such as a time, that
    // may differ between runs.
    messages.push_back(j.at("level").get<std::string>() + " " + j.at("message").get<std::string>());
  }
  // The order is part of the check. For the dangling link the failing step is the link itself: its
  // target is missing, but the name is taken, so mkdir answers "file exists".
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "info Created server directory: " + dir_ + "gt/groups/",
                          "info Created server directory: " + dir_ + "logs/grouptasks/",
                          "error Failed to create server directory: mkdir " + dir_ + "dangling: file exists",
                          "info Created server directory: " + dir_ + "publicavatars/",
                          "info Created server directory: " + dir_ + "publicgrouptasks/",
                          "info Created server directory: " + dir_ + "publicsounds/",
                          "info Created server directory: " + dir_ + "publicequipmentdocumentation/",
                          "info Created global requirements.txt file",
                      }));
  // The second run finds everything but the blocked folder in place.
  ASSERT_EQ(lines.size(), firstRun.size() + 1);
  // The one additional line is the error for the dangling link, which comes back on each run.
  // Folders and the file that already exist are passed over without a message.
  EXPECT_NE(lines.back().find("Failed to create server directory"), std::string::npos);
  // The file lies in the GroupTasksGroups folder, which the call before it creates.
  EXPECT_EQ(read(dir_ + "gt/groups/requirements.txt"), std::string(config::GlobalRequirementsText()));
}

}  // namespace
