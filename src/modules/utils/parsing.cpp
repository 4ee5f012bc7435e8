/*
 * Fills request records from JSON, form, multipart, XML, query or path parameters, using the
 * record's field descriptions to find each target and its type. DecodeBody chooses a decoder by
 * media type. JSON is validated whole, then MemberScanner cuts out each top-level value and
 * assignJson converts it; the other formats become name/value pairs for DecodePairs. Input names
 * that match no field are ignored. Fields are assigned as they are met, so an error can leave a
 * record partly filled.
 */
#include "modules/utils/parsing.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <set>

#include <pugixml.hpp>

#include "base/text.hpp"
#include "platform/multipart.hpp"

namespace utils {
namespace {

using structs::FieldInfo;
using structs::List;
using structs::RawJson;
using structs::RecordRef;
using Json = nlohmann::json;

// Two passes, so that an exact key beats an earlier field that matches only when case is ignored.
// Returns null when neither pass finds one.
const FieldInfo* fieldByKey(const RecordRef& ref, std::string_view key) {
  for (const FieldInfo& f : *ref.info)
    if (f.key == key) return &f;
  for (const FieldInfo& f : *ref.info)
    if (base::iequals(f.key, key)) return &f;
  return nullptr;
}

// A single pass without regard to case: the first field in description order wins, whether its
// name or its key matched.
const FieldInfo* fieldByName(const RecordRef& ref, std::string_view name) {
  for (const FieldInfo& f : *ref.info)
    if (base::iequals(f.name, name) || base::iequals(f.key, name)) return &f;
  return nullptr;
}

// Labels a field in error messages as record name, dot, field name; the name is used here, not the
// input key.
std::string where(const RecordRef& ref, const FieldInfo& f) {
  return std::string(ref.info->name) + "." + std::string(f.name);
}

// Request records hold text, integers, booleans, lists of those and raw JSON; a field of another type
// is an error of the record's description.
DecodeResult notDecodable(const RecordRef& ref, const FieldInfo& f) {
  return std::unexpected("field " + where(ref, f) + " cannot be decoded");
}

// Floats get their own wording because an integer field refuses them, even when the value is
// whole, as in 1.0.
const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number (not an integer)";
    default: return "number";
  }
}

// ---- JSON -------------------------------------------------------------------------------------------

// Walks text that nlohmann has already accepted, to find the exact bytes of each top-level member's
// value. Every step is still bounds-checked.
class MemberScanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner and the slices it returns.
  explicit MemberScanner(std::string_view text) : s_(text) {}

  void skipWs() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // Leading blanks are consumed even when the character does not match, but the character itself
  // stays, so the caller can try another one.
  bool eat(char c) {
    skipWs();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipWs();
    return i_ < s_.size() && s_[i_] == c;
  }
  // nlohmann accepts a leading byte order mark, so it has to be stepped over here or the opening
  // brace would not be found. Sets an absolute position, so call it before any other step.
  void skipBom() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  }
  std::size_t pos() const { return i_; }

  // A string literal starting at the current position; returns its text including the quotes.
  std::optional<std::string_view> stringLiteral() {
    skipWs();
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const std::size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    // A backslash advances two bytes so that an escaped quote does not end the string; that jump
    // can pass the end of the text, hence >= rather than ==.
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    return s_.substr(start, i_ - start);
  }

  // Any value starting at the current position; returns its text.
  std::optional<std::string_view> value() {
    skipWs();
    if (i_ >= s_.size()) return std::nullopt;
    const std::size_t start = i_;
    const char c = s_[i_];
    if (c == '"') return stringLiteral();
    if (c == '{' || c == '[') {
      // Braces and brackets share one counter, which is enough because the validated text already
      // pairs them correctly. For [1,[2]] the depth runs 1, 2, 1, 0 and the slice is all seven
      // characters.
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          // Strings are skipped whole, so a bracket inside one, as in {"a":"}"}, is not counted.
          if (!stringLiteral()) return std::nullopt;
          continue;
        }
        // Advancing before the depth test puts the closing bracket inside the returned slice.
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return s_.substr(start, i_ - start);
      }
      return std::nullopt;
    }
    // Numbers, true, false and null have no end mark of their own; they run up to a comma, a
    // closing bracket or a blank.
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\t' && s_[i_] != '\r' && s_[i_] != '\n')
      ++i_;
    if (i_ == start) return std::nullopt;
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// For lists, j is the offending element when one is at fault, so the message names that element's
// kind rather than "array".
DecodeResult mismatch(const RecordRef& ref, const FieldInfo& f, const Json& j, std::string_view expected) {
  return std::unexpected("json: cannot unmarshal " + std::string(kindName(j)) + " into field " + where(ref, f) +
                         " of type " + std::string(expected));
}

