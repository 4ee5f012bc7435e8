#pragma once
// Who is asking: the identity that admission (an HTTP access check or the /ws admission) established,
// handed to handlers and operations as a value instead of as request-local text.
#include <string>

namespace base {

struct Caller {
  std::string userId;
  // How the caller was admitted: the stored id of its login session (the digest of the token), or the
  // id of the API key it used. Exactly one of them is set.
  std::string sessionId;
  std::string apiKeyId;
};

}  // namespace base
