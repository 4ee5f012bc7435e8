#pragma once
// Replacing the caller's avatar picture.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::user {

// POST /v1/user/avatar, multipart form with the file field "file": stores the picture under a new name
// (UUID + "." + image sub-type) in the public avatars folder, points the caller's row at it, deletes the
// previous file and tells every socket (SentCmdUpdateAllUsersUserAvatar). 400 without a file, 413 above 5,242,880 bytes,
// 422 for a part whose Content-Type is not exactly one of the accepted image types, 500 with the error
// text when the file cannot be written (nothing else changes then), 503 with "Retry-After" before
// anything is written when the caller's current avatar cannot be read.
void UpdateAvatar(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::user
