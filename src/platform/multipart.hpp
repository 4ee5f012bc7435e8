#pragma once
// multipart/form-data parsing for request bodies. The input is hostile: every length is bounded, a
// truncated or malformed body is refused as a whole, and nothing is read outside the given buffer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform::multipart {

// Longest boundary a sender may use (RFC 2046).
inline constexpr std::size_t kMaxBoundaryLength = 70;

struct Limits {
  std::size_t maxParts = 1000;
  std::size_t maxHeaderBytes = 16 * 1024;     // one part's header block, without the blank line
  std::size_t maxPartBytes = 100u << 20;      // one part's data
  std::size_t maxTotalBytes = 100u << 20;     // the data of all parts together
};

struct Part {
  std::string name;      // Content-Disposition "name"
  std::string filename;  // Content-Disposition "filename" as sent (never use it as a path); empty if none
  // The part's header lines in order, names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first "Content-Type" header's value exactly as sent (blanks around it removed); empty if absent.
  std::string contentType;
  // The part's bytes. Points into the body given to Parse, which must outlive the part.
  std::string_view data;

  // A part is a file when it names a non-empty filename; otherwise it is a plain form field.
  bool isFile() const { return !filename.empty(); }
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Every failure is of kind InvalidInput. Error::code tells a passed limit (kTooLarge) from a body that is
// not well formed (0: also truncated input and a bad boundary).
inline constexpr unsigned kTooLarge = 413;

// Splits `body` into its parts. Succeeds only for a complete body: an opening delimiter (optionally after
// a preamble), every part with a header block that holds a valid form-data Content-Disposition with a
// name, and the closing delimiter "--boundary--" (whatever follows it is ignored). Lines end in CRLF.
base::Result<std::vector<Part>> Parse(std::string_view body, std::string_view boundary,
                                              const Limits& limits = {});

// The boundary parameter of a "multipart/form-data" Content-Type value (quoted or not), or nullopt when
// the media type is another one or the boundary is missing or invalid (empty, longer than 70, characters
// outside RFC 2046's set).
std::optional<std::string> BoundaryFromContentType(std::string_view contentType);

// True when `boundary` is 1 to 70 characters of RFC 2046's boundary alphabet, not ending in a space.
bool IsValidBoundary(std::string_view boundary);

// A parsed form: Parse() applied to a request's Content-Type and body.
struct Form {
  std::vector<Part> parts;
  // The first file part of that field name, or nullptr.
  const Part* file(std::string_view name) const;
  // The plain fields (non-file parts) as name/value pairs in body order.
  std::vector<std::pair<std::string, std::string>> fields() const;
};

// Reads a multipart form from a request's Content-Type header value and body. Fails when the content type
// is not multipart/form-data with a valid boundary, or as Parse does.
base::Result<Form> ParseForm(std::string_view contentType, std::string_view body,
                                     const Limits& limits = {});

}  // namespace platform::multipart
