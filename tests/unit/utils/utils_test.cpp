#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "database/fake_database.hpp"
#include "base/base64.hpp"
#include "modules/utils/utils.hpp"
#include "utils/log_capture.hpp"

namespace {

using testing_utils::LogCapture;

TEST(GenerateSessionTest, ShapeAndAlphabetOverManySamples) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::map<char, int> seen;
  std::set<std::string> tokens;
  constexpr int kSamples = 2000;
  for (int n = 0; n < kSamples; ++n) {
    auto token = utils::GenerateSession();
    ASSERT_TRUE(token) << token.error();
    ASSERT_EQ(token->size(), 36u);
    for (std::size_t i = 0; i < token->size(); ++i) {
      const char c = (*token)[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(c, '-') << *token;
      } else {
        ASSERT_NE(alphabet.find(c), std::string::npos) << *token;
        ++seen[c];
      }
    }
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kSamples));
  // 64000 draws: about 1032 per character. A skewed mapping (for example plain "byte % 62") shows as
  // some characters far from that; a fair one stays well inside these bounds.
  ASSERT_EQ(seen.size(), alphabet.size());
  for (const auto& [c, count] : seen) {
    EXPECT_GT(count, 850) << c;
    EXPECT_LT(count, 1220) << c;
  }
}

TEST(PasswordLengthTest, SixToSixtyFourBytes) {
  for (const auto& [length, ok] : std::vector<std::pair<std::size_t, bool>>{
           {0, false}, {5, false}, {6, true}, {64, true}, {65, false}}) {
    LogCapture log;
    EXPECT_EQ(utils::IsPasswordLengthValid(std::string(length, 'p')), ok) << length;
    EXPECT_EQ(log.contains("Password length not valid"), !ok) << length;
  }
  // Bytes, not characters: 32 two-byte letters are 64 bytes, 33 are 66.
  std::string umlauts;
  for (int i = 0; i < 32; ++i) umlauts += "\xC3\xBC";
  EXPECT_TRUE(utils::IsPasswordLengthValid(umlauts));
  LogCapture log;
  EXPECT_FALSE(utils::IsPasswordLengthValid(umlauts + "\xC3\xBC"));
}

TEST(Base64Test, StrictStandardDecoding) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"c2VjcmV0MTIz", "secret123"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zg", std::nullopt},          // padding missing
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},        // too much padding
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},    // padding before the end
      {"Z=g=", std::nullopt},
      {"Zm9v\n", std::nullopt},      // line breaks are not part of the alphabet
      {"Zm9\nv", std::nullopt},
      {"Zm-_", std::nullopt},        // URL alphabet
      {"Zm9v ", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(base::Base64Decode(text), decoded) << text;

  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(base::Base64Decode(base::Base64Encode(bytes)), bytes);
  }
}

TEST(BcryptTest, HashHasCostTenAndRoundTrips) {
  auto hash = utils::HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(utils::ComparePassword(*hash, "correct horse"));
  EXPECT_FALSE(utils::ComparePassword(*hash, "correct horsf"));
  EXPECT_FALSE(utils::ComparePassword(*hash, ""));

  auto again = utils::HashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);  // a fresh salt every time

  std::string tampered = *hash;
  tampered.back() = tampered.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(utils::ComparePassword(tampered, "correct horse"));
}

