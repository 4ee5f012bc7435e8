/*
 * Checks folder loading against real temporary folders, and the parsing and JSON form of group
 * records on literal text. The fixture tests build a tree with group() and write(), load or walk
 * it, and compare the one-line form from layout() and the captured error lines with what they
 * expect. The console writer fills errors_ and errors() reads it, both under mu_; the writer
 * points at the fixture, so it has to be taken out before the fixture ends. The ParseGroup and
 * GroupJson tests need neither the fixture nor the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "modules/cache/categorygroup.hpp"
#include "modules/grouptasks/grouptasks.hpp"
#include "modules/logger/logger.hpp"
#include "modules/structs/groups.hpp"

namespace grouptasks {
namespace {

namespace fs = std::filesystem;

// A temporary groups folder (with the trailing "/" the settings carry), a category cache of the test's
// own and the console error lines captured.
class LoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
    // root_ can be set only after the call.
    char pattern[] = "/tmp/f_loading_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    groups_ = root_ + "/groups/";
    fs::create_directories(groups_);
    logger::SetConsoleWriter([this](std::string_view line) {
      // Parsing runs with exceptions off: a line that is not JSON comes back as discarded and is
      // passed over instead of throwing inside the logger.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      std::lock_guard lock(mu_);
      if (!j.is_discarded() && j.value("level", "") == "error") errors_.push_back(j.value("message", ""));
    });
  }
  void TearDown() override {
    // The writer captures this, so it is removed before the fixture and its mutex are destroyed.
    logger::SetConsoleWriter({});
    fs::remove_all(root_);
  }
  // Creates the missing parent folders of the path, so one call can build a nested tree. The
  // stream is a temporary: it is closed, and its content flushed, at the end of the statement,
  // before a test starts loading.
  void write(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(groups_ + relative).parent_path());
    std::ofstream(groups_ + relative) << content;
  }
  // The folder name also becomes the "name" value. Both arguments go into the JSON unescaped, so
  // they must not contain quotes or backslashes.
  void group(const std::string& folder, const std::string& category) {
    write(folder + "/index.json", R"({"category":")" + category + R"(","name":")" + folder + R"("})");
  }
  // "category:id,id|category:id" in cache order.
  std::string layout() const {
    // An empty cache gives "", while a group with an empty category shows as ":id", so the two
    // cases stay distinguishable.
    std::string out;
    for (const auto& entry : categories_.GetCategoryGroups()) {
      if (!out.empty()) out += "|";
      out += entry.Category + ":";
      for (std::size_t i = 0; i < entry.Groups.size(); ++i) out += (i ? "," : "") + entry.Groups[i].Id;
    }
    return out;
  }
  // Returns a copy made under the lock, so the caller can look at it while further lines are being
  // logged.
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  cache::CategoryGroups categories_;
  std::string root_;
  std::string groups_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(LoadingTest, FoldersAreReadInNameOrderAndOnlyFoldersWithIndexJsonAreGroups) {
  write("requirements.txt", "# global\n");
  write("zz.json", R"({"category":"Files"})");  // a file directly in the groups folder
  group("b_second", "Production");
  group("a_first", "Production");
  group("c_lab", "Lab");
  // Neither a differently cased file name nor an index.json one level deeper makes d_no_index a
  // group; it must be missing from the layout.
  write("d_no_index/Index.JSON", R"({"category":"WrongCase"})");
  write("d_no_index/sub/index.json", R"({"category":"Nested"})");
  write("d_no_index/script.py", "print(1)\n");
  // Text that does not parse still yields a group, with only its id filled in. Its category is
  // empty, which puts ":e_invalid" at the end of the layout.
  write("e_invalid/index.json", "{ this is not json");
  // The id comes from the folder name, so the "id" key in the file must have no effect.
  write("B_upper/index.json", R"({"category":"Lab","id":"ignored-id"})");
  // If the link were followed, f_link would show up as a third group in Production.
  fs::create_directory_symlink(groups_ + "a_first", groups_ + "f_link");

  ASSERT_TRUE(LoadCategoryGroups(categories_, groups_).has_value());

  // Byte order puts "B_upper" before the lower-case names.
  EXPECT_EQ(layout(), "Lab:B_upper,c_lab|Production:a_first,b_second|:e_invalid");
  const auto invalid = categories_.GetCategoryGroupByCategory("").Groups.at(0);
  EXPECT_EQ(invalid.Name, "");
  EXPECT_TRUE(invalid.Tasks.empty());
  EXPECT_EQ(categories_.GetCategoryGroupByCategory("Production").Groups.at(0).Name, "a_first");
  // Skipped entries and invalid JSON are not errors: neither may leave an error line.
  EXPECT_TRUE(errors().empty());
}

// The load still returns a value when one index.json cannot be read; the failure shows only in the
// log. Group a was added before the failure at b and stays, while c comes later in name order and
// is never reached.
TEST_F(LoadingTest, UnreadableIndexJsonStopsTheLoadingAndKeepsWhatWasLoaded) {
  group("a", "One");
  fs::create_directories(groups_ + "b/index.json");  // a folder where the file should be
  group("c", "Two");

  ASSERT_TRUE(LoadCategoryGroups(categories_, groups_).has_value());

  EXPECT_EQ(layout(), "One:a");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "Failed to read file content, error: read " + groups_ + "b/index.json: is a directory");
}

// Opening a pipe for reading normally waits for a writer, and there is none here, so a plain open
// would hang the test. The pipe sits in the first folder, which is why b is not loaded either and
// the layout is empty.
TEST_F(LoadingTest, IndexJsonThatIsAPipeIsRefusedWithoutBlocking) {
  fs::create_directories(groups_ + "a");
  ASSERT_EQ(::mkfifo((groups_ + "a/index.json").c_str(), 0644), 0);
  group("b", "Two");

  ASSERT_TRUE(LoadCategoryGroups(categories_, groups_).has_value());

  EXPECT_EQ(layout(), "");
  ASSERT_EQ(errors().size(), 1u);
  // Finding the text at position 0 makes this a prefix check; the reason after the path is left
  // open.
  EXPECT_EQ(errors()[0].rfind("Failed to read file content, error: read " + groups_ + "a/index.json: ", 0), 0u);
}

TEST_F(LoadingTest, GroupFolderThatCannotBeListedStopsTheWalk) {
  group("a", "One");
  group("c", "Two");
  // The listing names a folder that is gone by the time it is read.
  const std::vector<FolderEntry> listing = {{"a", true}, {"b", true}, {"c", true}};
  std::vector<std::string> seen;
  // The hand-made listing reproduces a folder vanishing between listing and reading without any
  // timing. The callback has already received a when b fails; c exists on disk but is not visited,
  // and the result is false.
  const bool complete = WalkGroupFolders(groups_, listing, [&](structs::Group g) { seen.push_back(g.Id); });

  EXPECT_FALSE(complete);
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0],
            "Failed to read groups directory files, error: open " + groups_ + "b: no such file or directory");
}

TEST_F(LoadingTest, MissingGroupsFolderIsAnErrorAndChangesNothing) {
  // An entry added beforehand shows that a failed listing leaves the cache as it was.
  categories_.AddCategoryGroup("Kept", "k", "k", {}, {});
  auto loaded = LoadCategoryGroups(categories_, root_ + "/missing/");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "open " + root_ + "/missing/: no such file or directory");
  EXPECT_TRUE(loaded.error().notFound());
  EXPECT_EQ(layout(), "Kept:k");
}

// Upper-case letters have lower byte values than lower-case ones, so the order is "C", "a.txt",
// "b". "C" links to a folder and still counts as no folder.
TEST_F(LoadingTest, ListFolderSortsByBytesAndTellsFoldersFromLinksAndFiles) {
  write("b/index.json", "{}");
  write("a.txt", "");
  fs::create_directory_symlink(groups_ + "b", groups_ + "C");
  auto listing = ListFolder(groups_);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 3u);
  EXPECT_EQ((*listing)[0].name, "C");
  EXPECT_FALSE((*listing)[0].isFolder);
  EXPECT_EQ((*listing)[1].name, "a.txt");
  EXPECT_FALSE((*listing)[1].isFolder);
  EXPECT_EQ((*listing)[2].name, "b");
  EXPECT_TRUE((*listing)[2].isFolder);
}

// ---- index.json parsing and the JSON form of group records -------------------------------------

TEST(ParseGroup, ReadsKeysWithoutRegardToCaseAndKeepsWhatTheWrongTypesCannotFill) {
  // A value of the wrong type leaves its field at the default, so "yes" gives false for
  // repeatPossible. List elements that are not objects are kept as empty records, so the positions
  // of the others do not shift: three tasks and two parameters come out.
  const auto g = structs::ParseGroup(R"({
    "CATEGORY": "Lab", "Name": 7, "unknown": {"x": 1},
    "globalinputs": [{"parameterName": "who", "type": "text", "displayName": "Who", "options": {"a": [1, 2.5]}}],
    "Tasks": [
      {"name": "one", "onFinish": "pause", "undoPossible": true, "repeatPossible": "yes", "scriptPath": "one.py",
       "parameters": [{"parameterName": "p", "global": true, "options": null}, "not an object"]},
      {"NAME": "two", "parameters": []},
      null
    ]})");
  EXPECT_EQ(g.Category, "Lab");
  EXPECT_EQ(g.Name, "");  // a number cannot fill a string
  ASSERT_EQ(g.GlobalInputs.size(), 1u);
  EXPECT_EQ(g.GlobalInputs[0].Options.dump(), R"({"a":[1,2.5]})");
  ASSERT_EQ(g.Tasks.size(), 3u);
  EXPECT_EQ(g.Tasks[0].OnFinish, "pause");
  EXPECT_TRUE(g.Tasks[0].UndoPossible);
  EXPECT_FALSE(g.Tasks[0].RepeatPossible);
  ASSERT_EQ(g.Tasks[0].Parameters.size(), 2u);
  EXPECT_TRUE(g.Tasks[0].Parameters[0].Global);
  EXPECT_EQ(g.Tasks[0].Parameters[1].ParameterName, "");
  EXPECT_EQ(g.Tasks[1].Name, "two");
  EXPECT_TRUE(g.Tasks[1].Parameters.empty());
  EXPECT_EQ(g.Tasks[2].Name, "");

  // A list given as [] is written back as [], whereas one that was never given is written as null,
  // as the next check shows for the task that was null.
  EXPECT_EQ(structs::ToJson(g.Tasks[1]).dump(),
            R"({"name":"two","onFinish":"","undoPossible":false,"repeatPossible":false,"scriptPath":"",)"
            R"("parameters":[]})");
  EXPECT_EQ(structs::ToJson(g.Tasks[2]).dump(),
            R"({"name":"","onFinish":"","undoPossible":false,"repeatPossible":false,"scriptPath":"",)"
            R"("parameters":null})");
  EXPECT_EQ(structs::ToJson(g.Tasks[0].Parameters[0]).dump(),
            R"({"parameterName":"p","type":"","displayName":"","global":true,"options":null})");
}

// A trailing comma or extra text after a complete object rejects the whole input; the category
// that precedes it is not salvaged.
TEST(ParseGroup, TextThatIsNotAnObjectGivesAnEmptyGroup) {
  const char* inputs[] = {"", "{", "[]", "\"Lab\"", "null", "{\"category\":\"Lab\",}", "{\"category\":\"Lab\"} x"};
  for (const char* text : inputs) {
    const auto g = structs::ParseGroup(text);
    EXPECT_EQ(structs::ToJson(g).dump(), R"({"category":"","id":"","name":"","globalInputs":null,"tasks":null})")
        << text;
  }
}

TEST(ParseGroup, InvalidUtf8BecomesReplacementCharactersAndDeepNestingIsRefused) {
  // The single byte FF becomes the three bytes EF BF BD, while the valid two-byte character in the
  // name passes unchanged.
  const auto g = structs::ParseGroup("{\"category\":\"Lab\xFF\",\"name\":\"caf\xC3\xA9\"}");
  EXPECT_EQ(g.Category, "Lab\xEF\xBF\xBD");
  EXPECT_EQ(g.Name, "caf\xC3\xA9");

  // The brackets are balanced, so only the depth of 5000 can be the reason for refusal. The
  // category comes first in the text and is still empty, so the whole document is refused, not
  // just the options.
  const std::string deep = R"({"category":"Deep","tasks":[{"parameters":[{"options":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}]}]}";
  EXPECT_EQ(structs::ParseGroup(deep).Category, "");
}

TEST(GroupJson, KeysInFieldOrderAndListsThatWereGivenStayLists) {
  const auto g = structs::ParseGroup(R"({"category":"Lab","id":"x","name":"N","globalInputs":[],"tasks":null})");
  EXPECT_EQ(structs::ToJson(g).dump(), R"({"category":"Lab","id":"x","name":"N","globalInputs":[],"tasks":null})");
  structs::Json j = structs::Json::object();
  // The difference between [] and null must also survive when groups are converted as part of a
  // list inside a larger message.
  j["CategoryGroups"] = structs::List<structs::Group>{g};
  EXPECT_EQ(j.dump(), R"({"CategoryGroups":[{"category":"Lab","id":"x","name":"N","globalInputs":[],"tasks":null}]})");
}

}  // namespace
}  // namespace grouptasks
