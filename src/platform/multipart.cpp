#include "platform/multipart.hpp"

#include <cctype>

#include "base/text.hpp"
#include "platform/form.hpp"

namespace platform::multipart {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

std::unexpected<base::Error> malformed(std::string message) {
  return base::Fail(base::ErrorKind::InvalidInput, std::move(message));
}
std::unexpected<base::Error> tooLarge(std::string message) {
  return base::Fail(base::ErrorKind::InvalidInput, std::move(message), kTooLarge);
}

// What follows a "--boundary" match at `pos` (just after the boundary text).
enum class After { Next, Close, NotDelimiter, Truncated };

// A delimiter is "--boundary" followed by "--" (the close delimiter) or by optional blanks and CRLF.
// Anything else means the bytes merely begin like a delimiter and belong to the data. `pos` is moved past
// the CRLF (Next) or past the "--" (Close).
After classify(std::string_view body, std::size_t& pos) {
  if (pos + 2 <= body.size() && body.substr(pos, 2) == "--") {
    pos += 2;
    return After::Close;
  }
  std::size_t i = pos;
  // Transport padding is bounded so a body of blanks cannot turn this into a long scan per candidate.
  while (i < body.size() && isBlank(body[i]) && i - pos < 256) ++i;
  if (i + 2 <= body.size()) {
    if (body.substr(i, 2) == kCrlf) {
      pos = i + 2;
      return After::Next;
    }
    return After::NotDelimiter;
  }
  if (i == body.size() || (i + 1 == body.size() && body[i] == '\r') ||
      (pos + 1 == body.size() && body[pos] == '-'))
    return After::Truncated;
  return After::NotDelimiter;
}

// Finds the next delimiter ("\r\n--boundary" that really is one) at or after `from`. On success
// `start` is the index of its CR and `pos`/`after` describe what follows.
base::Result<> findDelimiter(std::string_view body, std::string_view needle, std::size_t from,
                                         std::size_t& start, std::size_t& pos, After& after) {
  while (true) {
    const std::size_t hit = body.find(needle, from);
    if (hit == std::string_view::npos) return malformed("missing closing boundary");
    pos = hit + needle.size();
    after = classify(body, pos);
    if (after == After::Truncated) return malformed("missing closing boundary");
    if (after != After::NotDelimiter) {
      start = hit;
      return {};
    }
    from = hit + 1;
  }
}

base::Result<> parseHeaders(std::string_view block, Part& part) {
  while (!block.empty()) {
    const std::size_t end = block.find(kCrlf);
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    if (line.empty()) return malformed("empty header line");
    if (isBlank(line.front())) return malformed("folded header line");
    for (char c : line)
      if (c == '\r' || c == '\n' || c == '\0') return malformed("invalid character in header");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("malformed header line");
    const std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!isTokenChar(c)) return malformed("invalid header name");
    part.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }

  const auto disposition = part.header("Content-Disposition");
  if (!disposition) return malformed("missing Content-Disposition");
  auto parsed = form::ParseMediaType(*disposition);
  if (!parsed) return base::Fail(base::Prefixed("malformed Content-Disposition: ", std::move(parsed.error())));
  if (parsed->type != "form-data") return malformed("Content-Disposition is not form-data");
  const auto name = parsed->param("name");
  if (!name || name->empty()) return malformed("Content-Disposition without a name");
  part.name = std::string(*name);
  if (const auto filename = parsed->param("filename")) part.filename = std::string(*filename);
  if (const auto type = part.header("Content-Type")) part.contentType = std::string(*type);
  return {};
}

}  // namespace

