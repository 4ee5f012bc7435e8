/*
 * Lists the scanners for a caller holding the permission, which is checked before the list is
 * read, and strips "Session" from each record.
 */
#include "routers/router/api/v1/scanners/scanners.hpp"

#include "modules/administration/scanners.hpp"
#include "modules/database/database.hpp"
#include "modules/systempermissions/systempermissions.hpp"

namespace api::scanners {

void GetScanners(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const auto held = systempermissions::CheckPermission(ctx.caller.userId, "scanner.use_scanners");
  if (!router::Permitted(held, res)) return;
  const auto rows = administration::ListScanners();
  if (!rows) return utils::SendUnavailable(res);
  auto list = database::ToJson(*rows);
  // `scanner` must stay a reference: erasing from a copy would leave the key in `list`.
  for (auto& scanner : list) scanner.erase("Session");
  res.json(200, database::DumpJson(list));
}

}  // namespace api::scanners