// The unsigned case must be tested first: nlohmann stores non-negative integers as unsigned, and
// is_number_integer is true for them too. Without the limit, 9223372036854775808 would turn
// negative in the cast.
std::optional<std::int64_t> jsonInt(const Json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// Converts one value, given as its exact source text, to the type of the field. There is no
// coercion between kinds: the string "5" is refused by an integer field.
DecodeResult assignJson(const RecordRef& ref, const FieldInfo& f, std::string_view raw) {
  const structs::ValueRef value = f.value(ref.object);
  // Raw fields come before parsing so that their bytes are kept as sent, including spacing and
  // number spelling. A null is therefore stored as the text null and marked present, unlike in the
  // other field types.
  if (auto* target = std::get_if<RawJson*>(&value)) {
    (*target)->text = std::string(raw);
    (*target)->present = true;
    return {};
  }
  const Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded()) return std::unexpected("json: invalid value for field " + where(ref, f));
  if (j.is_null()) return {};  // null leaves the field unchanged

  return std::visit(
      [&](auto target) -> DecodeResult {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!j.is_string()) return mismatch(ref, f, j, "string");
          *target = j.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          const auto v = jsonInt(j);
          // The range is checked on the 64-bit value before narrowing; 256 would otherwise become
          // 0.
          if (!v || *v < 0 || *v > 255) return mismatch(ref, f, j, "uint8");
          *target = static_cast<std::uint8_t>(*v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          const auto v = jsonInt(j);
          if (!v) return mismatch(ref, f, j, "int");
          *target = *v;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!j.is_boolean()) return mismatch(ref, f, j, "bool");
          *target = j.get<bool>();
        } else if constexpr (std::is_same_v<T, List<std::string>>) {
          if (!j.is_array()) return mismatch(ref, f, j, "[]string");
          // Collected in a local list first, so a bad element leaves the field's previous list in
          // place.
          std::vector<std::string> items;
          for (const Json& e : j) {
            // A null element becomes empty text and keeps its position: ["a",null] gives two
            // items. A null in place of the whole list was handled above.
            if (e.is_null()) {
              items.emplace_back();
            } else if (e.is_string()) {
              items.push_back(e.get<std::string>());
            } else {
              return mismatch(ref, f, e, "[]string");
            }
          }
          *target = std::move(items);
        } else if constexpr (std::is_same_v<T, List<std::int64_t>>) {
          if (!j.is_array()) return mismatch(ref, f, j, "[]int");
          std::vector<std::int64_t> items;
          for (const Json& e : j) {
            // A null element counts as 0, matching the empty text used in string lists.
            const auto v = e.is_null() ? std::optional<std::int64_t>(0) : jsonInt(e);
            if (!v) return mismatch(ref, f, e, "[]int");
            items.push_back(*v);
          }
          *target = std::move(items);
        } else {
          return notDecodable(ref, f);
        }
        return {};
      },
      value);
}

// ---- pairs ------------------------------------------------------------------------------------------

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Empty text counts as 0, so a form field left blank is not an error.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return 0;
  // from_chars does not accept a plus sign, so one is removed by hand: "+5" gives 5 and a lone "+"
  // is refused.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in ec, while trailing text shows in end: "12x" stops at the x and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Read into a wider type so that 256 is seen as out of range instead of wrapping. Unlike parseInt,
