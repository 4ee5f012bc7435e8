// API keys at rest: the stored and the shown form of a token, the start-up conversion of keys kept in
// clear (against a real MariaDB, skipped without OPSDESK_TEST_DB_*), and a key's life from creation to
// deletion: announced once in full, stored and listed without it.
#include "modules/administration/apikeys.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/protocol.hpp"
#include "base/sha256.hpp"
#include "fakes/fake_outbox.hpp"
#include "fakes/shared_database.hpp"
#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "utils/log_capture.hpp"

namespace {

using administration::IsStoredApiKeyToken;
using administration::ShownApiKeyToken;
using administration::StoredApiKeyToken;

// The tests rely on how this value splits: the stored form keeps its first eight characters
// readable, and everything after them must never reach the table or the listing.
const std::string kKey = "AbCdEfGh-1234-5678-9abc-defghijklmno";  // 36 characters, as GenerateSession makes
const std::string kEllipsis = "\u2026";

TEST(ApiKeyTokenTest, StoredFormIsThePrefixAndTheDigestOfTheWholeKey) {
  // 73 characters are the 8 of the prefix, the colon and the 64 hex digits of a SHA-256 digest.
  // The digest covers the whole key, so keys that share a prefix still get different stored forms.
  const std::string stored = StoredApiKeyToken(kKey);
  EXPECT_EQ(stored, "AbCdEfGh:" + base::Sha256Hex(kKey));
  EXPECT_EQ(stored.size(), 73u);
  EXPECT_EQ(stored.find(kKey.substr(8)), std::string::npos);
  EXPECT_NE(StoredApiKeyToken("abcdEfGh-1234-5678-9abc-defghijklmno"), stored) << "letter case counts";

  // One token given to both functions: `stored` is what IsStoredApiKeyToken must answer, `shown`
  // what ShownApiKeyToken must return.
  struct Case {
    const char* name;
    std::string token;
    bool stored;
    std::string shown;
  };
  const std::string digest = base::Sha256Hex(kKey);
  // A token counts as stored only with at most eight characters, a colon and exactly 64 lower-case
  // hex digits. The last three ASCII near misses each break one of these rules, yet are still
  // shown by their first eight characters, so a misjudged token does not leak its remainder.
  const Case cases[] = {
      {"stored key", stored, true, "AbCdEfGh" + kEllipsis},
      {"stored short key", StoredApiKeyToken("tok"), true, "tok" + kEllipsis},
      {"stored empty key", StoredApiKeyToken(""), true, kEllipsis},
      {"key in clear", kKey, false, "AbCdEfGh" + kEllipsis},
      {"short key in clear", "tok", false, "tok" + kEllipsis},
      {"upper-case digest", "AbCdEfGh:" + base::Sha256Hex(kKey).substr(0, 63) + "A", false, "AbCdEfGh" + kEllipsis},
      {"nine characters before the digest", "AbCdEfGhi:" + digest, false, "AbCdEfGh" + kEllipsis},
      {"digest one short", "AbCdEfGh:" + digest.substr(1), false, "AbCdEfGh" + kEllipsis},
      // Eight bytes would cut the "é" in half; the shown prefix and the stored one stop before it.
      {"no character cut in half", "abcdefg\u00e9xyz", false, "abcdefg" + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStoredApiKeyToken(c.token), c.stored);
    EXPECT_EQ(ShownApiKeyToken(c.token), c.shown);
  }
  // The "é" takes bytes 8 and 9 in UTF-8, so the prefix ends after seven bytes and the colon is
  // the eighth.
  EXPECT_EQ(StoredApiKeyToken("abcdefg\u00e9xyz").substr(0, 8), "abcdefg:");
}

// Rows are written and checked through db(), the inner database, while failures are armed on
// shared_.failing() and met by code that uses database::DB(). An armed failure is therefore not
// used up by the test's own queries.
class ApiKeyStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that a skipped test neither installs nor migrates anything.
    OPSDESK_REQUIRE_SCRATCH_DB(shared_.scratch);
    shared_.install();
    ASSERT_TRUE(database::Migrate<database::UserApiKey>(db()));
  }
  // GoogleTest runs this even after a skipped or failed SetUp, and before the members are
  // destroyed.
  void TearDown() override { database::SetDB(nullptr); }

  platform::db::Database& db() { return shared_.inner(); }
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but goes
  // on.
  void addKey(const std::string& id, const std::string& token, const std::string& userId = "u1") {
    database::UserApiKey key;
    key.Id = id;
    key.Token = token;
    key.UserId = userId;
    ASSERT_TRUE(database::Insert(db(), key));
  }
  // Token by key id. A failed read yields an empty map, but the EXPECT_TRUE has then already
  // failed the test. ASSERT_TRUE cannot be used in a function that returns a value.
  std::map<std::string, std::string> tokens() {
    std::map<std::string, std::string> out;
    auto rows = database::FindColumns<database::UserApiKey>(db(), {"id", "token"});
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (const auto& row : *rows) out[row.Id] = row.Token;
    return out;
  }

  fakes::SharedScratchDatabase shared_;
  fakes::FakeOutbox outbox_;
};

