#pragma once
// Decoders that fill a described record (structs/fields.hpp) from JSON, form fields, XML, a query string
// or route parameters. They never throw; a failure carries a reason text that never quotes a received
// value (bodies hold passwords). On failure the record may be partly filled.
#include <expected>
#include <string>
#include <string_view>

#include "modules/structs/fields.hpp"
#include "platform/form.hpp"
#include "platform/http.hpp"

namespace utils {

using DecodeResult = std::expected<void, std::string>;

// A JSON object; keys match field keys without regard to ASCII case, unknown keys are ignored, null
// leaves a field as it is. A value of the wrong JSON type (a number for text, 1.5 or 256 for an unsigned
// 8-bit field, ...) fails. Raw fields keep the value's text exactly as it appears in `text`.
DecodeResult DecodeJson(std::string_view text, const structs::RecordRef& ref);

// Name/value pairs (form fields, query keys, route parameters, XML elements): a name matches a field's
// name or key without regard to ASCII case, unknown names are ignored, repeated names fill lists (and
// the last one wins otherwise). Integer and boolean fields need a valid value (empty means zero/false);
// `trimNumbers` first removes blanks around such values (XML does). Raw fields take the text as given.
DecodeResult DecodePairs(const platform::form::Pairs& pairs, const structs::RecordRef& ref,
                         bool trimNumbers = false);

// <Root><Field>value</Field>...</Root> with any root name; element names match as in DecodePairs. A
// document with a DOCTYPE is refused, so no entity is ever declared or expanded.
DecodeResult DecodeXml(std::string_view text, const structs::RecordRef& ref);

// The body, by its Content-Type: "application/json" or any "+json" type as JSON,
// "application/x-www-form-urlencoded" and "multipart/form-data" as form fields, "application/xml" and
// "text/xml" as XML (parameters such as "; charset=utf-8" allowed). Any other or no Content-Type fails.
DecodeResult DecodeBody(const platform::http::Request& req, const structs::RecordRef& ref);

// The query string as pairs; a non-integer value for an integer field fails.
DecodeResult DecodeQuery(const platform::http::Request& req, const structs::RecordRef& ref);

// The matched route's parameters as pairs.
DecodeResult DecodeParams(const platform::http::Request& req, const structs::RecordRef& ref);

// Convenience: JSON text into a record (for example a stored JSON object).
template <structs::Described R>
DecodeResult FromJson(std::string_view text, R& out) {
  return DecodeJson(text, structs::Ref(out));
}

}  // namespace utils