// a leading plus sign is refused; empty text is again 0.
std::optional<std::uint8_t> parseU8(std::string_view s) {
  if (s.empty()) return 0;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// Only the listed spellings count, so "yes" or "tRUE" is an error rather than false. Empty text is
// false.
std::optional<bool> parseBool(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// The returned view points into storage, which the caller must keep alive while using it. A header
// that cannot be parsed gives an empty type, which DecodeBody then reports as unsupported.
std::string_view mediaType(std::string_view contentType, std::string& storage) {
  auto parsed = platform::form::ParseMediaType(contentType);
  if (!parsed) return {};
  storage = std::move(parsed->type);
  return storage;
}

}  // namespace

// The syntax of the whole text is checked before the first assignment, so malformed JSON leaves
// the record untouched. A wrong type is found later, when earlier members have already been
// stored. When a key is repeated, a later non-null value replaces the earlier one.
DecodeResult DecodeJson(std::string_view text, const RecordRef& ref) {
  bool valid = false;
  try {
    valid = Json::accept(text);
  } catch (...) {
    valid = false;
  }
  if (!valid) return std::unexpected("invalid JSON");

  MemberScanner scan(text);
  scan.skipBom();
  // In validated text a value starting with n can only be null.
  if (scan.peek('n')) return {};  // a null body leaves the record as it is
  if (!scan.eat('{')) return std::unexpected("json: cannot unmarshal a non-object into " + std::string(ref.info->name));
  if (scan.eat('}')) return {};
  while (true) {
    const auto keyLiteral = scan.stringLiteral();
    if (!keyLiteral || !scan.eat(':')) return std::unexpected("invalid JSON");
    const auto value = scan.value();
    if (!value) return std::unexpected("invalid JSON");
    // The key is parsed as JSON to resolve its escapes, so a key written with them still finds its
    // field.
    const Json key = Json::parse(*keyLiteral, nullptr, false);
    if (!key.is_string()) return std::unexpected("invalid JSON");
    if (const FieldInfo* f = fieldByKey(ref, key.get_ref<const std::string&>())) {
      try {
        if (auto ok = assignJson(ref, *f, *value); !ok) return ok;
      } catch (const std::exception&) {
        return std::unexpected("json: cannot decode field " + where(ref, *f));
      }
    }
    if (scan.eat(',')) continue;
    if (scan.eat('}')) return {};
    return std::unexpected("invalid JSON");
  }
}

// Applies the pairs in order, stopping at the first bad value. For a repeated name, a scalar field
// keeps the last value and a list field collects them all.
DecodeResult DecodePairs(const platform::form::Pairs& pairs, const RecordRef& ref, bool trimNumbers) {
  // Lists are replaced, not appended to, by the first value of a decode.
  std::set<const FieldInfo*> listsStarted;
  for (const auto& [name, value] : pairs) {
    const FieldInfo* f = fieldByName(ref, name);
    if (!f) continue;
    // Used for numbers and booleans; text fields take the untrimmed value. Without trimming, " 5 "
    // is refused.
    const std::string_view number = trimNumbers ? trimBlanks(value) : std::string_view(value);
    // Tracked by field rather than by input name, so values sent under a field's name and under
    // its key land in the same list. With ids=1&ids=2 the first pair clears the old content and
    // the second appends.
    const bool first = listsStarted.insert(f).second;
    DecodeResult result = std::visit(
        [&](auto target) -> DecodeResult {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *target = value;
          } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            const auto v = parseU8(number);
            if (!v) return std::unexpected("invalid uint8 value for field " + where(ref, *f));
            *target = *v;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            const auto v = parseInt(number);
            if (!v) return std::unexpected("invalid integer value for field " + where(ref, *f));
            *target = *v;
          } else if constexpr (std::is_same_v<T, bool>) {
            const auto v = parseBool(number);
            if (!v) return std::unexpected("invalid boolean value for field " + where(ref, *f));
            *target = *v;
          } else if constexpr (std::is_same_v<T, List<std::string>>) {
            if (first) target->clear();
            target->push_back(value);
            target->present = true;
          } else if constexpr (std::is_same_v<T, List<std::int64_t>>) {
            const auto v = parseInt(number);
            if (!v) return std::unexpected("invalid integer value for field " + where(ref, *f));
            // Cleared only after the number has parsed, so a bad first value does not empty the
            // list.
            if (first) target->clear();
            target->push_back(*v);
            target->present = true;
          } else if constexpr (std::is_same_v<T, RawJson>) {
            target->text = value;
            target->present = true;
          } else {
            return notDecodable(ref, *f);
          }
          return {};
        },
        f->value(ref.object));
    if (!result) return result;
  }
  return {};
}