TEST(BcryptTest, AcceptsOtherPrefixesAndRefusesMalformedInput) {
  // Published bcrypt test vectors.
  EXPECT_TRUE(utils::ComparePassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(utils::ComparePassword("$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(utils::ComparePassword("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(utils::ComparePassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*"));

  for (std::string bad : {"", "plain", "$1$abc$defghijklmnop", "$2b$10$short",
                          "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"})
    EXPECT_FALSE(utils::ComparePassword(bad, "U*U")) << bad;

  // A NUL byte would make crypt see only the text before it.
  EXPECT_FALSE(utils::HashPassword(std::string("abc\0def", 7)));
  auto hash = utils::HashPassword("abc");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(utils::ComparePassword(*hash, std::string("abc\0def", 7)));
}

TEST(BcryptTest, ConcurrentComparisonsRespectTheLimit) {
  EXPECT_GE(utils::BcryptConcurrencyLimit(), 1u);
  auto hash = utils::HashPassword("pw-limit");
  ASSERT_TRUE(hash);
  const auto compareAtOnce = [&](int threads) {
    std::vector<std::thread> workers;
    std::atomic<int> matches{0};
    for (int i = 0; i < threads; ++i)
      workers.emplace_back([&] {
        if (utils::ComparePassword(*hash, "pw-limit")) ++matches;
      });
    for (auto& w : workers) w.join();
    return matches.load();
  };
  utils::testing_hooks::SetBcryptConcurrencyLimit(1);
  EXPECT_EQ(compareAtOnce(2), 2);
  EXPECT_EQ(utils::testing_hooks::BcryptPeakConcurrency(), 1u);  // the second waited for the first
  utils::testing_hooks::SetBcryptConcurrencyLimit(2);
  EXPECT_EQ(compareAtOnce(4), 4);
  EXPECT_LE(utils::testing_hooks::BcryptPeakConcurrency(), 2u);
  utils::testing_hooks::SetBcryptConcurrencyLimit(0);
}

TEST(NewUuidTest, LowerCaseVersionFour) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = utils::NewUuid();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-');
      } else {
        ASSERT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(MarshalJsonTest, CompactAndReplacesInvalidUtf8) {
  nlohmann::ordered_json j;
  j["b"] = "\xFF";
  j["a"] = {1, nullptr};
  EXPECT_EQ(utils::MarshalJson(j), "{\"b\":\"\xEF\xBF\xBD\",\"a\":[1,null]}");
  EXPECT_EQ(utils::MarshalJson(nlohmann::json()), "null");
}

TEST(SessionExpiryTest, SevenDaysFromNow) {
  const auto before = structs::Now();
  const auto expires = utils::GetSessionExpiresAtTime();
  EXPECT_GE(expires - before, std::chrono::seconds(604800));
  EXPECT_LT(expires - before, std::chrono::seconds(604800 + 5));
}

// ---- paging --------------------------------------------------------------------------------------------

class PagingFakeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = std::make_unique<testing_db::FakeDatabase>();
    db_ = db.get();
    database::SetDB(std::move(db));
  }
  void TearDown() override { database::SetDB(nullptr); }
  testing_db::FakeDatabase* db_ = nullptr;
};

TEST_F(PagingFakeDbTest, TotalPagesRoundUp) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0", 0}, {"1", 1}, {"9", 1}, {"10", 1}, {"11", 2}, {"20", 2}, {"21", 3}};
  for (const auto& [count, pages] : cases) {
    db_->addRows({{count}});
    EXPECT_EQ(utils::GetTotalPages<database::Notification>(10, "user_id = ?", "u1"), pages) << count;
  }
  const auto& last = db_->statements.back();
  EXPECT_NE(last.sql.find("`notifications` WHERE user_id = ?"), std::string::npos) << last.sql;
  ASSERT_EQ(last.params.size(), 1u);
  EXPECT_EQ(std::get<std::string>(last.params[0]), "u1");

  db_->failNext = platform::db::Error{2006, "gone"};
  EXPECT_EQ(utils::GetTotalPages<database::Notification>(10, "user_id = ?", "u1"), 0);
  EXPECT_EQ(utils::GetTotalPages<database::Notification>(0, "user_id = ?", "u1"), 0);
}

TEST_F(PagingFakeDbTest, PageQuerySkipsFullPagesBeforeThePage) {
  struct Case {
    std::int64_t page;
    std::optional<std::int64_t> offset;
  };
  for (const auto& c : std::vector<Case>{{3, 20}, {2, 10}, {1, std::nullopt}, {0, std::nullopt},
                                         {-1, std::nullopt}, {INT64_MIN, std::nullopt}}) {
    (void)utils::DbPageQuery<database::Notification>(c.page, 10, "created_at DESC", "user_id = ?", "u1");
    const auto& st = db_->statements.back();
    EXPECT_NE(st.sql.find("WHERE user_id = ? ORDER BY created_at DESC LIMIT ?"), std::string::npos) << st.sql;
    ASSERT_EQ(st.params.size(), c.offset ? 3u : 2u) << c.page;
    EXPECT_EQ(std::get<std::int64_t>(st.params[1]), 10);
    if (c.offset) {
      EXPECT_EQ(std::get<std::int64_t>(st.params[2]), *c.offset) << c.page;
    }
  }
  EXPECT_EQ(utils::PageOffset(INT64_MAX, 10), INT64_MAX);  // saturates instead of overflowing

  db_->failNext = platform::db::Error{1146, "no table"};
  EXPECT_TRUE(utils::DbPageQuery<database::Notification>(1, 10, "created_at DESC", "user_id = ?", "u1").empty());
}

// Runs against a real MariaDB when OPSDESK_TEST_DB_HOST, _PORT, _USER and _PASSWORD are set; the scratch
// database's name starts with OPSDESK_TEST_DB_PREFIX (default "opsdesk_unit_").
class PagingLiveDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("OPSDESK_TEST_DB_HOST");
    const char* port = std::getenv("OPSDESK_TEST_DB_PORT");
    const char* user = std::getenv("OPSDESK_TEST_DB_USER");
    const char* password = std::getenv("OPSDESK_TEST_DB_PASSWORD");
    if (!host || !port || !user || !password) GTEST_SKIP() << "OPSDESK_TEST_DB_* not set";
    const char* prefix = std::getenv("OPSDESK_TEST_DB_PREFIX");
    name_ = std::string(prefix ? prefix : "opsdesk_unit_") + "paging_" + std::to_string(::getpid());
    platform::db::Options o{host, port, user, password, ""};
    auto admin = platform::db::Open(o);
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"));
    o.database = name_;
    auto db = platform::db::Open(o);
    ASSERT_TRUE(db) << db.error().message;
    database::SetDB(std::move(*db));
    ASSERT_TRUE(database::Migrate<database::Notification>(database::DB()));
  }
  void TearDown() override {
    database::SetDB(nullptr);
    if (admin_) (void)admin_->exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  std::string name_;
  std::unique_ptr<platform::db::Database> admin_;
};

