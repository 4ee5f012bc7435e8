/*
 * Connects the equipment documentation and thumbnail routes to the equipment module. The guarded
 * handlers check the permission, then parse the input, then do the work, and return as soon as one
 * step has filled the response. The documentation list and the thumbnail are finished by a
 * callback that passes a Response of its own to the deferred responder; the remaining handlers
 * answer before they return.
 */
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

// On false the refusal is already written to res, so the caller must return without changing it.
bool permitted(const router::Context& ctx, const char* permission, Response& res) {
  return router::Permitted(systempermissions::CheckPermission(ctx.caller.userId, permission), res);
}

// The answer to a failed piece of work: 503 when the database could not be read (utils::SendUnavailable)
// or the inventory service had no slot free in time, else 500.
Response failed(const base::Error& error) {
  Response res;
  // The kind alone does not settle the second case: an OutsideService error becomes 503 only with
  // the code kNoSlot, and with another code it ends as a 500 without "Retry-After".
  if (error.kind == base::ErrorKind::Database) {
    utils::SendUnavailable(res);
  } else if (error.kind == base::ErrorKind::OutsideService && error.code == requestclient::kNoSlot) {
    res.sendStatus(503);
    res.setHeader("Retry-After", "1");
  } else {
    res.sendStatus(500);
  }
  return res;
}

// The picture as the answer, sent from the one copy that the cache and other answers share; the copy
// (and its share of the bytes in flight) lives until the last of them has been sent.
Response pictureAnswer(const ::equipment::Picture& picture) {
  Response res;
  res.status = 200;
  res.setHeader("Content-Type", "image/png");
  // This shared_ptr points at the bytes but shares ownership of the whole picture, so the string
  // is not copied and stays alive as long as the response holds it.
  res.sharedBody = std::shared_ptr<const std::string>(picture, &picture->bytes);
  return res;
}

}  // namespace

void GetEquipmentDocumentations(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.view", res)) return;
  structs::EquipmentRequest params;
  // The parser helpers return something that tests true on failure, so this branch is the refused
  // input.
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);
  structs::PageQuery query;
  if (utils::QueryParserHelper(req, query)) return res.sendStatus(400);

  ::equipment::GetEquipmentDocumentations(
      ctx.storix, ctx.caller.userId, params.StockItemId, query.Page,
      [respond = res.defer()](base::Result<structs::EquipmentDocumentationResponse> answer) {
        // The callback captures the responder and nothing else; ctx, req and res are references
        // belonging to the handler's call and must not be used here.
        if (!answer) return respond(failed(answer.error()));
        Response ok;
        ok.json(200, database::DumpJson(structs::ToJson(*answer)));
        respond(std::move(ok));
      });
}

void CreateEquipmentDocumentation(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.create", res)) return;
  structs::CreateEquipmentDocumentationRequest body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  // The work's result is tested only for failure; the client gets a bare 500 without the reason.
  if (!::equipment::CreateEquipmentDocumentation(ctx.caller.userId, body)) return res.sendStatus(500);
  res.json(200, kOk);
}

void GetEquipmentDocumentation(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.view", res)) return;
  structs::GetDocumentationEquipmentRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  const auto doc = ::equipment::GetEquipmentDocumentation(params.StockItemId, params.DocumentationId);
  // An empty doc means the read failed. Ids that match nothing still give a record, which is sent
  // with 200 below.
  if (!doc) return utils::SendUnavailable(res);  // logged by the read
  res.json(200, database::DumpJson(database::ToJson(*doc)));
}

void EditEquipmentDocumentation(const router::Context& ctx, Request& req, Response& res) {
  if (!permitted(ctx, "equipment_documentation.edit", res)) return;
  structs::EditEquipmentDocumentationRequest body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  if (!::equipment::EditEquipmentDocumentation(ctx.caller.userId, body)) return res.sendStatus(500);
  res.json(200, kOk);
}

void GetEquipmentThumbnail(::equipment::Thumbnails& thumbnails, Request& req, Response& res) {
  structs::EquipmentRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  thumbnails.get(params.StockItemId, [respond = res.defer()](base::Result<::equipment::Picture> picture) {
    // Both branches produce a complete Response, so the deferred request is answered exactly once
    // whether or not the picture was obtained.
    respond(picture ? pictureAnswer(*picture) : failed(picture.error()));
  });
}

}  // namespace api::equipment
