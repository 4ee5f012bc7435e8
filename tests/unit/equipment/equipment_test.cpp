/*
 * Checks notes parsing, data URL decoding, the per-key lock, and how creating and editing a
 * documentation keep its database row and its picture folder in step. The fixture installs a
 * wrapper as the global database and points the global config at a temporary folder, so the calls
 * under test pass through the wrapper. Seeding and checking go straight to the inner database,
 * which injected failures and stalls do not reach. Tests then compare the stored notes with the
 * file names on disk. Because the globals are shared, SetUp must replace them before a call and
 * TearDown must put them back.
 */
#include "modules/equipment/equipment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/equipment/keyedmutex.hpp"
#include "utils/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using equipment::Notes;

// ---- notes and data URLs ------------------------------------------------------------------------------

TEST(ParseNotes, AcceptsListsOfStringValuedObjects) {
  struct Case {
    const char* json;
    std::vector<Notes> want;
  };
  // A null element still counts as a note, and a null or absent field reads as an empty string.
  // The last case therefore gives two empty notes, not zero or one.
  const Case cases[] = {
      {R"([{"Image":"a.png","Description":"one"},{"Description":"two"}])", {{"a.png", "one"}, {"", "two"}}},
      {R"([])", {}},
      {R"(null)", {}},
      {R"([null, {"Image":null,"Other":"x","image":"ignored"}])", {{"", ""}, {"", ""}}},  // keys match exactly
  };
  for (const auto& c : cases) {
    auto notes = equipment::ParseNotes(c.json);
    // The assertion has to stop the test here, because reading the value of a result that holds an
    // error is undefined.
    ASSERT_TRUE(notes) << c.json << ": " << notes.error();
    EXPECT_EQ(*notes, c.want) << c.json;
  }
}

TEST(ParseNotes, RefusesOtherShapes) {
  // One wrongly typed field or element fails the whole text; numbers, booleans and objects are not
  // converted to strings. At the top level only an array or null is accepted.
  for (const char* json : {R"([{"Description":5}])", R"([{"Image":true}])", R"([{"Image":{}}])", R"(["text"])",
                           R"({"Image":"a"})", R"("notes")", R"(5)", "[{", ""}) {
    EXPECT_FALSE(equipment::ParseNotes(json)) << json;
  }
}

TEST(MarshalNotes, KeepsOrderAndWritesNullForNone) {
  // An empty list is written as null, not as []. ParseNotes turns both into an empty list, so the
  // round trip still holds.
  EXPECT_EQ(equipment::MarshalNotes({}), "null");
  EXPECT_EQ(equipment::MarshalNotes({{"x.png", "first"}, {"", "second \"q\""}}),
            R"([{"Image":"x.png","Description":"first"},{"Image":"","Description":"second \"q\""}])");
}

TEST(DecodeDataUrl, ExtensionFromTheExactPngHeaderOnly) {
  struct Case {
    const char* image;
    const char* extension;
    const char* bytes;
  };
  // The text before the first comma is compared as a whole and with regard to case, and whatever
  // differs from the PNG header becomes jpeg, even a GIF. With trailing pieces, the text splits at
  // its commas into the header, aGVsbG8= and two ignored parts, so the result is still hello.
  const Case cases[] = {
      {"data:image/png;base64,aGVsbG8=", "png", "hello"},
      {"data:image/gif;base64,aGVsbG8=", "jpeg", "hello"},
      {"data:image/PNG;base64,aGVsbG8=", "jpeg", "hello"},
      {"data:image/png;base64;x,aGVsbG8=", "jpeg", "hello"},
      {"anything,aGVsbG8=", "jpeg", "hello"},
      {"data:image/png;base64,aGVsbG8=,trailing,pieces", "png", "hello"},  // only the second piece counts
      {"data:image/png;base64,", "png", ""},
  };
  for (const auto& c : cases) {
    auto picture = equipment::DecodeDataUrl(c.image);
    ASSERT_TRUE(picture) << c.image << ": " << picture.error();
    EXPECT_EQ(picture->extension, c.extension) << c.image;
    EXPECT_EQ(picture->bytes, c.bytes) << c.image;
  }
  // The first two have no comma and so no data piece. The third has seven base64 characters where
  // padding must make eight, the fourth holds a character outside the alphabet, and the last shows
  // that a line break is refused rather than skipped.
  for (const char* bad : {"data:image/png;base64", "aGVsbG8=", "data:image/png;base64,aGVsbG8", "x,a$==",
                          "x,aGVs\nbG8="}) {
    EXPECT_FALSE(equipment::DecodeDataUrl(bad)) << bad;
  }
}

// ---- per-documentation lock ---------------------------------------------------------------------------