TEST_F(PagingLiveDbTest, PagesOverRealRows) {
  const auto base = structs::Now();
  for (int i = 0; i < 25; ++i) {
    database::Notification n;
    n.Id = utils::NewUuid();
    n.UserId = "u1";
    n.Title = "n" + std::to_string(i);
    n.Type = 1;
    n.CreatedAt = base + std::chrono::seconds(i);  // n24 is the newest
    ASSERT_TRUE(database::Insert(database::DB(), n));
  }

  EXPECT_EQ(utils::GetTotalPages<database::Notification>(10, "user_id = ?", "u1"), 3);
  EXPECT_EQ(utils::GetTotalPages<database::Notification>(10, "user_id = ?", "nobody"), 0);

  const auto page3 = utils::DbPageQuery<database::Notification>(3, 10, "created_at DESC", "user_id = ?", "u1");
  ASSERT_EQ(page3.size(), 5u);
  EXPECT_EQ(page3.front().Title, "n4");
  EXPECT_EQ(page3.back().Title, "n0");

  for (std::int64_t page : {1, 0, -1}) {
    const auto first = utils::DbPageQuery<database::Notification>(page, 10, "created_at DESC", "user_id = ?", "u1");
    ASSERT_EQ(first.size(), 10u) << page;
    EXPECT_EQ(first.front().Title, "n24") << page;
    EXPECT_EQ(first.back().Title, "n15") << page;
  }
  EXPECT_TRUE(utils::DbPageQuery<database::Notification>(4, 10, "created_at DESC", "user_id = ?", "u1").empty());
}

}  // namespace
