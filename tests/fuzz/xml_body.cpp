// XML request bodies (utils::DecodeXml, and DecodeBody for the XML content types) decoded into request
// records with text, integer, boolean, list and raw JSON fields. Input: the body.
#include "fuzz_check.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/parsing.hpp"
#include "platform/http.hpp"

namespace fuzzrecords {

// Every kind of field a request record may have.
struct AllKinds {
  std::string Text;
  std::uint8_t Small = 0;
  std::int64_t Number = 0;
  bool Flag = false;
  structs::List<std::string> Names;
  structs::List<std::int64_t> Numbers;
  structs::RawJson Raw;
};
const structs::RecordInfo& describeRecord(std::type_identity<AllKinds>);
OPSDESK_DESCRIBE(AllKinds, "", field<&AllKinds::Text>("Text"), field<&AllKinds::Small>("Small"),
                 field<&AllKinds::Number>("Number"), field<&AllKinds::Flag>("Flag"),
                 field<&AllKinds::Names>("Names"), field<&AllKinds::Numbers>("Numbers").jsonKey("numbers"),
                 field<&AllKinds::Raw>("Raw"))

}  // namespace fuzzrecords

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzzrecords::AllKinds all;
  const auto ok = utils::DecodeXml(text, structs::Ref(all));
  // A failure names no received value (bodies hold passwords): no message of ours holds a "|", so one
  // in the reason can only come from the input.
  if (!ok) FUZZ_CHECK(ok.error().find('|') == std::string::npos);

  for (const char* type : {"application/xml", "text/xml; charset=utf-8"}) {
    platform::http::Request req;
    req.headers.emplace_back("Content-Type", type);
    req.body = std::string(text);
    structs::MachinesBody machines;
    structs::CreateEquipmentDocumentationRequest documentation;
    (void)utils::DecodeBody(req, structs::Ref(machines));
    (void)utils::DecodeBody(req, structs::Ref(documentation));
  }
  return 0;
}