// Turns each element directly under the root into a pair of element name and text, then converts
// them as form fields are. Attributes and the content of deeper elements are not read.
DecodeResult DecodeXml(std::string_view text, const RecordRef& ref) {
  try {
    pugi::xml_document doc;
    // pugixml's default flags drop a DOCTYPE silently; parse_doctype keeps it as a node, which the
    // loop below needs in order to refuse it.
    const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                        pugi::encoding_utf8);
    if (!parsed) return std::unexpected(std::string("xml: ") + parsed.description());
    for (pugi::xml_node node : doc.children())
      if (node.type() == pugi::node_doctype) return std::unexpected("xml: DOCTYPE is not allowed");
    const pugi::xml_node root = doc.document_element();
    if (!root) return std::unexpected("xml: no root element");

    platform::form::Pairs pairs;
    for (pugi::xml_node child : root.children()) {
      if (child.type() != pugi::node_element) continue;
      // Text can be split into several nodes, so the pieces are joined: a<![CDATA[b]]> gives "ab".
      std::string value;
      for (pugi::xml_node part : child.children())
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) value += part.value();
      pairs.emplace_back(child.name(), std::move(value));
    }
    // Numbers are trimmed because indented XML often puts line breaks and spaces around a value.
    return DecodePairs(pairs, ref, true);
  } catch (const std::exception&) {
    return std::unexpected("xml: cannot decode");
  }
}

DecodeResult DecodeBody(const platform::http::Request& req, const RecordRef& ref) {
  const auto contentType = req.header("Content-Type");
  if (!contentType) return std::unexpected("missing Content-Type");
  std::string storage;
  const std::string_view type = mediaType(*contentType, storage);
  // The suffix test covers types such as application/problem+json; the slash is required so that a
  // bare "+json" does not pass.
  if (type == "application/json" || (type.find('/') != std::string_view::npos && type.ends_with("+json")))
    return DecodeJson(req.body, ref);
  if (type == "application/x-www-form-urlencoded") {
    auto pairs = platform::form::ParseUrlEncoded(req.body);
    if (!pairs) return std::unexpected(pairs.error().message);
    return DecodePairs(*pairs, ref);
  }
  if (type == "multipart/form-data") {
    // Takes the full header, not the bare type, because the boundary is one of its parameters.
    auto form = platform::multipart::ParseForm(*contentType, req.body);
    if (!form) return std::unexpected("multipart: " + form.error().message);
    return DecodePairs(form->fields(), ref);
  }
  if (type == "application/xml" || type == "text/xml") return DecodeXml(req.body, ref);
  return std::unexpected("unsupported Content-Type");
}

// An empty query holds no pairs to apply, and fields that the query does not name keep their
// values, so defaults must be set beforehand.
DecodeResult DecodeQuery(const platform::http::Request& req, const RecordRef& ref) {
  auto pairs = platform::form::ParseUrlEncoded(req.query);
  if (!pairs) return std::unexpected(pairs.error().message);
  return DecodePairs(*pairs, ref);
}

// Path parameters are copied into pairs so that they follow the same name matching and conversion
// rules as form fields.
DecodeResult DecodeParams(const platform::http::Request& req, const RecordRef& ref) {
  platform::form::Pairs pairs(req.params.begin(), req.params.end());
  return DecodePairs(pairs, ref);
}

}  // namespace utils