TEST_F(ApiKeyStoreTest, KeysInClearAreStoredByDigestOnceAndStoredOnesAreLeftAlone) {
  const std::string other = "ZyXwVuTs-1234-5678-9abc-defghijklmno";
  addKey("clear", kKey);
  addKey("short", "tok");
  addKey("empty", "");
  addKey("stored", StoredApiKeyToken(other));

  testing_utils::LogCapture log;
  auto converted = administration::HashClearApiKeys(db());
  ASSERT_TRUE(converted) << converted.error().message;
  // Three of the four rows: the empty token is converted too, the one already stored is not
  // counted.
  EXPECT_EQ(*converted, 3u);
  const std::map<std::string, std::string> expected{{"clear", StoredApiKeyToken(kKey)},
                                                    {"short", StoredApiKeyToken("tok")},
                                                    {"empty", StoredApiKeyToken("")},
                                                    {"stored", StoredApiKeyToken(other)}};
  // Comparing the whole map also shows that "stored" was not digested a second time, which would
  // make its key unrecognisable.
  EXPECT_EQ(tokens(), expected);
  EXPECT_TRUE(log.contains("API keys held in clear, now stored by their digest: 3")) << log.all();

  // The conversion has to be repeatable: a second run finds nothing in clear.
  auto again = administration::HashClearApiKeys(db());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(tokens(), expected);

  // A failing read is reported and changes nothing.
  addKey("late", kKey + "x");
  shared_.failing().failNext("FROM `user_api_keys`");
  // Goes through database::DB() rather than db(), so that it meets the failure armed above.
  EXPECT_FALSE(administration::HashClearApiKeys(database::DB()));
  EXPECT_EQ(tokens().at("late"), kKey + "x");
}

TEST_F(ApiKeyStoreTest, ANewKeyIsAnnouncedInFullOnceThenStoredAndListedWithoutIt) {
  const base::Caller caller{"u1", "s1", {}};
  administration::CreateNewUserApiKey(outbox_, caller, "ci");
  auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, utils::SentCmdNewUserApiKeyCreated);
  // The announcement is the only place to learn the full key, so the expected row and listing are
  // computed from it.
  const std::string key = sent[0].body.at("Token").get<std::string>();
  const std::string id = sent[0].body.at("Id").get<std::string>();
  ASSERT_EQ(key.size(), 36u);

  EXPECT_EQ(tokens(), (std::map<std::string, std::string>{{id, StoredApiKeyToken(key)}}));
  auto read = queries::GetUserApiKeys("u1");
  ASSERT_TRUE(read);
  const auto& listed = *read;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Token, key.substr(0, 8) + kEllipsis);
  EXPECT_EQ(listed[0].Id, id);
  EXPECT_EQ(listed[0].Name, "ci");

  administration::DeleteUserApiKey(outbox_, caller, id);
  EXPECT_TRUE(tokens().empty());
  EXPECT_EQ(outbox_.sent().back().cmd, utils::SentCmdDeletedUserApiKey);
}

TEST_F(ApiKeyStoreTest, AKeyWhoseWriteFailsIsNeitherAnnouncedNorLeftBehind) {
  const base::Caller caller{"u1", "s1", {}};
  // Inserted through db() before any failure is armed, so this row is there for the delete to fail
  // on.
  addKey("kept", StoredApiKeyToken(kKey));
  testing_utils::LogCapture log;
  shared_.failing().failNext("INSERT INTO `user_api_keys`");
  administration::CreateNewUserApiKey(outbox_, caller, "ci");
  shared_.failing().failNext("DELETE FROM `user_api_keys`");
  administration::DeleteUserApiKey(outbox_, caller, "kept");

  EXPECT_TRUE(outbox_.sent().empty()) << "no key that does not exist is handed out, none still stored is gone";
  // One comparison covers both failures: the refused insert left no row, and the refused delete
  // left "kept" in place.
  EXPECT_EQ(tokens(), (std::map<std::string, std::string>{{"kept", StoredApiKeyToken(kKey)}}));
  EXPECT_TRUE(log.contains("Failed to create an API key of user u1")) << log.all();
  EXPECT_TRUE(log.contains("Failed to delete API key kept of user u1")) << log.all();
}

}  // namespace
