/*
 * Answers a machine query from the inventory service's stock list. GetMachines parses the body and
 * submits a job to the inventory client; the job fetches the list for the requested location,
 * ParseStockList turns the text into entries, FilterMachines drops the unwanted parts, and the
 * rest is sent through the deferred responder. The parser is made of small readers that return a
 * Result, so the first value of a wrong type ends the whole parse. It matches keys without regard
 * to case, skips unknown ones and lets null leave a field as it was.
 */
#include "routers/router/api/v1/machines/machines.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/text.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/utils/utils.hpp"

namespace api::machines {
namespace {

using Json = nlohmann::ordered_json;

// Names the type for error messages. The default covers the integer and floating point kinds; null
// does not get this far, because forEachMember drops it before a reader runs.
std::string typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    default: return "number";
  }
}

// The stock list is the inventory service's answer: what cannot be read is that service's failure.
std::unexpected<base::Error> unreadable(std::string reason) {
  return base::Fail(base::ErrorKind::OutsideService, std::move(reason));
}

// A number in "notes", for example, gives "json: cannot unmarshal number into field notes of type
// string".
std::unexpected<base::Error> mismatch(const Json& value, std::string_view field, std::string_view type) {
  return unreadable("json: cannot unmarshal " + typeName(value) + " into field " + std::string(field) + " of type " +
                    std::string(type));
}

using Result = base::Result<>;

// On a mismatch the target keeps its earlier value.
Result readText(const Json& value, std::string_view field, std::string& out) {
  if (!value.is_string()) return mismatch(value, field, "string");
  out = value.get<std::string>();
  return {};
}

Result readInt(const Json& value, std::string_view field, std::int64_t& out) {
  // The JSON library stores a parsed integer without a minus sign as unsigned, so this case comes
  // first and needs its own range check: 9223372036854775807 fits, one more is refused as a
  // mismatch.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return mismatch(value, field, "int");
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // Negative integers pass here. A number written with a fraction or exponent, such as 1.0, is
  // held as floating point and refused.
  if (!value.is_number_integer()) return mismatch(value, field, "int");
  out = value.get<std::int64_t>();
  return {};
}

// Calls read(key, value) for every non-null member of an object, in document order. Null leaves the
// target as it is; anything but an object or null is a mismatch.
template <class Read>
Result forEachMember(const Json& j, std::string_view field, Read read) {
  if (j.is_null()) return {};
  if (!j.is_object()) return mismatch(j, field, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;
    // The first failed member stops the loop; members read before it have already been written to
    // the target.
    if (auto r = read(it.key(), it.value()); !r) return r;
  }
  return {};
}

Result readPartDetail(const Json& j, StorixApiStockListPartDetail& out) {
  return forEachMember(j, "part_detail", [&](const std::string& key, const Json& v) -> Result {
    // Keys that differ only in case reach the same field, so with both "name" and "NAME" present
    // the later one in the document wins.
    if (base::iequals(key, "name")) return readText(v, "part_detail.name", out.Name);
    if (base::iequals(key, "thumbnail")) return readText(v, "part_detail.thumbnail", out.Thumbnail);
    return {};
  });
}

// An item that is neither an object nor null is reported under the field "results", since it has
// no key of its own.
Result readEntry(const Json& j, StorixApiStockListEntry& out) {
  return forEachMember(j, "results", [&](const std::string& key, const Json& v) -> Result {
    if (base::iequals(key, "notes")) return readText(v, "notes", out.Notes);
    if (base::iequals(key, "status")) return readInt(v, "status", out.Status);
    if (base::iequals(key, "part")) return readInt(v, "part", out.Part);
    if (base::iequals(key, "part_detail")) return readPartDetail(v, out.PartDetail);
    return {};
  });
}

// A linear search, run up to twice for each stock entry when filtering.
bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

