#pragma once
// Admission of API requests by login session ("X-Authorization") or API key ("X-Api-Key"). Each step
// either answers 401 "Unauthorized" and returns false, or sets the request-local value "userId" to the
// caller's user id and returns true. Database failures count as "not found". Any worker thread may call.
#include "platform/http.hpp"

namespace router {

// Selects the session check when "X-Authorization" is exactly 36 bytes long (the API key is then not
// looked at), else the API key check when "X-Api-Key" is 36 bytes long, else refuses.
bool requestAccessValidation(platform::http::Request& req, platform::http::Response& res);

// Admits a request whose "X-Authorization" names an unexpired session. Sessions are stored by the
// digest of their token; the digest of the header must equal the stored id byte for byte.
bool userSessionValidation(platform::http::Request& req, platform::http::Response& res);

// Admits a request whose "X-Api-Key" names a key of an active owner who still holds
// "user_profile.api_keys"; a key whose owner lost that permission is deleted. An admitted use raises
// the key's usage count by one in the database and tells the owner's profile pages (message 32).
bool userApikeyTokenValidation(platform::http::Request& req, platform::http::Response& res);

}  // namespace router
