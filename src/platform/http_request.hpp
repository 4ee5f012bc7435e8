#pragma once
// How the server reads one request with Beast: the limits it sets on the parser, and the platform
// Request it makes of a parsed message. Only for files that already include <boost/beast/http.hpp>
// (platform .cpp files and the fuzz targets): Beast types stay out of every other layer.
#ifndef BOOST_BEAST_HTTP_HPP
#error "include <boost/beast/http.hpp> before platform/http_request.hpp"
#endif

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace platform::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

// Puts the header and body limits of `options` on a parser that has not read anything yet.
void ConfigureRequestParser(RequestParser& parser, const ServerOptions& options);

// Hands a parser whose header is done the body bytes `buffered` (what the connection has read and
// not yet given to it); returns how many it took. `ec` is empty when the request is complete,
// http::error::need_more when more bytes must be read first, else the parser's error (body_limit, a
// bad chunk, ...). A chunked body is handed over only while at least 5 bytes are buffered: Beast's
// parser fails an assertion (and aborts a build that keeps assertions) when the last chunk of an empty
// chunked body, "0\r\n", reached it alone and then one byte more arrives. It keeps that chunk
// unconsumed until the body is whole and the chunk is at least "0\r\n\r\n", so this waits only for
// bytes that a complete body still has to send.
std::size_t ParseBody(RequestParser& parser, std::string_view buffered, boost::beast::error_code& ec);

// Appends the bytes that writing `msg` sends (status line, headers, body) to `out`, exactly as
// http::write would; false when the serializer fails (then `out` holds a part).
template <class Message>
bool SerializeMessage(Message& msg, std::string& out) {
  namespace http = boost::beast::http;
  http::serializer<false, typename Message::body_type, typename Message::fields_type> sr(msg);
  boost::beast::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto& b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) return false;
  }
  return true;
}

// Returned by SendNow when the connection has failed.
inline constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);

// Sends as much of `bytes` as the socket `fd` takes without waiting (MSG_DONTWAIT, no SIGPIPE) and
// returns how many it took, or kSendFailed when the connection has failed (reset, closed).
std::size_t SendNow(int fd, std::string_view bytes);

// The request as routes see it: method and target as sent, the decoded path and the raw query split
// off the target, the headers in order, and whether it asks for a WebSocket upgrade. The body is moved
// out of `message`, which keeps its headers.
Request ToRequest(RequestMessage& message, std::string remoteAddress);

}  // namespace platform::http::detail