base::Result<StorixApiStockListResponse> ParseStockList(std::string_view body) {
  // The false argument turns off exceptions: invalid text comes back as a discarded value, which
  // must be tested before it is used.
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return unreadable(body.empty() ? "unexpected end of JSON input" : "invalid JSON");
  StorixApiStockListResponse out;
  auto read = forEachMember(j, "StorixApiStockListResponse", [&](const std::string& key, const Json& v) -> Result {
    if (!base::iequals(key, "results")) return {};
    if (!v.is_array()) return mismatch(v, "results", "list");
    // The list is built aside and then assigned, so a second key matching "results" replaces the
    // earlier list instead of adding to it.
    std::vector<StorixApiStockListEntry> results;
    results.reserve(v.size());
    for (const Json& item : v) {
      StorixApiStockListEntry entry;
      // A null item is not an error: readEntry leaves the entry at its initial values and it is
      // still added to the list.
      if (auto r = readEntry(item, entry); !r) return r;
      results.push_back(std::move(entry));
    }
    out.Results = std::move(results);
    return {};
  });
  // The error is wrapped again because the readers return a Result without a value, while this
  // function's Result carries the response.
  if (!read) return base::Fail(std::move(read.error()));
  return out;
}

// The blacklist wins over the whitelist, and an empty whitelist lets through whatever is not
// blacklisted. With blacklist {7} and whitelist {7, 9}, part 7 is dropped, 9 is kept and 4 is
// dropped; with an empty whitelist 4 would be kept. The remaining entries keep their order.
std::vector<StorixApiStockListEntry> FilterMachines(std::vector<StorixApiStockListEntry> entries,
                                                    const structs::MachinesBody& body) {
  std::erase_if(entries, [&](const StorixApiStockListEntry& e) {
    if (contains(body.BlacklistParts, e.Part)) return true;
    return !body.WhitelistParts.empty() && !contains(body.WhitelistParts, e.Part);
  });
  return entries;
}

// These descriptions give the field names for the JSON sent to the client. PartDetail is the one
// field with a separate JSON key, "part_detail"; the parser above does not use them, so a new
// field has to be added in both places.
OPSDESK_DESCRIBE(StorixApiStockListPartDetail, "", field<&StorixApiStockListPartDetail::Name>("Name"),
                 field<&StorixApiStockListPartDetail::Thumbnail>("Thumbnail"))
OPSDESK_DESCRIBE(StorixApiStockListEntry, "", field<&StorixApiStockListEntry::Notes>("Notes"),
                 field<&StorixApiStockListEntry::Status>("Status"), field<&StorixApiStockListEntry::Part>("Part"),
                 field<&StorixApiStockListEntry::PartDetail>("PartDetail").jsonKey("part_detail"))

Json ToJson(const std::vector<StorixApiStockListEntry>& entries) { return structs::ToJson(entries); }

// Asks for at most 50 entries from offset 0, with the part details included. The location is an
// integer, so it needs no URL escaping.
std::string StockListPath(std::int64_t location) {
  return "/api/stock/?search=&offset=0&limit=50&location=" + std::to_string(location) +
         "&part_detail=true&in_stock=0";
}

void GetMachines(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res) {
  structs::MachinesBody body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  // The answer is sent from the inventory client's thread; the job keeps the client, not the Context.
  const platform::http::Responder respond = res.defer();
  requestclient::StorixClient& storix = ctx.storix;
  // The job may run after this handler has returned, so body and respond are captured by copy. The
  // client is captured by reference and must outlive the job.
  storix.submit(
      [&storix, body, respond] {
        platform::http::Response out;
        auto answer = storix.request("GET", config::Cfg.StorixAPI.Base + StockListPath(body.Location));
        if (!answer) {
          // The cause goes to the log only; the client sees a plain 500, and likewise when the
          // list cannot be parsed.
          logger::Error("Storix api request error: %s", answer.error().message);
          out.sendStatus(500);
          return respond(std::move(out));
        }
        auto stock = ParseStockList(answer->Body);
        if (!stock) {
          logger::Error("Failed to unmarshal json, err: %s", stock.error().message);
          out.sendStatus(500);
          return respond(std::move(out));
        }
        out.json(200, database::DumpJson(ToJson(FilterMachines(std::move(stock->Results), body))));
        respond(std::move(out));
      },
      [respond] {
        // The answer when no slot came free in time. Both callbacks hold a copy of the responder,
        // since either may be the one that has to answer.
        platform::http::Response busy;
        busy.sendStatus(503);
        busy.setHeader("Retry-After", "1");
        respond(std::move(busy));
      });
}

}  // namespace api::machines
