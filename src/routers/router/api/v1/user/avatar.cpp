#include "routers/router/api/v1/user/avatar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "base/protocol.hpp"
#include "modules/utils/files.hpp"
#include "modules/utils/utils.hpp"
#include "platform/multipart.hpp"

namespace api::user {
namespace {

using platform::http::Request;
using platform::http::Response;

std::string avatarPath(std::string_view fileName) {
  return logger::Sprintf("%savatars/%s", config::Cfg.FolderPaths.PublicStatic, fileName);
}

bool isAcceptedType(std::string_view contentType) {
  const auto& accepted = utils::AcceptedAvatarFileTypes;
  return std::find(std::begin(accepted), std::end(accepted), contentType) != std::end(accepted);
}

}  // namespace

void UpdateAvatar(const router::Context& ctx, Request& req, Response& res) {
  auto form = platform::multipart::ParseForm(req.headerOr("Content-Type"), req.body);
  if (!form) {
    logger::Error("User Avatar file error: %v", form.error().message);
    return res.sendStatus(400);
  }
  const platform::multipart::Part* file = form->file("file");
  if (file == nullptr) {
    logger::Error("User Avatar file error: %v", "there is no uploaded file associated with the given key");
    return res.sendStatus(400);
  }

  if (file->data.size() > static_cast<std::size_t>(utils::MaxAvatarSize)) return res.sendStatus(413);

  // Exactly one of the accepted types, byte for byte; parameters, other letter case or no type at all
  // are refused.
  const std::string& contentType = file->contentType;
  if (!isAcceptedType(contentType)) return res.sendStatus(422);

  const std::string& caller = ctx.caller.userId;
  auto user = database::FirstColumns<database::User>(database::DB(), {"id", "avatar"}, "`id` = ?", {caller});
  // Without the old name its file would stay behind once the new one is stored: nothing is written.
  if (!router::ReadableOrMissing(user, res, "Failed to read the avatar of user %s", caller)) return;
  const std::string oldAvatar = user ? user->Avatar : std::string();

  // The client's file name is never used: the stored name is a new UUID and the type's sub-type.
  const std::string name = utils::NewUuid() + "." + contentType.substr(contentType.find('/') + 1);

  // The new file is written first, so a failure leaves the old avatar, the row and the clients as they
  // were.
  if (auto written = utils::WriteNewFile(avatarPath(name), file->data, 0666); !written)
    return res.text(500, written.error().message);

  auto updated = database::UpdateColumn<database::User>(database::DB(), "avatar", name, "`id` = ?", {caller});
  if (!updated) {
    logger::Error("Failed to update avatar of user %s: %s", caller, updated.error().message);
    std::error_code ec;
    std::filesystem::remove(avatarPath(name), ec);
    return res.sendStatus(500);
  }

  if (utils::IsPlainFileName(oldAvatar)) {
    std::error_code ec;  // a missing or undeletable old file does not stop the change
    std::filesystem::remove(avatarPath(oldAvatar), ec);
  }

  nlohmann::ordered_json body;
  body["UserId"] = caller;
  body["Avatar"] = name;
  ctx.outbox.BroadcastMessage(utils::SentCmdUpdateAllUsersUserAvatar, body);

  logger::AddSystemLog("User %s has changed his avatar", caller);

  res.status = 200;
  res.body.clear();
}

}  // namespace api::user