TEST(KeyedMutex, OneHolderPerKeyOthersRunFreely) {
  equipment::KeyedMutex locks;
  // Atomic because the second thread may write it while this thread reads it.
  std::atomic<bool> secondHasIt{false};
  // Declared outside the block on purpose: a future from std::async waits for its task when
  // destroyed. Inside the block it would be destroyed before the guard held, and would wait for a
  // task that needs that very guard.
  std::future<void> second;
  {
    auto held = locks.lock("doc-1");
    second = std::async(std::launch::async, [&] {
      auto g = locks.lock("doc-1");
      secondHasIt = true;
    });
    // Another key is never held up by doc-1.
    auto other = std::async(std::launch::async, [&] { auto g = locks.lock("doc-2"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Gives the second thread time to reach the lock. On a slow machine a late thread leaves the
    // flag false as well, so the delay cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondHasIt);
  }
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(secondHasIt);
  EXPECT_EQ(locks.size(), 0u);  // entries go with their last holder
}

TEST(KeyedMutex, CountsStayExactUnderContention) {
  equipment::KeyedMutex locks;
  int counter = 0;  // only touched under the lock of "k"
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = locks.lock("k");
        // Read and write are separate steps on a plain int, so two holders at once could lose an
        // increment. With exclusion intact, 8 threads times 2000 rounds give exactly 16000.
        counter = counter + 1;
      }
    });
  }
  // Joining first makes it valid to read counter without the lock, and means that no guard is left
  // when the size is checked.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 16000);
  EXPECT_EQ(locks.size(), 0u);
}

// ---- create and edit against a scratch database ------------------------------------------------------

// A database in front of the scratch one whose first UPDATE waits until released, so that a second
// edit runs while the first one is between writing its picture and storing its notes. Thread-safe.
class StallingDb final : public platform::db::Database {
 public:
  // Keeps only a reference, so the inner database must outlive this object.
  explicit StallingDb(platform::db::Database& inner) : inner_(inner) {}
  std::expected<platform::db::ExecResult, platform::db::Error> exec(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    // Only statements that begin with UPDATE in capitals are counted or held; everything else goes
    // straight through.
    if (sql.starts_with("UPDATE")) {
      std::unique_lock lock(mu_);
      // The count rises before the wait, so updates() includes the stalled statement. A second
      // UPDATE finds the count at 1 and passes without waiting.
      if (updates_++ == 0) {
        stalled_ = true;
        cv_.notify_all();
        // Waiting gives up mu_, which lets release(), updates() and waitStalled() take it
        // meanwhile. The condition also covers a release that came before the wait began.
        cv_.wait(lock, [&] { return released_; });
      }
    }
    // The lock ended with the block above, so the statement itself runs without mu_.
    return inner_.exec(sql, params);
  }
  std::expected<platform::db::ResultSet, platform::db::Error> query(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    return inner_.query(sql, params);
  }
  void logMissingRow(std::string_view sql) override { inner_.logMissingRow(sql); }
  void waitStalled() {
    std::unique_lock lock(mu_);
    // Returns at once if the stall has already happened, and blocks for as long as no UPDATE
    // arrives.
    cv_.wait(lock, [&] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    // The stalled statement and waitStalled() share one condition variable, so all waiters are
    // woken and each checks its own flag.
    cv_.notify_all();
  }
  int updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  platform::db::Database& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int updates_ = 0;  // guarded by mu_
  bool stalled_ = false, released_ = false;  // guarded by mu_
};

class EquipmentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    inner_ = scratch_.release();
    ASSERT_TRUE(database::Migrate<database::EquipmentDocumentation>(*inner_));
    useFailingDb();
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("opsdesk_equipment_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "equipmentdocumentation");
    saved_ = config::Cfg;
    config::Cfg.FolderPaths.PublicStatic = root_.string() + "/";
    config::Cfg.LogManagerServerUrl.clear();
  }
  void TearDown() override {
    // The installed database wraps inner_, so it is taken away before the fixture's members are
    // destroyed.
    database::SetDB(nullptr);
    // An empty root_ means SetUp ended early, before the config was saved; restoring then would
    // overwrite the real config with a default one.
    if (!root_.empty()) {
      config::Cfg = saved_;
      fs::remove_all(root_);
    }
  }
  void useFailingDb() {
    auto db = std::make_unique<fakes::FailingDatabase>(*inner_);
    // The plain pointer is taken before ownership moves away. It may be used only while this
    // database stays installed, so a test that installs another one must leave db_ alone.
    db_ = db.get();
    database::SetDB(std::move(db));
  }

