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

#include "database/fake_database.hpp"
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
  const Case cases[] = {
      {R"([{"Image":"a.png","Description":"one"},{"Description":"two"}])", {{"a.png", "one"}, {"", "two"}}},
      {R"([])", {}},
      {R"(null)", {}},
      {R"([null, {"Image":null,"Other":"x","image":"ignored"}])", {{"", ""}, {"", ""}}},  // keys match exactly
  };
  for (const auto& c : cases) {
    auto notes = equipment::ParseNotes(c.json);
    ASSERT_TRUE(notes) << c.json << ": " << notes.error();
    EXPECT_EQ(*notes, c.want) << c.json;
  }
}

TEST(ParseNotes, RefusesOtherShapes) {
  for (const char* json : {R"([{"Description":5}])", R"([{"Image":true}])", R"([{"Image":{}}])", R"(["text"])",
                           R"({"Image":"a"})", R"("notes")", R"(5)", "[{", ""}) {
    EXPECT_FALSE(equipment::ParseNotes(json)) << json;
  }
}

TEST(MarshalNotes, KeepsOrderAndWritesNullForNone) {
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
  for (const char* bad : {"data:image/png;base64", "aGVsbG8=", "data:image/png;base64,aGVsbG8", "x,a$==",
                          "x,aGVs\nbG8="}) {
    EXPECT_FALSE(equipment::DecodeDataUrl(bad)) << bad;
  }
}

// ---- per-documentation lock ---------------------------------------------------------------------------

TEST(KeyedMutex, OneHolderPerKeyOthersRunFreely) {
  equipment::KeyedMutex locks;
  std::atomic<bool> secondHasIt{false};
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
        counter = counter + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 16000);
  EXPECT_EQ(locks.size(), 0u);
}

// ---- create and edit against a fake database -----------------------------------------------------------

// A database whose statements of one kind fail on request.
class FailingDb : public testing_db::FakeDatabase {
 public:
  bool failExec = false;
  std::expected<platform::db::ExecResult, platform::db::Error> exec(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    if (failExec) {
      statements.push_back({std::string(sql), {params.begin(), params.end()}});
      return std::unexpected(platform::db::Error{2013, "Lost connection to server during query"});
    }
    return FakeDatabase::exec(sql, params);
  }
};

class EquipmentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("opsdesk_equipment_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "equipmentdocumentation");
    saved_ = config::Cfg;
    config::Cfg.FolderPaths.PublicStatic = root_.string() + "/";
    config::Cfg.LogManagerServerUrl.clear();
    auto db = std::make_unique<FailingDb>();
    db_ = db.get();
    database::SetDB(std::move(db));
  }
  void TearDown() override {
    database::SetDB(nullptr);
    config::Cfg = saved_;
    fs::remove_all(root_);
  }

  std::set<std::string> entries(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  static structs::RawJson raw(std::string text) { return structs::RawJson{std::move(text), true}; }

  fs::path root_;
  config::Config saved_;
  FailingDb* db_ = nullptr;
};

TEST_F(EquipmentFilesTest, CreateThatCannotBeStoredLeavesNoFolder) {
  testing_utils::LogCapture log;
  db_->failExec = true;
  structs::CreateEquipmentDocumentationRequest body{"42", 1, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk="}])")};
  EXPECT_FALSE(equipment::CreateEquipmentDocumentation("u1", body));
  EXPECT_TRUE(entries(root_ / "equipmentdocumentation").empty());
  EXPECT_TRUE(log.contains("Failed to create equipment documentation, err: Lost connection")) << log.all();
}

TEST_F(EquipmentFilesTest, CreateWithABadSecondPictureWritesNothing) {
  testing_utils::LogCapture log;
  structs::CreateEquipmentDocumentationRequest body{
      "42", 1, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk="},{"Image":"no comma here"}])")};
  EXPECT_FALSE(equipment::CreateEquipmentDocumentation("u1", body));
  EXPECT_TRUE(entries(root_ / "equipmentdocumentation").empty());
  EXPECT_TRUE(db_->statements.empty());
  EXPECT_TRUE(log.contains("Failed to decode base64 string, err: ")) << log.all();
}

