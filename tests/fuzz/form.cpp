// Our own text decoders for request heads and form bodies: percent decoding (lenient and strict, with
// and without "+" as a space), application/x-www-form-urlencoded pairs, header values of the form
// "type; name=value" (Content-Type, Content-Disposition), and the query string and form body decoded
// into request records. Input: one text, given to each of them.
#include <algorithm>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/parsing.hpp"
#include "platform/form.hpp"
#include "platform/http.hpp"

namespace {

void percentDecoding(std::string_view text) {
  for (bool plus : {false, true}) {
    const std::string lenient = base::PercentDecodeLenient(text, plus);
    FUZZ_CHECK(lenient.size() <= text.size());
    if (text.find('%') == std::string_view::npos) {
      std::string same(text);
      if (plus) std::replace(same.begin(), same.end(), '+', ' ');
      FUZZ_CHECK(lenient == same);
    }
    const auto strict = base::PercentDecodeStrict(text, plus);
    if (strict) FUZZ_CHECK(*strict == lenient);
  }
}

void urlEncoded(std::string_view text) {
  const auto pairs = platform::form::ParseUrlEncoded(text);
  if (!pairs) {
    FUZZ_CHECK(pairs.error().kind == base::ErrorKind::InvalidInput);
    return;
  }
  FUZZ_CHECK(pairs->size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1);
}

// A parsed media type written out again, every parameter value quoted with its specials escaped.
std::string render(const platform::form::MediaType& m) {
  std::string out = m.type;
  for (const auto& [name, value] : m.params) {
    out += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\0') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

void mediaType(std::string_view text) {
  const auto parsed = platform::form::ParseMediaType(text);
  if (!parsed) return;
  FUZZ_CHECK(!parsed->type.empty());
  FUZZ_CHECK(base::toLowerAscii(parsed->type) == parsed->type);
  FUZZ_CHECK(parsed->type.find_first_of(" \t") == std::string::npos);
  for (const auto& [name, value] : parsed->params) {
    FUZZ_CHECK(!name.empty() && base::toLowerAscii(name) == name);
    FUZZ_CHECK(parsed->param(name) == std::string_view(value));
  }
  const auto again = platform::form::ParseMediaType(render(*parsed));
  FUZZ_CHECK(again && again->type == parsed->type && again->params == parsed->params);
}

void records(std::string_view text) {
  platform::http::Request req;
  req.query = std::string(text);
  req.body = std::string(text);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  structs::AddNotificationRequest notification;
  structs::PageQuery page;
  structs::MachinesBody machines;
  (void)utils::DecodeQuery(req, structs::Ref(notification));
  (void)utils::DecodeQuery(req, structs::Ref(page));
  (void)utils::DecodeBody(req, structs::Ref(machines));
  const auto ok = utils::DecodeBody(req, structs::Ref(notification));
  // Decoding never quotes what it was given (bodies hold passwords): no message of ours holds a "|", so
  // one in the reason can only come from the input.
  if (!ok) FUZZ_CHECK(ok.error().find('|') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  percentDecoding(text);
  urlEncoded(text);
  mediaType(text);
  records(text);
  return 0;
}