  std::set<std::string> entries(const fs::path& folder) const {
    std::set<std::string> names;
    // Lists direct entries only, with folders and links among them, and throws if the folder does
    // not exist.
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  static structs::RawJson raw(std::string text) { return structs::RawJson{std::move(text), true}; }

  // Stores a documentation of stock item 42 with `notes`.
  void storeDoc(const std::string& id, const std::string& notes = "null") {
    database::EquipmentDocumentation doc;
    doc.Id = id;
    doc.StockItemId = "42";
    doc.Type = 1;
    doc.Title = "Pump";
    doc.Notes = notes;
    // A failed assertion leaves this helper only; the calling test goes on without the row.
    ASSERT_TRUE(database::Insert(*inner_, doc));
  }
  std::vector<database::EquipmentDocumentation> docs() {
    auto rows = database::Find<database::EquipmentDocumentation>(*inner_);
    EXPECT_TRUE(rows) << rows.error().message;
    // After a failed read the list is empty, which is why callers use at(0): it throws where plain
    // indexing would be undefined.
    return rows ? *rows : std::vector<database::EquipmentDocumentation>{};
  }

  fakes::ScratchDatabase scratch_;
  std::unique_ptr<platform::db::Database> inner_;
  fakes::FailingDatabase* db_ = nullptr;
  fs::path root_;
  config::Config saved_;
};

TEST_F(EquipmentFilesTest, CreateThatCannotBeStoredLeavesNoFolder) {
  testing_utils::LogCapture log;
  db_->failAlways("INSERT INTO `equipment_documentations`");
  structs::CreateEquipmentDocumentationRequest body{"42", 1, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk="}])")};
  EXPECT_FALSE(equipment::CreateEquipmentDocumentation("u1", body));
  EXPECT_TRUE(entries(root_ / "equipmentdocumentation").empty());
  EXPECT_TRUE(docs().empty());
  EXPECT_TRUE(log.contains("Failed to create equipment documentation, err: Lost connection")) << log.all();
}

TEST_F(EquipmentFilesTest, CreateStoresTheNotesAndWritesTheirPictures) {
  // Only the first note carries a picture, so two notes must lead to one file.
  structs::CreateEquipmentDocumentationRequest body{
      "42", 1, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk=","Description":"front"},{"Description":"text"}])")};
  ASSERT_TRUE(equipment::CreateEquipmentDocumentation("u1", body));
  const auto stored = docs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].StockItemId, "42");
  EXPECT_EQ(stored[0].Title, "Pump");
  EXPECT_EQ(stored[0].CreatedByUserId, "u1");
  auto notes = equipment::ParseNotes(stored[0].Notes);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  // The data URL is replaced by a file name before the notes are stored, so the row never holds
  // the picture data.
  EXPECT_TRUE((*notes)[0].Image.ends_with(".png")) << (*notes)[0].Image;
  EXPECT_EQ((*notes)[1].Image, "");
  EXPECT_EQ(entries(root_ / "equipmentdocumentation" / stored[0].Id), std::set<std::string>{(*notes)[0].Image});
}

TEST_F(EquipmentFilesTest, CreateWithABadSecondPictureWritesNothing) {
  testing_utils::LogCapture log;
  // The good picture comes first, so writing each picture as soon as it is decoded, without
  // undoing it, would leave a file behind when the second one fails.
  structs::CreateEquipmentDocumentationRequest body{
      "42", 1, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk="},{"Image":"no comma here"}])")};
  EXPECT_FALSE(equipment::CreateEquipmentDocumentation("u1", body));
  EXPECT_TRUE(entries(root_ / "equipmentdocumentation").empty());
  EXPECT_TRUE(docs().empty());
  EXPECT_TRUE(log.contains("Failed to decode base64 string, err: ")) << log.all();
}

TEST_F(EquipmentFilesTest, EditThatCannotBeStoredKeepsEveryOldPicture) {
  const std::string id = "0b7c1c52-3f0a-4c55-9a51-7d1f5b0a9e11";
  const fs::path folder = root_ / "equipmentdocumentation" / id;
  fs::create_directories(folder);
  touch(folder / "old.png");
  storeDoc(id, R"([{"Image":"old.png","Description":""}])");
  // Only updates are made to fail, so the edit can still find its row and get as far as storing
  // the notes.
  db_->failAlways("UPDATE `equipment_documentations`");

  testing_utils::LogCapture log;
  structs::EditEquipmentDocumentationRequest body{id, 2, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk="}])")};
  EXPECT_FALSE(equipment::EditEquipmentDocumentation("u1", body));
  // The old picture is still named by the stored notes, so it must survive; the new one is gone again.
  EXPECT_EQ(entries(folder), std::set<std::string>{"old.png"});
  EXPECT_EQ(docs().at(0).Notes, R"([{"Image":"old.png","Description":""}])");
  EXPECT_TRUE(log.contains("Failed to update equipment documentation")) << log.all();
}

