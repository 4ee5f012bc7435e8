#pragma once
// HTTP handlers of the equipment documentation. Each guarded handler answers 401 "Unauthorized" when
// the caller lacks its permission (503 with "Retry-After" when it cannot be read), 400 "Bad Request"
// for route parameters, query or body that cannot be read or validated, 503 with "Retry-After" when a
// documentation the answer shows cannot be read, and 500 when the work fails (its console error is
// written). Handlers that ask the inventory service defer their answer and hold
// no worker meanwhile; when no inventory slot frees within the client's wait they answer 503 "Service
// Unavailable" with "Retry-After: 1".
#include "modules/equipment/thumbnails.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::equipment {

// GET /v1/equipment/documentations/:stockItemId?page=N ("equipment_documentation.view"):
// 200 {"Status", "Documentations", "TotalPages"}.
void GetEquipmentDocumentations(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// POST /v1/equipment/documentation/create ("equipment_documentation.create"): 200 {"message":"ok"}.
void CreateEquipmentDocumentation(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// GET /v1/equipment/documentation/:stockItemId/:documentationId ("equipment_documentation.view"):
// 200 with the documentation, or with the empty record when the ids do not match one.
void GetEquipmentDocumentation(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// POST /v1/equipment/documentation/edit ("equipment_documentation.edit"): 200 {"message":"ok"}.
void EditEquipmentDocumentation(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// GET /v1/equipment/thumbnail/:stockItemId (no access check, no permission): 200 with the part's
// thumbnail bytes as "image/png", from `thumbnails`.
void GetEquipmentThumbnail(::equipment::Thumbnails& thumbnails, platform::http::Request& req,
                           platform::http::Response& res);

}  // namespace api::equipment
