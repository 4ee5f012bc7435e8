#pragma once
// application/x-www-form-urlencoded text (bodies and query strings) and header values of the form
// "type; key=value; key="quoted value"" (Content-Type, Content-Disposition).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into decoded pairs in order; repeated keys stay repeated, empty segments are skipped,
// a key without "=" has the empty value. Fails (kind InvalidInput, with a reason that holds no received
// value) on a bad escape.
base::Result<Pairs> ParseUrlEncoded(std::string_view text);

// A header value split into its leading token and its parameters.
struct MediaType {
  std::string type;  // lower-cased, blanks removed ("multipart/form-data", "form-data")
  Pairs params;      // names lower-cased, values unquoted, in order
  // The parameter's value, or nullopt.
  std::optional<std::string_view> param(std::string_view name) const;
};

// Parses "type; name=value; name="quoted \" value"". Fails on an empty type, a parameter without "=",
// a parameter name that is not a token, an unterminated quoted string, or a repeated parameter name
// (kind InvalidInput).
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace platform::form
