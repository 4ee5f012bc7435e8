/*
 * Checks the path from a stock list answer to the machines reply: the text is parsed into entries,
 * the entries are filtered by part number, and the rest is written as JSON. The parser is lenient
 * about missing or null values but refuses wrongly typed ones as an error of the outside service.
 * These tests call plain functions, so they need no server, database or setup.
 */
#include "routers/router/api/v1/machines/machines.hpp"

#include <gtest/gtest.h>

namespace {

using api::machines::ParseStockList;
using api::machines::StorixApiStockListEntry;

// Reduces entries to their part numbers in order, so one comparison covers count, order and
// duplicates.
std::vector<std::int64_t> partsOf(const std::vector<StorixApiStockListEntry>& entries) {
  std::vector<std::int64_t> parts;
  for (const auto& e : entries) parts.push_back(e.Part);
  return parts;
}

TEST(ParseStockList, ReadsTheKnownKeysWithoutRegardToCase) {
  // Unknown keys are skipped and absent ones keep their defaults. The null element still yields an
  // entry, with part 0, hence four results.
  auto list = ParseStockList(R"({"count": 2, "next": null, "results": [
      {"pk": 1, "notes": "left hall", "status": 10, "part": 7, "quantity": 1,
       "part_detail": {"name": "Lathe", "thumbnail": "/media/lathe.png", "IPN": "x"}},
      {"NOTES": "second", "Status": 50, "PART": 8, "Part_Detail": {"NAME": "Mill", "thumbnail": null}},
      {"part": 9, "part_detail": null},
      null]})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->Results.size(), 4u);
  const auto& a = list->Results[0];
  EXPECT_EQ(a.Notes, "left hall");
  EXPECT_EQ(a.Status, 10);
  EXPECT_EQ(a.Part, 7);
  EXPECT_EQ(a.PartDetail.Name, "Lathe");
  EXPECT_EQ(a.PartDetail.Thumbnail, "/media/lathe.png");
  const auto& b = list->Results[1];
  EXPECT_EQ(b.Notes, "second");
  EXPECT_EQ(b.Status, 50);
  EXPECT_EQ(b.Part, 8);
  EXPECT_EQ(b.PartDetail.Name, "Mill");
  EXPECT_EQ(b.PartDetail.Thumbnail, "");
  EXPECT_EQ(partsOf(list->Results), (std::vector<std::int64_t>{7, 8, 9, 0}));
}

TEST(ParseStockList, OtherShapesOfObjectGiveNoEntries) {
  // An error object without results reads as an empty list, so a caller cannot tell it from a
  // location with no stock by this result alone.
  for (const char* body : {R"({"detail": "Invalid token."})", "{}", R"({"results": null})", "null"}) {
    auto list = ParseStockList(body);
    ASSERT_TRUE(list) << body << ": " << list.error();
    EXPECT_TRUE(list->Results.empty()) << body;
  }
}

TEST(ParseStockList, RefusesWhatIsNotAStockList) {
  // One wrong type anywhere refuses the whole answer: neither "7" nor 7.5 is turned into a part
  // number. An empty array fails at the top level, where null passes.
  for (const char* body : {"", "garbage", "[]", R"("text")", "42", R"({"results": {}})",
                           R"({"results": ["x"]})", R"({"results": [{"part": "7"}]})",
                           R"({"results": [{"part": 7.5}]})", R"({"results": [{"status": true}]})",
                           R"({"results": [{"notes": 1}]})", R"({"results": [{"part_detail": []}]})",
                           R"({"results": [{"part_detail": {"name": 3}}]})"}) {
    auto list = ParseStockList(body);
    ASSERT_FALSE(list) << body;
    EXPECT_EQ(list.error().kind, base::ErrorKind::OutsideService) << body;
  }
}

TEST(FilterMachines, BlacklistWinsOverWhitelist) {
  struct Case {
    std::vector<std::int64_t> whitelist;
    std::vector<std::int64_t> blacklist;
    std::vector<std::int64_t> want;
  };
  // An empty whitelist lets every part through. With whitelist 7, 9 and blacklist 9, the parts 7,
  // 8, 7, 9 first shrink to 7, 9, 7 and then to 7, 7; order and duplicates stay.
  const Case cases[] = {
      {{}, {}, {7, 8, 7, 9}},
      {{7}, {}, {7, 7}},
      {{7}, {7}, {}},
      {{}, {8}, {7, 7, 9}},
      {{7, 9}, {9}, {7, 7}},
      {{100}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<StorixApiStockListEntry> entries(4);
    const std::int64_t parts[] = {7, 8, 7, 9};
    for (int i = 0; i < 4; ++i) entries[i].Part = parts[i];
    structs::MachinesBody body;
    body.WhitelistParts = c.whitelist;
    body.BlacklistParts = c.blacklist;
    EXPECT_EQ(partsOf(api::machines::FilterMachines(entries, body)), c.want);
  }
}

TEST(Machines, AnswerShapeAndRequestPath) {
  StorixApiStockListEntry e{"n", 10, 7, {"Lathe", "/media/t.png"}};
  // The reply keeps part_detail in lower case while its other keys are capitalised, so the names
  // read and the names written differ.
  EXPECT_EQ(api::machines::ToJson({e}).dump(),
            R"([{"Notes":"n","Status":10,"Part":7,"part_detail":{"Name":"Lathe","Thumbnail":"/media/t.png"}}])");
  EXPECT_EQ(api::machines::ToJson({}).dump(), "[]");
  EXPECT_EQ(api::machines::StockListPath(12),
            "/api/stock/?search=&offset=0&limit=50&location=12&part_detail=true&in_stock=0");
}

}  // namespace
