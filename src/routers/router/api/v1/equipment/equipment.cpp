#include "routers/router/api/v1/equipment/equipment.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/equipment/equipment.hpp"
#include "modules/structs/requests.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/utils.hpp"

namespace api::equipment {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr const char* kOk = R"({"message":"ok"})";

bool permitted(const router::Context& ctx, const char* permission, Response& res) {
  return router::Permitted(systempermissions::CheckPermission(ctx.caller.userId, permission), res);
}

}  // namespace

void GetEquipmentDocumentations(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.view", res)) return;
  structs::EquipmentRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);
  structs::PageQuery query;
  if (utils::QueryParserHelper(req, query)) return res.sendStatus(400);

  auto answer = ::equipment::GetEquipmentDocumentations(ctx.caller.userId, params.StockItemId,
                                                        query.Page);
  if (!answer) return res.sendStatus(500);
  res.json(200, database::DumpJson(structs::ToJson(*answer)));
}

void CreateEquipmentDocumentation(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.create", res)) return;
  structs::CreateEquipmentDocumentationRequest body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  if (!::equipment::CreateEquipmentDocumentation(ctx.caller.userId, body)) return res.sendStatus(500);
  res.json(200, kOk);
}

void GetEquipmentDocumentation(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.view", res)) return;
  structs::GetDocumentationEquipmentRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  const auto doc = ::equipment::GetEquipmentDocumentation(params.StockItemId, params.DocumentationId);
  res.json(200, database::DumpJson(database::ToJson(doc)));
}

void EditEquipmentDocumentation(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.edit", res)) return;
  structs::EditEquipmentDocumentationRequest body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  if (!::equipment::EditEquipmentDocumentation(ctx.caller.userId, body)) return res.sendStatus(500);
  res.json(200, kOk);
}

void GetEquipmentThumbnail(Request& req, Response& res) {
  structs::EquipmentRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  auto picture = ::equipment::GetEquipmentStorixThumbnail(params.StockItemId);
  if (!picture) return res.sendStatus(500);
  res.send(200, std::move(*picture), "image/png");
}

}  // namespace api::equipment