std::optional<std::string_view> Part::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool IsValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength || boundary.back() == ' ') return false;
  static constexpr std::string_view kSpecials = "'()+_,-./:=? ";
  for (unsigned char c : boundary)
    if (!std::isalnum(c) && kSpecials.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

base::Result<std::vector<Part>> Parse(std::string_view body, std::string_view boundary,
                                              const Limits& limits) {
  if (boundary.size() > kMaxBoundaryLength) return malformed("boundary too long");
  if (!IsValidBoundary(boundary)) return malformed("invalid boundary");

  std::string needle = "\r\n--";
  needle += boundary;
  const std::string_view dash = std::string_view(needle).substr(2);  // "--boundary"

  // The opening delimiter starts the body or ends a preamble line.
  std::size_t pos = 0;
  After after = After::NotDelimiter;
  if (body.starts_with(dash)) {
    pos = dash.size();
    after = classify(body, pos);
    if (after == After::Truncated) return malformed("truncated boundary line");
  }
  if (after == After::NotDelimiter) {
    std::size_t start = 0;
    auto found = findDelimiter(body, needle, 0, start, pos, after);
    if (!found) return malformed("missing opening boundary");
  }
  if (after == After::Close) return malformed("no parts before the closing boundary");

  std::vector<Part> parts;
  std::size_t total = 0;
  while (after == After::Next) {
    if (parts.size() >= limits.maxParts) return tooLarge("too many parts");
    Part part;

    // Header block: lines up to an empty line. A part may have no header lines at all, which then
    // fails for the missing Content-Disposition.
    std::size_t dataStart = 0;
    std::string_view block;
    if (body.substr(pos, 2) == kCrlf) {
      dataStart = pos + 2;
    } else {
      const std::size_t window = limits.maxHeaderBytes + 4;
      const std::string_view rest = body.substr(pos, window);
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (body.size() - pos > limits.maxHeaderBytes + 2) return tooLarge("header block too large");
        return malformed("missing header end");
      }
      if (end > limits.maxHeaderBytes) return tooLarge("header block too large");
      block = rest.substr(0, end);
      dataStart = pos + end + 4;
    }
    if (auto ok = parseHeaders(block, part); !ok) return base::Fail(std::move(ok.error()));

    std::size_t start = 0;
    if (auto found = findDelimiter(body, needle, dataStart >= 2 ? dataStart - 2 : 0, start, pos, after); !found)
      return base::Fail(std::move(found.error()));
    // The CRLF before "--boundary" belongs to the delimiter. The search starts two bytes early because
    // a part without data may share that CRLF with the end of its header block.
    part.data = body.substr(dataStart, start > dataStart ? start - dataStart : 0);
    if (part.data.size() > limits.maxPartBytes) return tooLarge("part too large");
    total += part.data.size();
    if (total > limits.maxTotalBytes) return tooLarge("body too large");
    parts.push_back(std::move(part));
  }
  return parts;
}

std::optional<std::string> BoundaryFromContentType(std::string_view contentType) {
  auto parsed = form::ParseMediaType(contentType);
  if (!parsed || parsed->type != "multipart/form-data") return std::nullopt;
  const auto boundary = parsed->param("boundary");
  if (!boundary || !IsValidBoundary(*boundary)) return std::nullopt;
  return std::string(*boundary);
}

const Part* Form::file(std::string_view name) const {
  for (const Part& p : parts)
    if (p.isFile() && p.name == name) return &p;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Form::fields() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Part& p : parts)
    if (!p.isFile()) out.emplace_back(p.name, std::string(p.data));
  return out;
}

base::Result<Form> ParseForm(std::string_view contentType, std::string_view body, const Limits& limits) {
  auto parsed = form::ParseMediaType(contentType);
  if (!parsed || parsed->type != "multipart/form-data")
    return malformed("request Content-Type isn't multipart/form-data");
  const auto boundary = parsed->param("boundary");
  if (!boundary) return malformed("no multipart boundary param in Content-Type");
  auto parts = Parse(body, *boundary, limits);
  if (!parts) return base::Fail(std::move(parts.error()));
  return Form{std::move(*parts)};
}

}  // namespace platform::multipart
