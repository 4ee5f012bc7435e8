#include "routers/router/api/v1/logmanagerserverconnections/lmsc.hpp"

#include <vector>

#include "modules/database/database.hpp"

namespace api::lmsc {

void GetConnectedLogManagerServers(const router::Context&, platform::http::Request&, platform::http::Response& res) {
  auto rows = database::Find<database::LogManagerServerConnection>(database::DB());
  const std::vector<database::LogManagerServerConnection> entries =
      rows ? std::move(*rows) : std::vector<database::LogManagerServerConnection>{};
  res.json(200, database::DumpJson(database::ToJson(entries)));
}

}  // namespace api::lmsc