TEST_F(EquipmentFilesTest, EditCleansFilesButNotFolders) {
  const std::string id = "5d7f3a2e-8b1c-4e0f-a6d2-3c9b8e7f6a50";
  const fs::path folder = root_ / "equipmentdocumentation" / id;
  fs::create_directories(folder / "sub");
  // The new notes name only the first of these. The other two must go, whatever their extension.
  for (const char* name : {"keep.png", "drop.jpeg", "stray.txt"}) touch(folder / name);
  touch(root_ / "outside.txt");
  fs::create_symlink(root_ / "outside.txt", folder / "link");
  storeDoc(id);
  const auto before = docs().at(0);

  // The three notes cover the three kinds of image: an existing name is kept, a data URL becomes a
  // new file, and an empty one stays empty. The GIF header yields a .jpeg name.
  structs::EditEquipmentDocumentationRequest body{
      id, 2, "Pump 2", raw(R"([{"Image":"keep.png"},{"Image":"data:image/gif;base64,aGk="},{"Image":""}])")};
  ASSERT_TRUE(equipment::EditEquipmentDocumentation("u1", body));

  std::set<std::string> left = entries(folder);
  // erase returns how many names it removed, so each check also takes its name off the list. What
  // remains must be the new picture alone, with drop.jpeg, stray.txt and the link gone.
  EXPECT_TRUE(left.erase("keep.png"));
  EXPECT_TRUE(left.erase("sub"));
  ASSERT_EQ(left.size(), 1u);  // the new picture
  EXPECT_TRUE(left.begin()->ends_with(".jpeg")) << *left.begin();
  EXPECT_TRUE(fs::exists(root_ / "outside.txt"));  // a link is removed, never its target

  const auto after = docs().at(0);
  EXPECT_EQ(after.Type, 2);
  EXPECT_EQ(after.Title, "Pump 2");
  // Comparing with the name found on disk also rules out that drop.jpeg survived in place of the
  // new picture.
  EXPECT_EQ(after.Notes, R"([{"Image":"keep.png","Description":""},{"Image":")" + *left.begin() +
                             R"(","Description":""},{"Image":"","Description":""}])");
  // Equality is allowed because storing and editing may fall within the same clock step.
  EXPECT_GE(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
}

TEST_F(EquipmentFilesTest, EditsOfOneDocumentationRunOneAtATime) {
  const std::string id = "9a1e4c3b-2d5f-4a6e-8b7c-1f0e2d3c4b5a";
  const fs::path folder = root_ / "equipmentdocumentation" / id;
  fs::create_directories(folder);
  storeDoc(id);
  auto db = std::make_unique<StallingDb>(*inner_);
  StallingDb* stalling = db.get();
  database::SetDB(std::move(db));

  // Each edit names only its own new picture, so whichever runs later has to remove the file of
  // the earlier one.
  const auto edit = [&](const char* data) {
    structs::EditEquipmentDocumentationRequest body{
        id, 2, "Pump", raw(std::string(R"([{"Image":"data:image/png;base64,)") + data + R"("}])")};
    return equipment::EditEquipmentDocumentation("u1", body).has_value();
  };
  auto first = std::async(std::launch::async, edit, "Zmlyc3Q=");
  stalling->waitStalled();  // the first edit has written its picture and is storing its notes
  auto second = std::async(std::launch::async, edit, "c2Vjb25k");
  // The second edit must wait: run freely, its cleaning step would remove the first edit's new picture
  // while the first edit is about to store notes that name it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The single file is the first edit's picture; the second edit has not written its own yet.
  EXPECT_EQ(entries(folder).size(), 1u);
  stalling->release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  // The notes stored last name exactly the files that are left.
  EXPECT_EQ(stalling->updates(), 2);
  auto last = equipment::ParseNotes(docs().at(0).Notes);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(entries(folder), std::set<std::string>{last->front().Image});
}

TEST_F(EquipmentFilesTest, EditOfAnUnknownDocumentationTouchesNothing) {
  const fs::path folder = root_ / "equipmentdocumentation" / "x";
  // The folder exists although no row does. With an empty notes list the cleaning step would
  // delete a.png, so the edit has to fail before it gets there.
  fs::create_directories(folder);
  touch(folder / "a.png");
  structs::EditEquipmentDocumentationRequest body{"x", 2, "Pump", raw("[]")};  // no such row
  EXPECT_FALSE(equipment::EditEquipmentDocumentation("u1", body));
  EXPECT_EQ(entries(folder), std::set<std::string>{"a.png"});
}

}  // namespace
