// Request and response helpers, reason phrases and content types.
#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "platform/http.hpp"

namespace platform::http {

namespace {

// These helpers give the HTTP types their behaviour: looking up and changing headers, filling in
// answers, and answering later through a Responder. Header names are compared without regard to
// case, and lookups return views into the stored strings instead of copies. A handler either fills
// the Response in place or calls defer(), which moves the completion callback into state shared by
// all copies of the Responder. That state calls the callback at most once, with a 500 if every
// copy is dropped unused. The two tables at the end map status codes to reason phrases and file
// extensions to content types.
template <class Headers>
auto findHeader(Headers& headers, std::string_view name) {
  // The first match wins, so when addHeader has stored a name twice, lookups see the earlier one.
  return std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

// The view points into `headers`, so it must not be used after the headers are changed or the
// request is gone.
std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = findHeader(headers, name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The fallback stands in only for a missing header: one that is present but empty returns the
// empty text. The result may be `fallback` itself, so its storage must outlive the result.
std::string_view Request::headerOr(std::string_view name, std::string_view fallback) const {
  auto h = header(name);
  return h ? *h : fallback;
}

// A missing name and a local stored as empty text both give an empty view; callers cannot tell
// them apart.
std::string_view Request::local(std::string_view name) const {
  auto it = locals.find(std::string(name));
  return it == locals.end() ? std::string_view() : std::string_view(it->second);
}

// The result is a view into `target`, without the query and still percent-encoded, so that the
// router can split on "/" before it decodes.
std::string_view Request::rawPath() const {
  std::string_view t(target);
  // An absolute-form target ("http://host/path", which HTTP/1.1 servers must accept) names the same
  // resource as its path.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // The search starts after "://", or its slashes would be taken for the start of the path.
    auto start = t.find_first_of("/?", t.find("://") + 3);
    t = start == std::string_view::npos || t[start] == '?' ? std::string_view("/") : t.substr(start);
  }
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// Removes every header of this name and appends the new one at the end, so the order can change.
// `value` must not be a view into a header being removed, because it is copied only after the
// erase.
void Response::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

// Keeps existing headers of the same name, for those that may be sent more than once.
void Response::addHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

// Adds `value` to the Vary list unless it is there already. With "Accept, Origin" stored,
// appending "Origin" changes nothing; with "Accept" stored, the result is "Accept, Origin".
void Response::appendVary(std::string_view value) {
  auto it = findHeader(headers, "Vary");
  if (it == headers.end()) {
    headers.emplace_back("Vary", std::string(value));
    return;
  }
  // `list` is a view into the stored value, so that value may be modified only after the loop.
  std::string_view list(it->second);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // "*" already says that the answer varies on everything, so no name needs adding to it.
    if (iequals(item, value) || item == "*") return;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // An empty value is replaced, since appending would leave a leading comma.
  if (it->second.empty()) {
    it->second = std::string(value);
  } else {
    it->second.append(", ").append(value);
  }
}

// Shared by all copies of one Responder. The destructor runs when the last copy goes, so it needs
// no lock, and a completion still present then means that nobody answered.
struct Responder::State {
  explicit State(std::function<void(Response)> c) : completion(std::move(c)) {}
  ~State() {
    if (!completion) return;
    Response failed;
    failed.sendStatus(500);
    try {
      completion(std::move(failed));
    } catch (...) {
      // Nothing more can be done for this request; a destructor must not throw.
    }
  }
  std::mutex mutex;
  std::function<void(Response)> completion;  // guarded by mutex; empty once called
};

// An empty completion makes a Responder without state, and calling that does nothing.
Responder::Responder(std::function<void(Response)> completion)
    : state_(completion ? std::make_shared<State>(std::move(completion)) : nullptr) {}

void Responder::operator()(Response res) const {
  if (!state_) return;
  // Swapping under the lock lets exactly one of several concurrent calls obtain the callback; the
  // others swap out an empty function and do nothing. The callback runs after the lock is
  // released, so it does not hold up other callers while it writes the answer.
  std::function<void(Response)> completion;
  {
    std::lock_guard lock(state_->mutex);
    completion.swap(state_->completion);
  }
  if (completion) completion(std::move(res));
}

// Marks the response so that the server does not answer when the handler returns. The caller must
// keep the Responder or a copy until it has the answer: dropping it at once sends a 500.
Responder Response::defer() {
  deferred_ = true;
  return Responder(std::move(completion));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto it = findHeader(headers, name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The body is the reason phrase, such as "Not Found" for 404, and is empty for a code that
// ReasonPhrase does not know.
void Response::sendStatus(int code) { text(code, std::string(ReasonPhrase(code))); }

void Response::send(int code, std::string b, std::string_view contentType) {
  status = code;
  body = std::move(b);
  // A file set earlier would be sent in place of the body, so it is cleared.
  filePath.reset();
  setHeader("Content-Type", contentType);
}

void Response::json(int code, std::string b) { send(code, std::move(b), "application/json"); }

void Response::text(int code, std::string b) { send(code, std::move(b), "text/plain; charset=utf-8"); }

// Unknown codes give an empty view, on which the server sets no reason of its own. The views refer
// to string literals and stay valid for the whole run.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string_view ContentTypeForPath(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  // Extensions are listed without their dot, as the lookup below cuts them.
  static constexpr std::array kTypes{
      Entry{"html", "text/html; charset=utf-8"},
      Entry{"htm", "text/html; charset=utf-8"},
      Entry{"css", "text/css; charset=utf-8"},
      Entry{"js", "text/javascript; charset=utf-8"},
      Entry{"mjs", "text/javascript; charset=utf-8"},
      Entry{"json", "application/json"},
      Entry{"map", "application/json"},
      Entry{"txt", "text/plain; charset=utf-8"},
      Entry{"log", "text/plain; charset=utf-8"},
      Entry{"csv", "text/csv; charset=utf-8"},
      Entry{"xml", "text/xml; charset=utf-8"},
      Entry{"yaml", "text/yaml; charset=utf-8"},
      Entry{"yml", "text/yaml; charset=utf-8"},
      Entry{"md", "text/markdown; charset=utf-8"},
      Entry{"png", "image/png"},
      Entry{"jpg", "image/jpeg"},
      Entry{"jpeg", "image/jpeg"},
      Entry{"gif", "image/gif"},
      Entry{"webp", "image/webp"},
      Entry{"avif", "image/avif"},
      Entry{"bmp", "image/bmp"},
      Entry{"svg", "image/svg+xml"},
      Entry{"ico", "image/x-icon"},
      Entry{"mp3", "audio/mpeg"},
      Entry{"wav", "audio/wav"},
      Entry{"ogg", "audio/ogg"},
      Entry{"oga", "audio/ogg"},
      Entry{"m4a", "audio/mp4"},
      Entry{"mp4", "video/mp4"},
      Entry{"webm", "video/webm"},
      Entry{"pdf", "application/pdf"},
      Entry{"zip", "application/zip"},
      Entry{"gz", "application/gzip"},
      Entry{"wasm", "application/wasm"},
      Entry{"woff", "font/woff"},
      Entry{"woff2", "font/woff2"},
      Entry{"ttf", "font/ttf"},
      Entry{"otf", "font/otf"},
  };
  // Only the last path component counts, so the dot in "/v1.2/readme" is not taken for an
  // extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot decides: "a.tar.gz" is looked up as "gz". A name such as ".json" counts as having
  // the extension "json".
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    for (const auto& e : kTypes) {
      if (iequals(e.ext, ext)) return e.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::http
