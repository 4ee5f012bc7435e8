/*
 * Turns form text and parameterised header values into owned strings, working through views of the
 * input so that only decoded or unquoted results are copied. Both parsers cut the handled part off
 * the front of a view until it is empty. The first malformed piece ends the parse through refused
 * with a fixed reason, and the pairs gathered so far are discarded.
 */
#include "platform/form.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <vector>

namespace platform::form {
namespace {

bool isTokenChar(unsigned char c) {
  // Control characters, space, DEL and every non-ASCII byte are refused here; the separators below
  // are the printable characters that end a token.
  if (c <= 32 || c >= 127) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::unexpected<base::Error> refused(std::string reason) {
  return base::Fail(base::ErrorKind::InvalidInput, std::move(reason));
}

}  // namespace

base::Result<Pairs> ParseUrlEncoded(std::string_view text) {
  Pairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view segment = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (segment.empty()) continue;
    const std::size_t eq = segment.find('=');
    // The raw text is split before decoding, so an escaped "&" or "=" stays data: "a=1%262" gives
    // the one pair "a", "1&2". Only the first "=" splits, so "a=b=c" has the value "b=c".
    auto key = base::PercentDecodeStrict(segment.substr(0, eq), true);
    auto value = base::PercentDecodeStrict(eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1), true);
    if (!key || !value) return refused("invalid URL escape");
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// The view points into this object's params, so it must not outlive them.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (base::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

base::Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  const std::size_t semi = value.find(';');
  result.type = base::toLowerAscii(trim(value.substr(0, semi)));
  if (result.type.empty()) return refused("missing media type");
  // "/" is a separator to isTokenChar, so it is let through here; "form-data" without one passes
  // too.
  for (unsigned char c : result.type)
    if (!isTokenChar(c) && c != '/') return refused("invalid media type");

  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') {  // tolerate empty parameters ("a/b;;c=d", a trailing ";")
      rest.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < rest.size() && isTokenChar(static_cast<unsigned char>(rest[i]))) ++i;
    if (i == 0) return refused("invalid parameter name");
    std::string name = base::toLowerAscii(rest.substr(0, i));
    rest = trim(rest.substr(i));
    if (rest.empty() || rest.front() != '=') return refused("parameter without value");
    rest = trim(rest.substr(1));

    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      while (j < rest.size()) {
        const char c = rest[j];
        if (c == '\\') {
          // Leaves closed false, so a backslash as the last character is refused below as
          // unterminated.
          if (j + 1 >= rest.size()) break;
          val.push_back(rest[j + 1]);
          j += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++j;
          break;
        }
        if (c == '\r' || c == '\n' || c == '\0') return refused("invalid character in quoted value");
        val.push_back(c);
        ++j;
      }
      if (!closed) return refused("unterminated quoted value");
      // j is just past the closing quote, so a ";" inside the quotes never ends the parameter.
      rest = trim(rest.substr(j));
    } else {
      std::size_t j = 0;
      while (j < rest.size() && isTokenChar(static_cast<unsigned char>(rest[j]))) ++j;
      // Also reached when nothing follows the "=": "a=" is refused, while a="" gives an empty
      // value.
      if (j == 0) return refused("empty parameter value");
      val = std::string(rest.substr(0, j));
      rest = trim(rest.substr(j));
    }
    if (!rest.empty() && rest.front() != ';') return refused("junk after parameter value");
    result.params.emplace_back(std::move(name), std::move(val));
  }
  // Repeats are found by sorting the names once: a check per parameter against those before it made a
  // header of many thousands of parameters cost quadratic time on every body decode.
  std::vector<std::string_view> names;
  // The views stay valid because params no longer changes; sorting them leaves the parameters in
  // their received order. Names are already lower-cased, so "A=1; a=2" counts as a repeat.
  names.reserve(result.params.size());
  for (const auto& [name, _] : result.params) names.push_back(name);
  std::ranges::sort(names);
  if (std::ranges::adjacent_find(names) != names.end()) return refused("repeated parameter");
  return result;
}

}  // namespace platform::form
