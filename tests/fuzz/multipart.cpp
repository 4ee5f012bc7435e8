// multipart/form-data bodies (platform::multipart) as an avatar upload or a form post sends them.
// Input: the Content-Type value, a line feed, then the body. The body is parsed with the default limits
// and with small ones, and decoded into a request record as a handler does.
#include <string>

#include "fuzz_check.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/parsing.hpp"
#include "platform/http.hpp"
#include "platform/multipart.hpp"

namespace {

void checkForm(const platform::multipart::Form& form, std::string_view body,
               const platform::multipart::Limits& limits) {
  FUZZ_CHECK(form.parts.size() >= 1 && form.parts.size() <= limits.maxParts);
  std::size_t total = 0;
  for (const auto& part : form.parts) {
    // Every part's data lies inside the body it was cut from.
    FUZZ_CHECK(part.data.data() >= body.data() && part.data.data() + part.data.size() <= body.data() + body.size());
    FUZZ_CHECK(part.data.size() <= limits.maxPartBytes);
    FUZZ_CHECK(!part.name.empty());
    FUZZ_CHECK(part.header("Content-Disposition").has_value());
    total += part.data.size();
  }
  FUZZ_CHECK(total <= limits.maxTotalBytes);
  std::size_t files = 0;
  for (const auto& part : form.parts) {
    if (!part.isFile()) continue;
    ++files;
    FUZZ_CHECK(form.file(part.name) != nullptr);
  }
  FUZZ_CHECK(form.fields().size() + files == form.parts.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const std::size_t nl = input.find('\n');
  const std::string_view contentType = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const auto boundary = platform::multipart::BoundaryFromContentType(contentType);
  if (boundary) FUZZ_CHECK(platform::multipart::IsValidBoundary(*boundary));

  const platform::multipart::Limits defaults;
  const platform::multipart::Limits small{
      .maxParts = 3, .maxHeaderBytes = 64, .maxPartBytes = 100, .maxTotalBytes = 150};
  const auto whole = platform::multipart::ParseForm(contentType, body, defaults);
  if (whole) {
    checkForm(*whole, body, defaults);
  } else {
    FUZZ_CHECK(whole.error().kind == base::ErrorKind::InvalidInput);
  }
  const auto bounded = platform::multipart::ParseForm(contentType, body, small);
  if (bounded) {
    checkForm(*bounded, body, small);
    // Tighter limits only refuse more: what they accept, the defaults accept the same way.
    FUZZ_CHECK(whole && whole->parts.size() == bounded->parts.size());
  } else if (whole) {
    FUZZ_CHECK(bounded.error().code == platform::multipart::kTooLarge);
  }

  platform::http::Request req;
  req.headers.emplace_back("Content-Type", std::string(contentType));
  req.body = std::string(body);
  structs::AddNotificationRequest record;
  (void)utils::DecodeBody(req, structs::Ref(record));
  return 0;
}