TEST_F(EquipmentFilesTest, EditThatCannotBeStoredKeepsEveryOldPicture) {
  const std::string id = "0b7c1c52-3f0a-4c55-9a51-7d1f5b0a9e11";
  const fs::path folder = root_ / "equipmentdocumentation" / id;
  fs::create_directories(folder);
  touch(folder / "old.png");
  db_->addRows({{id}});  // the lookup finds the documentation
  db_->failExec = true;  // the update fails

  testing_utils::LogCapture log;
  structs::EditEquipmentDocumentationRequest body{id, 2, "Pump", raw(R"([{"Image":"data:image/png;base64,aGk="}])")};
  EXPECT_FALSE(equipment::EditEquipmentDocumentation("u1", body));
  // The old picture is still named by the stored notes, so it must survive; the new one is gone again.
  EXPECT_EQ(entries(folder), std::set<std::string>{"old.png"});
  EXPECT_TRUE(log.contains("Failed to update equipment documentation")) << log.all();
}

TEST_F(EquipmentFilesTest, EditCleansFilesButNotFolders) {
  const std::string id = "5d7f3a2e-8b1c-4e0f-a6d2-3c9b8e7f6a50";
  const fs::path folder = root_ / "equipmentdocumentation" / id;
  fs::create_directories(folder / "sub");
  for (const char* name : {"keep.png", "drop.jpeg", "stray.txt"}) touch(folder / name);
  touch(root_ / "outside.txt");
  fs::create_symlink(root_ / "outside.txt", folder / "link");
  db_->addRows({{id}});

  structs::EditEquipmentDocumentationRequest body{
      id, 2, "Pump", raw(R"([{"Image":"keep.png"},{"Image":"data:image/gif;base64,aGk="},{"Image":""}])")};
  ASSERT_TRUE(equipment::EditEquipmentDocumentation("u1", body));

  std::set<std::string> left = entries(folder);
  EXPECT_TRUE(left.erase("keep.png"));
  EXPECT_TRUE(left.erase("sub"));
  ASSERT_EQ(left.size(), 1u);  // the new picture
  EXPECT_TRUE(left.begin()->ends_with(".jpeg")) << *left.begin();
  EXPECT_TRUE(fs::exists(root_ / "outside.txt"));  // a link is removed, never its target

  const auto& update = db_->statements.back();
  EXPECT_NE(update.sql.find("UPDATE `equipment_documentations` SET `type` = ?, `title` = ?, `notes` = ?"),
            std::string::npos)
      << update.sql;
  EXPECT_NE(update.sql.find("`updated_at` = ?"), std::string::npos) << update.sql;
  const std::string notes = std::get<std::string>(update.params[2]);
  EXPECT_EQ(notes, R"([{"Image":"keep.png","Description":""},{"Image":")" + *left.begin() +
                       R"(","Description":""},{"Image":"","Description":""}])");
}

// A database whose first update waits until released, so that a second edit runs while the first one
// is between writing its picture and storing its notes. Thread-safe.
class StallingDb : public testing_db::FakeDatabase {
 public:
  std::expected<platform::db::ExecResult, platform::db::Error> exec(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    std::unique_lock lock(mu_);
    if (execs_++ == 0) {
      stalled_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    updates.push_back(std::get<std::string>(params[2]));  // the notes text
    return FakeDatabase::exec(sql, params);
  }
  std::expected<platform::db::ResultSet, platform::db::Error> query(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    std::lock_guard lock(mu_);
    return FakeDatabase::query(sql, params);
  }
  void waitStalled() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> updates;  // guarded by mu_

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int execs_ = 0;
  bool stalled_ = false, released_ = false;
};

TEST_F(EquipmentFilesTest, EditsOfOneDocumentationRunOneAtATime) {
  const std::string id = "9a1e4c3b-2d5f-4a6e-8b7c-1f0e2d3c4b5a";
  const fs::path folder = root_ / "equipmentdocumentation" / id;
  fs::create_directories(folder);
  auto db = std::make_unique<StallingDb>();
  StallingDb* stalling = db.get();
  stalling->addRows({{id}});
  stalling->addRows({{id}});
  database::SetDB(std::move(db));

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
  EXPECT_EQ(entries(folder).size(), 1u);
  stalling->release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  // The notes stored last name exactly the files that are left.
  ASSERT_EQ(stalling->updates.size(), 2u);
  auto last = equipment::ParseNotes(stalling->updates.back());
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(entries(folder), std::set<std::string>{last->front().Image});
}

TEST_F(EquipmentFilesTest, EditOfAnUnknownDocumentationTouchesNothing) {
  const fs::path folder = root_ / "equipmentdocumentation" / "x";
  fs::create_directories(folder);
  touch(folder / "a.png");
  structs::EditEquipmentDocumentationRequest body{"x", 2, "Pump", raw("[]")};  // no row queued: not found
  EXPECT_FALSE(equipment::EditEquipmentDocumentation("u1", body));
  EXPECT_EQ(entries(folder), std::set<std::string>{"a.png"});
}

}  // namespace
