#pragma once
// Admission of API requests by login session ("X-Authorization") or API key ("X-Api-Key"). Each check
// gives the caller (its user, and the session or key it came with) or the reason it was refused; the
// route answers a refusal with 401 "Unauthorized", or with 503 when its kind is Database: a failed read
// is never taken for "no such session" or "no such key", and never deletes a key or expires a session.
// main owns the one AccessCheck; any worker thread may call it.
#include "base/caller.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "modules/database/records.hpp"
#include "modules/presence/session_cache.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"

namespace router {

class AccessCheck {
 public:
  // Every reference must outlive this object. `sessions` keeps the sessions that admitted (see
  // session_cache.hpp); the process's one cache unless a test brings its own.
  AccessCheck(database::Database& db, socketclients::Outbox& outbox, base::Clock& clock,
              presence::SessionCache& sessions = presence::Sessions())
      : db_(db), outbox_(outbox), clock_(clock), sessions_(sessions) {}

  // Selects the session check when "X-Authorization" is exactly 36 bytes long (the API key is then not
  // looked at), else the API key check when "X-Api-Key" is 36 bytes long, else refuses (Permission).
  base::Result<base::Caller> requestAccessValidation(const platform::http::Request& req);

  // Admits a request whose "X-Authorization" names an unexpired session of a user who is not
  // deactivated. Sessions are stored by the digest of their token; the digest of the header must equal
  // the stored id byte for byte. Refusals: NotFound (no such session, or its user is deactivated),
  // Permission (expired), Database. A session read less than a second ago is served from the cache
  // (its expiry is checked at every use); a row changed behind the server's back is seen within
  // about a second.
  base::Result<base::Caller> userSessionValidation(const platform::http::Request& req);

  // Admits a request whose "X-Api-Key" names a key of an active owner who still holds
  // "user_profile.api_keys" (looked up by the key's stored form, administration::StoredApiKeyToken); a key whose owner lost that permission is deleted. An admitted use raises
  // the key's usage count by one in the database and, once that is stored, tells the owner's profile
  // pages (SentCmdNewApiKeyUsageCount). Refusals: NotFound (no such key), Permission (the owner is
  // deactivated or lacks the permission), Database.
  base::Result<base::Caller> userApikeyTokenValidation(const platform::http::Request& req);

 private:
  database::Database& db_;
  socketclients::Outbox& outbox_;
  base::Clock& clock_;
  presence::SessionCache& sessions_;
};

}  // namespace router
