/*
 * Reads the log manager server connections without a filter and sends them as one JSON list;
 * nothing from the request or its context is used.
 */
#include "routers/router/api/v1/logmanagerserverconnections/lmsc.hpp"

#include <vector>

#include "modules/database/database.hpp"

namespace api::lmsc {

void GetConnectedLogManagerServers(const router::Context&, platform::http::Request&, platform::http::Response& res) {
  const auto rows = database::Find<database::LogManagerServerConnection>(database::DB());
  if (!router::Readable(rows, res, "Failed to read the log manager server connections")) return;
  res.json(200, database::DumpJson(database::ToJson(*rows)));
}

}  // namespace api::lmsc
