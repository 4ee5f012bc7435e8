// HTTP requests as a connection reads them: Beast's parser with the limits the server sets on it
// (detail::ConfigureRequestParser), the header and then the body (detail::ParseBody), pipelined
// requests one after another while the connection is kept alive, each turned into the platform's
// Request (detail::ToRequest) and dispatched through a router whose handlers decode route parameters,
// the query and the body (JSON, form, multipart or XML, by Content-Type) into request records. Input:
// the bytes a client sends, delivered in small pieces.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_check.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/parsing.hpp"
#include "platform/http.hpp"
#include "platform/http_request.hpp"
#include "platform/wsproto.hpp"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A synchronous stream that returns the input in the pieces `chunks` gives, then end of file.
class PieceStream {
 public:
  explicit PieceStream(std::string_view input) : input_(input), chunks_(input) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (at_ == input_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(input_.data() + at_, std::min(chunks_.next(), input_.size() - at_)));
    at_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view input_;
  fuzz::ChunkSizes chunks_;
  std::size_t at_ = 0;
};

const platform::http::ServerOptions& options() {
  static const platform::http::ServerOptions o = [] {
    platform::http::ServerOptions s;
    // Small limits, so that inputs of a few kilobytes reach both of them.
    s.headerLimit = 2048;
    s.bodyLimit = 4096;
    return s;
  }();
  return o;
}

template <class R>
void decodeBody(const platform::http::Request& req, platform::http::Response& res) {
  R record;
  const auto ok = utils::DecodeBody(req, structs::Ref(record));
  // The reason goes into the log: it never quotes the body, and no message of ours holds a "|".
  if (!ok) FUZZ_CHECK(ok.error().find('|') == std::string::npos);
  res.text(ok ? 200 : 400, ok ? "" : ok.error());
}

const platform::http::Router& router() {
  static platform::http::Router* r = [] {
    auto* router = new platform::http::Router;
    auto v1 = router->group("/v1");
    v1.use([](platform::http::Request& req, platform::http::Response& res) {
      return req.header("X-Api-Key").value_or("") != "stop";
    });
    v1.get("/grouptasks/:category/steps/:groupTaskId",
           [](platform::http::Request& req, platform::http::Response& res) {
             structs::GroupTaskStepsRequest params;
             structs::PageQuery query;
             const auto a = utils::DecodeParams(req, structs::Ref(params));
             const auto b = utils::DecodeQuery(req, structs::Ref(query));
             FUZZ_CHECK(!a || params.Category == req.params["category"]);
             res.text(a && b ? 200 : 422, "");
           });
    v1.get("/notifications", [](platform::http::Request& req, platform::http::Response& res) {
      structs::AddNotificationRequest query;
      const auto ok = utils::DecodeQuery(req, structs::Ref(query));
      res.text(ok ? 200 : 422, "");
    });
    v1.post("/notifications", decodeBody<structs::AddNotificationRequest>);
    v1.post("/equipment/documentation", decodeBody<structs::CreateEquipmentDocumentationRequest>);
    v1.put("/machines", decodeBody<structs::MachinesBody>);
    v1.patch("/users/:idForDeletion", decodeBody<structs::UserLoginRequest>);
    v1.del("/users/:idForDeletion", [](platform::http::Request& req, platform::http::Response& res) {
      res.sendStatus(req.params.count("idForDeletion") ? 204 : 500);
    });
    return router;
  }();
  return *r;
}

void answer(platform::http::Request& req, const std::size_t fieldCount) {
  FUZZ_CHECK(req.headers.size() == fieldCount);
  FUZZ_CHECK(req.body.size() <= options().bodyLimit);
  FUZZ_CHECK(!req.path.empty());
  const std::string_view raw = req.rawPath();
  FUZZ_CHECK(raw == "/" || req.target.find(raw) != std::string::npos);
  if (req.websocketUpgrade) {
    const auto key = req.headerOr("Sec-WebSocket-Key");
    if (platform::ws::ValidClientKey(key)) FUZZ_CHECK(platform::ws::AcceptKey(key).size() == 28);
  }
  platform::http::Response res;
  router().dispatch(req, res);
  FUZZ_CHECK(res.status >= 100 && res.status <= 999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceStream stream(fuzz::AsText(data, size));
  beast::flat_buffer buffer;
  // At most a few pipelined requests: their number, not their size, is what would make a run slow.
  for (int n = 0; n < 8; ++n) {
    platform::http::detail::RequestParser parser;
    platform::http::detail::ConfigureRequestParser(parser, options());
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return 0;
    // The body as the connection reads it: ParseBody on what is buffered, another read while it
    // needs more, no answer when the input ends first.
    while (!parser.is_done()) {
      const auto buffered = buffer.data();
      buffer.consume(platform::http::detail::ParseBody(
          parser, {static_cast<const char*>(buffered.data()), buffered.size()}, ec));
      if (ec && ec != bhttp::error::need_more) return 0;
      if (ec) {
        const std::size_t n = stream.read_some(buffer.prepare(64 * 1024), ec);
        buffer.commit(n);
        if (ec) return 0;
      }
    }
    FUZZ_CHECK(parser.is_done());
    platform::http::detail::RequestMessage message = parser.release();
    const bool keepAlive = message.keep_alive();
    const auto fieldCount = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
    platform::http::Request req = platform::http::detail::ToRequest(message, "127.0.0.1");
    FUZZ_CHECK(message.body().empty());
    answer(req, fieldCount);
    if (!keepAlive) return 0;
  }
  return 0;
}
