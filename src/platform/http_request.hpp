#pragma once
// How the server reads one request with Beast: the limits it sets on the parser, and the platform
// Request it makes of a parsed message. Only for files that already include <boost/beast/http.hpp>
// (platform .cpp files and the fuzz targets): Beast types stay out of every other layer.
#ifndef BOOST_BEAST_HTTP_HPP
#error "include <boost/beast/http.hpp> before platform/http_request.hpp"
#endif

#include <string>

#include "platform/http.hpp"

namespace platform::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

// Puts the header and body limits of `options` on a parser that has not read anything yet.
void ConfigureRequestParser(RequestParser& parser, const ServerOptions& options);

// The request as routes see it: method and target as sent, the decoded path and the raw query split
// off the target, the headers in order, and whether it asks for a WebSocket upgrade. The body is moved
// out of `message`, which keeps its headers.
Request ToRequest(RequestMessage& message, std::string remoteAddress);

}  // namespace platform::http::detail
