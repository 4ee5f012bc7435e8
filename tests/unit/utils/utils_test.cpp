/*
 * Tests the helpers for session tokens, passwords, Base64, UUIDs, JSON text, session expiry and
 * paging. Random results cannot be predicted, so they are judged by shape, uniqueness and
 * distribution. The paging tests that read rows go through PagingLiveDbTest, which puts a database
 * wrapper that can fail a chosen statement behind database::DB(). Its addNotifications() numbers
 * the rows in order of rising time, so the titles expected on a page follow from simple counting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "fakes/shared_database.hpp"
#include "modules/database/database.hpp"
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
      // Four of the 36 positions are dashes, which leaves 32 drawn characters per token and 64000
      // over 2000 tokens.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(c, '-') << *token;
      } else {
        ASSERT_NE(alphabet.find(c), std::string::npos) << *token;
        ++seen[c];
      }
    }
    tokens.insert(*token);
  }
  // A set drops duplicates, so a single repeated token would make it smaller than the sample
  // count.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kSamples));
  // 64000 draws: about 1032 per character. A skewed mapping (for example plain "byte % 62") shows as
  // some characters far from that; a fair one stays well inside these bounds.
  ASSERT_EQ(seen.size(), alphabet.size());
  // The standard deviation is about 32, so both bounds lie more than five deviations from 1032.
  // With plain byte % 62, the first eight characters would get 5 of 256 byte values instead of 4,
  // about 1250 draws each, and break the upper bound.
  for (const auto& [c, count] : seen) {
    EXPECT_GT(count, 850) << c;
    EXPECT_LT(count, 1220) << c;
  }
}

TEST(PasswordLengthTest, SixToSixtyFourBytes) {
  for (const auto& [length, ok] : std::vector<std::pair<std::size_t, bool>>{
           {0, false}, {5, false}, {6, true}, {64, true}, {65, false}}) {
    // A new capture for each length, so a line logged for an earlier one cannot satisfy the check.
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
  // nullopt means refused, which differs from the first case, where empty input decodes to an
  // empty string. The explicit length 4 keeps the NUL byte, at which a plain literal would end.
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
  // The string grows by one byte per round, so the lengths 1 to 256 pass through all three padding
  // cases and every byte value occurs.
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(base::Base64Decode(base::Base64Encode(bytes)), bytes);
  }
}

TEST(BcryptTest, HashHasCostTenAndRoundTrips) {
  auto hash = utils::HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  // 7 characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(utils::ComparePassword(*hash, "correct horse"));
  EXPECT_FALSE(utils::ComparePassword(*hash, "correct horsf"));
  EXPECT_FALSE(utils::ComparePassword(*hash, ""));

  auto again = utils::HashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);  // a fresh salt every time

  std::string tampered = *hash;
  // Picks a letter that differs from the present last one; always writing the same letter could
  // leave the hash unchanged.
  tampered.back() = tampered.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(utils::ComparePassword(tampered, "correct horse"));
}

TEST(BcryptTest, AcceptsOtherPrefixesAndRefusesMalformedInput) {
  // Published bcrypt test vectors.
  EXPECT_TRUE(utils::ComparePassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  // Salt and digest are the same as above; only the prefix differs, and it must not change the
  // answer.
  EXPECT_TRUE(utils::ComparePassword("$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(utils::ComparePassword("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(utils::ComparePassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*"));

  // The last entry matches the accepted hashes except for its 2x prefix, so the prefix alone gets
  // it refused.
  for (std::string bad : {"", "plain", "$1$abc$defghijklmnop", "$2b$10$short",
                          "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"})
    EXPECT_FALSE(utils::ComparePassword(bad, "U*U")) << bad;

  // A NUL byte would make crypt see only the text before it.
  EXPECT_FALSE(utils::HashPassword(std::string("abc\0def", 7)));
  // abc is exactly the text before the NUL, so a comparison that stopped there would wrongly
  // match.
  auto hash = utils::HashPassword("abc");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(utils::ComparePassword(*hash, std::string("abc\0def", 7)));
}

TEST(BcryptTest, ConcurrentComparisonsRespectTheLimit) {
  EXPECT_GE(utils::BcryptConcurrencyLimit(), 1u);
  auto hash = utils::HashPassword("pw-limit");
  ASSERT_TRUE(hash);
  // Runs the correct password on several threads and counts the matches once all have joined.
  // Expecting as many matches as threads shows that callers over the limit wait and are not turned
  // away. The counter is atomic because the workers raise it concurrently.
  const auto compareAtOnce = [&](utils::BcryptLimiter& limiter, int threads) {
    std::vector<std::thread> workers;
    std::atomic<int> matches{0};
    for (int i = 0; i < threads; ++i)
      workers.emplace_back([&] {
        if (limiter.ComparePassword(*hash, "pw-limit")) ++matches;
      });
    for (auto& w : workers) w.join();
    return matches.load();
  };
  utils::BcryptLimiter one(1);
  EXPECT_EQ(compareAtOnce(one, 2), 2);
  EXPECT_EQ(one.peakConcurrency(), 1u);  // the second waited for the first
  utils::BcryptLimiter two(2);
  EXPECT_EQ(compareAtOnce(two, 4), 4);
  // An upper bound only: the scheduler may never let two comparisons overlap.
  EXPECT_LE(two.peakConcurrency(), 2u);
  // A limit of 0 selects the default.
  EXPECT_EQ(utils::BcryptLimiter(0).limit(), utils::BcryptConcurrencyLimit());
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
    // Position 14 is the version digit. Position 19 starts the variant, whose top two bits are 10,
    // so only 8, 9, a and b are possible.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(MarshalJsonTest, CompactAndReplacesInvalidUtf8) {
  // ordered_json keeps insertion order, so b stays before a. The byte FF is not valid UTF-8 and
  // comes out as U+FFFD (EF BF BD); the library's default dump() would throw on it.
  nlohmann::ordered_json j;
  j["b"] = "\xFF";
  j["a"] = {1, nullptr};
  EXPECT_EQ(utils::MarshalJson(j), "{\"b\":\"\xEF\xBF\xBD\",\"a\":[1,null]}");
  EXPECT_EQ(utils::MarshalJson(nlohmann::json()), "null");
}

TEST(SessionExpiryTest, SevenDaysFromNow) {
  const auto before = structs::Now();
  const auto expires = utils::GetSessionExpiresAtTime();
  // 604800 is 7 times 86400. The earlier time is taken first, so the difference cannot fall short,
  // and five seconds are left for a slow run.
  EXPECT_GE(expires - before, std::chrono::seconds(604800));
  EXPECT_LT(expires - before, std::chrono::seconds(604800 + 5));
}

// ---- paging --------------------------------------------------------------------------------------------

TEST(PageOffsetTest, SkipsFullPagesBeforeThePageAndSaturates) {
  // With 10 rows per page, page 3 skips 2 full pages, so 20 rows. Pages below 2 skip nothing, and
  // for INT64_MAX the product would overflow, so the result stays at the largest value.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {3, 20}, {2, 10}, {1, 0}, {0, 0}, {-1, 0}, {INT64_MIN, 0}, {INT64_MAX, INT64_MAX}};
  for (const auto& [page, offset] : cases) EXPECT_EQ(utils::PageOffset(page, 10), offset) << page;
  EXPECT_EQ(utils::PageOffset(3, 0), 0);
}

// Against a scratch MariaDB database (skipped without OPSDESK_TEST_DB_*), behind a failure switch.
class PagingLiveDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(shared_.scratch);
    shared_.install();
    inner_ = &shared_.inner();
    db_ = &shared_.failing();
    // Goes through DB(), so it has to come after install().
    ASSERT_TRUE(database::Migrate<database::Notification>(database::DB()));
  }
  // shared_ is destroyed with the fixture, after this, so the global pointer must be cleared first
  // or it would dangle.
  void TearDown() override { database::SetDB(nullptr); }

  void addNotifications(int count, const std::string& user = "u1") {
    for (int i = 0; i < count; ++i) {
      database::Notification n;
      n.Id = utils::NewUuid();
      n.UserId = user;
      // added_ is raised only when the time is set below, so title and time share one number. It
      // runs on across calls: 25 rows are n0 to n24.
      n.Title = "n" + std::to_string(added_);
      n.Type = 1;
      n.CreatedAt = base_ + std::chrono::seconds(added_++);  // the last one added is the newest
      ASSERT_TRUE(database::Insert(database::DB(), n));
    }
  }

  fakes::SharedScratchDatabase shared_;
  platform::db::Database* inner_ = nullptr;
  fakes::FailingDatabase* db_ = nullptr;
  // Taken once per test, so the rows are exactly one second apart and their order by created_at is
  // unambiguous.
  structs::TimePoint base_ = structs::Now();
  int added_ = 0;
};

TEST_F(PagingLiveDbTest, TotalPagesRoundUpAndAFailureIsReported) {
  // Rows of another user: if the filter were ignored, the case with 0 rows would count these 3 and
  // give 1 page.
  addNotifications(3, "other");
  const std::vector<std::pair<int, std::int64_t>> cases = {{0, 0}, {1, 1}, {9, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}};
  int rows = 0;
  for (const auto& [count, pages] : cases) {
    // Adds only the difference, for example 8 rows to get from 1 to 9, since the earlier ones are
    // still in the table.
    addNotifications(count - rows);
    rows = count;
    EXPECT_EQ(utils::GetTotalPages<database::Notification>(10, "user_id = ?", "u1").value(), pages) << count;
  }
  db_->failNext("COUNT(*)");
  const auto failed = utils::GetTotalPages<database::Notification>(10, "user_id = ?", "u1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Database);
  // Shows that the switch really fired, so the error above came from the count statement.
  EXPECT_EQ(db_->failures(), 1);
  // A page size of 0 gives 0 pages instead of a division by zero.
  EXPECT_EQ(utils::GetTotalPages<database::Notification>(0, "user_id = ?", "u1").value(), 0);
}

TEST_F(PagingLiveDbTest, PagesOverRealRows) {
  addNotifications(25);
  addNotifications(2, "nobody-else");

  // Newest first, page 3 skips 20 of the 25 rows, n24 to n5, and holds the remaining five.
  const auto page3 = utils::DbPageQuery<database::Notification>(3, 10, "created_at DESC", "user_id = ?", "u1").value();
  ASSERT_EQ(page3.size(), 5u);
  EXPECT_EQ(page3.front().Title, "n4");
  EXPECT_EQ(page3.back().Title, "n0");

  // Page numbers below 1 are read as page 1, down to INT64_MIN, where subtracting 1 would
  // overflow.
  for (std::int64_t page : std::vector<std::int64_t>{1, 0, -1, INT64_MIN}) {
    const auto first =
        utils::DbPageQuery<database::Notification>(page, 10, "created_at DESC", "user_id = ?", "u1").value();
    ASSERT_EQ(first.size(), 10u) << page;
    EXPECT_EQ(first.front().Title, "n24") << page;
    EXPECT_EQ(first.back().Title, "n15") << page;
  }
  // Page 4 would start after 30 rows and there are 25; a page past the end is an empty success,
  // not an error.
  EXPECT_TRUE(utils::DbPageQuery<database::Notification>(4, 10, "created_at DESC", "user_id = ?", "u1")->empty());
  // The offset saturates here, and the server must still accept it and return no rows.
  EXPECT_TRUE(
      utils::DbPageQuery<database::Notification>(INT64_MAX, 10, "created_at DESC", "user_id = ?", "u1")->empty());

  db_->failNext("FROM `notifications`");
  const auto failed = utils::DbPageQuery<database::Notification>(1, 10, "created_at DESC", "user_id = ?", "u1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Database);
  EXPECT_EQ(db_->failures(), 1);
}

}  // namespace
