/*
 * Sends one request to the inventory service and sorts the outcome: an error when it cannot be
 * prepared, status 0 when no usable answer came, otherwise the answer's own status. Both ways in,
 * the short overload and StorixClient::request, end in the overload that takes a transport and a
 * budget. Bytes counted against a budget travel in Held beside Body, so they stay counted for as
 * long as the caller keeps the response.
 */
#include "modules/requestclient/requestclient.hpp"

#include <algorithm>

#include "modules/config/config.hpp"
#include "modules/logger/logger.hpp"

namespace requestclient {
namespace {

bool sendableInHeader(std::string_view text) {
  // A carriage return or line feed would end the header line early and turn the rest of the text
  // into a line of its own.
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Checks what the transport would refuse before sending, so that such a request is reported as one that
// could not be prepared. The reasons never quote the token.
std::string unpreparable(std::string_view method, const std::string& token) {
  // A space ends the method in an HTTP request line, so "GET" passes while "GET x" is refused.
  if (method.empty() || !sendableInHeader(method) || method.find(' ') != std::string_view::npos)
    return "invalid method";
  if (!sendableInHeader(token)) return "net/http: invalid header field value for \"Authorization\"";
  return {};
}

std::unexpected<base::Error> notPrepared(std::string reason) {
  logger::Error("Failed to parse request, err: %s", reason);
  return base::Fail(base::ErrorKind::OutsideService, std::move(reason));
}

}  // namespace

base::Result<StorixApiResponse> StorixApiRequestClient(std::string_view requestMethod, const std::string& url) {
  return StorixApiRequestClient(requestMethod, url, platform::httpclient::Send);
}

base::Result<StorixApiResponse> StorixApiRequestClient(std::string_view requestMethod, const std::string& url,
                                                       const Transport& transport, base::ByteBudget* budget) {
  const std::string& token = config::Cfg.StorixAPI.Token;
  if (std::string reason = unpreparable(requestMethod, token); !reason.empty()) return notPrepared(reason);

  platform::httpclient::Request request;
  request.method = std::string(requestMethod);
  request.url = url;
  request.headers = {{"Authorization", "Token " + token}};
  request.connectTimeout = kStorixConnectTimeout;
  request.totalTimeout = kStorixTotalTimeout;
  request.maxResponseBytes = kStorixMaxAnswerBytes;
  request.abandonOverLimit = true;
  // Declared outside the request, which only points to it, so it must live until the transport
  // returns. Without a budget the share stays empty and the request gets no pointer.
  base::ByteBudget::Share held = budget ? budget->share() : base::ByteBudget::Share();
  if (budget) request.budgetShare = &held;

  auto sent = transport(request);
  StorixApiResponse out;
  if (!sent) {
    const base::Error& error = sent.error();
    // The transport refused the request itself, so this counts as not prepared; every other
    // failure falls through to status 0.
    if (error.kind == base::ErrorKind::InvalidInput) return notPrepared(error.message);
    // Not reachable is a status, not an error: callers tell it apart by the 0.
    if (error.code == platform::httpclient::kAnswerTooLarge) {
      logger::Error("Storix api answer larger than %d bytes dropped, code: %d", kStorixMaxAnswerBytes, 0);
    } else if (error.code == platform::httpclient::kOverBudget) {
      logger::Error("Storix api answer dropped: answers in flight hold the limit of %d bytes",
                    budget ? budget->capacity() : 0);
    } else {
      logger::Debug("Storix api not reachable: %s", error.message);
    }
    return out;
  }
  platform::httpclient::Response& answer = *sent;
  // A transport that does not abandon a long answer itself.
  if (answer.body.size() > kStorixMaxAnswerBytes) {
    // A body of exactly 16777216 bytes (16 << 20) is kept; one byte more returns status 0, because
    // StatusCode is not set until after this check.
    logger::Error("Storix api answer larger than %d bytes dropped, code: %d", kStorixMaxAnswerBytes, answer.status);
    return out;
  }

  out.StatusCode = answer.status;
  if (answer.status == 401) {
    logger::Error("storix not authorized, code: %d", 401);
    logger::AddSystemLog("StorixApiRequestClient err: %s statusCode: %s", "storix not authorized", "401");
    // Body and Held are left unset, so the share in held ends with this call and its bytes go back
    // to the budget.
    return out;
  }
  if (answer.status == 404) {
    logger::Error("Storix stock item not found, code: %d", 404);
    logger::AddSystemLog("StorixApiRequestClient err: %s statusCode: %s", "storix stock item not found", "404");
    return out;
  }
  out.Body = std::move(answer.body);
  // Moved together with the body; left behind, the share would be given back here while the caller
  // still holds the bytes.
  out.Held = std::move(held);
  return out;
}

// Members are initialized in the order they are declared, so the limiter's threads start only once
// the transport and the budget that jobs use exist.
StorixClient::StorixClient(const StorixLimits& limits, base::Clock& clock, Transport transport)
    : transport_(std::move(transport)),
      budget_(limits.maxBytesInFlight),
      limiter_(limits.maxConcurrentRequests, limits.slotWait, clock) {}

}  // namespace requestclient
