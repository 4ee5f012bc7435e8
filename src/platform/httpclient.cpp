#include "platform/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/text.hpp"

namespace platform::httpclient {

namespace {

std::once_flag gGlobalInit;

// One easy handle per thread: curl_easy_reset keeps its connection and DNS caches, so repeated requests
// from a shipper or worker thread reuse open connections.
struct ThreadHandle {
  CURL* handle = nullptr;
  ~ThreadHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
  CURL* get() {
    if (handle) {
      curl_easy_reset(handle);
    } else {
      handle = curl_easy_init();
    }
    return handle;
  }
};
thread_local ThreadHandle tHandle;

struct Transfer {
  CURL* handle;
  Response* response;
  std::size_t maxBody;
  bool abandonOverLimit;
  base::ByteBudget::Share* share;
  std::size_t charged = 0;  // bytes taken from the share: the body's size, or its reserved capacity
  bool sized = false;       // the declared length has been looked at
  unsigned abandoned = 0;   // kAnswerTooLarge or kOverBudget once the transfer was given up
};

// Takes the share up to `bytes` in total; false when the budget cannot hold them.
bool charge(Transfer& t, std::size_t bytes) {
  if (t.share == nullptr || bytes <= t.charged) return true;
  if (!t.share->grow(bytes - t.charged)) return false;
  t.charged = bytes;
  return true;
}

// Before the first byte of a bounded body: an answer that declares a length past the limit or the
// budget is given up before it arrives; otherwise the body's room is made at once, so that growing it
// never holds the old and the new buffer together.
bool prepareBody(Transfer& t) {
  t.sized = true;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK || declared <= 0)
    return true;
  std::size_t room = static_cast<std::size_t>(declared);
  if (t.maxBody != 0 && room > t.maxBody) {
    if (t.abandonOverLimit) {
      t.abandoned = kAnswerTooLarge;
      return false;
    }
    room = t.maxBody;
  }
  if (t.maxBody == 0 && t.share == nullptr) return true;  // unbounded: nothing says how much is safe
  if (!charge(t, room)) {
    t.abandoned = kOverBudget;
    return false;
  }
  t.response->body.reserve(room);
  return true;
}

// Returning fewer bytes than given makes curl end the transfer with CURLE_WRITE_ERROR.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->sized && !prepareBody(*t)) return 0;
  std::string& body = t->response->body;
  std::size_t keep = n;
  if (t->maxBody != 0 && body.size() + n > t->maxBody) {
    if (t->abandonOverLimit) {
      t->abandoned = kAnswerTooLarge;
      return 0;
    }
    keep = t->maxBody - std::min(body.size(), t->maxBody);
  }
  if (!charge(*t, body.size() + keep)) {
    t->abandoned = kOverBudget;
    return 0;
  }
  body.append(data, keep);
  return n;
}

std::string_view trimHeader(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer): only the final answer's headers count.
    t->response->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(trimHeader(line.substr(0, colon))),
                                      std::string(trimHeader(line.substr(colon + 1))));
  }
  return n;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Checks that the URL is an absolute http(s) URL; the error (kind InvalidInput) says why it is not.
base::Result<> checkUrl(const std::string& url) {
  const auto unusable = [&url](std::string_view reason) {
    return base::Fail(base::ErrorKind::InvalidInput, "parse \"" + url + "\": " + std::string(reason));
  };
  if (url.empty()) return unusable("empty url");
  if (url.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos)
    return unusable("invalid character in url");
  CURLU* u = curl_url();
  if (!u) return unusable("out of memory");
  std::string reason;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    reason = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string s = base::toLowerAscii(scheme);
      if (s != "http" && s != "https") reason = "unsupported protocol scheme \"" + s + "\"";
      curl_free(scheme);
    } else {
      reason = "missing protocol scheme";
    }
    char* host = nullptr;
    if (reason.empty()) {
      if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) reason = "no host in url";
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  if (!reason.empty()) return unusable(reason);
  return {};
}

// curl reads proxy settings from the environment; loopback must never go through one. Setting
// CURLOPT_NOPROXY replaces the environment's list, so that list is carried over.
std::string noProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (!env || !*env) env = std::getenv("no_proxy");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.1,::1";
  return list;
}

}  // namespace

base::Result<Response> Send(const Request& request) {
  std::call_once(gGlobalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (auto usable = checkUrl(request.url); !usable) return base::Fail(std::move(usable.error()));
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasControl(name) || hasControl(value) || name.find(':') != std::string::npos)
      return base::Fail(base::ErrorKind::Internal, "invalid header field: " + name);
  }
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty() || hasControl(method) || method.find(' ') != std::string::npos)
    return base::Fail(base::ErrorKind::Internal, "invalid method \"" + request.method + "\"");

  CURL* h = tHandle.get();
  if (!h) return base::Fail(base::ErrorKind::Internal, "failed to create a connection handle");

  Response response;

  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headerList = curl_slist_append(headerList, "Expect:");

  Transfer transfer{h, &response, request.maxResponseBytes, request.abandonOverLimit, request.budgetShare};
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  const std::string noProxy = noProxyList();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
  if (request.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.totalTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  base::Result<Response> result;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response.status = code;
    result = std::move(response);
  } else if (transfer.abandoned == kAnswerTooLarge) {
    result = base::Fail(base::ErrorKind::OutsideService,
                        "answer larger than " + std::to_string(request.maxResponseBytes) + " bytes abandoned",
                        kAnswerTooLarge);
  } else if (transfer.abandoned == kOverBudget) {
    result = base::Fail(base::ErrorKind::OutsideService, "answer abandoned: the bytes in flight are at their limit",
                        kOverBudget);
  } else {
    std::string text = curl_easy_strerror(rc);
    if (errorBuffer[0]) text += std::string(": ") + errorBuffer;
    const bool badUrl = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
    result = base::Fail(badUrl ? base::ErrorKind::InvalidInput : base::ErrorKind::OutsideService, std::move(text));
  }

  // The handle outlives this call; drop the pointers into this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headerList);
  return result;
}

}  // namespace platform::httpclient
