#pragma once
// The machines at a stock location: the location's stock list from the inventory service, filtered by
// part. Nothing is stored.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "modules/structs/requests.hpp"
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::machines {

struct StorixApiStockListPartDetail {
  std::string Name;       // "name"
  std::string Thumbnail;  // "thumbnail"
};

struct StorixApiStockListEntry {
  std::string Notes;                        // "notes"
  std::int64_t Status = 0;                  // "status"
  std::int64_t Part = 0;                    // "part": the part id the filters compare
  StorixApiStockListPartDetail PartDetail;  // "part_detail"
};

struct StorixApiStockListResponse {
  std::vector<StorixApiStockListEntry> Results;  // "results"
};

// Reads the inventory service's stock list. Keys match without regard to letter case (a later key wins
// over an earlier one of the same field), other keys are ignored, null and missing keys leave the empty
// text or 0. Anything but a JSON object (or null), or a known key holding a value of another type, is
// the error (kind OutsideService: the service's answer is not a stock list).
base::Result<StorixApiStockListResponse> ParseStockList(std::string_view body);

// The entries that remain, in their order: an entry whose part is blacklisted goes; otherwise, with a
// whitelist given, only entries of its parts stay.
std::vector<StorixApiStockListEntry> FilterMachines(std::vector<StorixApiStockListEntry> entries,
                                                    const structs::MachinesBody& body);

// Answers carry the entries as {"Notes", "Status", "Part", "part_detail": {"Name", "Thumbnail"}}.
const structs::RecordInfo& describeRecord(std::type_identity<StorixApiStockListPartDetail>);
const structs::RecordInfo& describeRecord(std::type_identity<StorixApiStockListEntry>);

// The entries in that form, in their order; [] when empty.
nlohmann::ordered_json ToJson(const std::vector<StorixApiStockListEntry>& entries);

// The inventory request's path and query for a location.
std::string StockListPath(std::int64_t location);

// POST /v1/machines (behind the access check, no permission): 200 with the kept entries, 400 for a body
// of the wrong shape, 500 when the service cannot be asked or answers something that is not a stock
// list.
void GetMachines(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::machines
