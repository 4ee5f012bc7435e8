// Route table: registration, matching, 404/405 answers and static folders.
#include <algorithm>
#include <variant>

#include <memory>
#include <unordered_map>

#include "platform/http.hpp"
#include "platform/http_metrics.hpp"

namespace platform::http {

namespace {

// Keeps routes and static folders in one list in registration order and answers a request from the
// first entry that takes it. A Group gathers a prefix and middleware and copies both into each
// route it adds. A request path is split into decoded segments and compared with each entry's
// segments; a matching route runs its middleware and then its handler, while a folder only names
// the file to send. When nothing matches, a second walk chooses between 404 and 405. No lock
// guards the table, so registration must be finished before other threads match requests.
struct Segment {
  std::string text;  // literal text, or the parameter name without ":"
  bool param = false;
};

// One registered method and pattern. `method` is stored in upper case, and `chain` holds the
// group's middleware followed by the route's own steps.
struct Route {
  std::string method;
  std::vector<Segment> segments;
  std::vector<Middleware> chain;
  Handler handler;
  RunOn runOn = RunOn::kWorker;
  detail::RouteStats* stats = nullptr;  // shared by the routes of one pattern
};

// The prefix is plain text: a segment starting with ":" is no parameter here.
struct StaticMount {
  std::vector<std::string> prefix;
  std::string folder;
  StaticPolicy policy;
};

// Splits on "/", dropping empty pieces: used for registered paths, whose slashes are ours.
std::vector<std::string> splitPattern(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    // "/v1//users/" gives "v1" and "users".
    if (!piece.empty()) out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Splits a raw request path into decoded segments. One trailing "/" is ignored; other empty segments
// stay, so "/a//b" does not match "/a/b". Decoding per segment keeps an encoded "/" inside its segment.
std::vector<std::string> splitRequestPath(std::string_view raw) {
  std::vector<std::string> out;
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  // "/" must give no segments at all, as the root pattern does. Without this return the loop would
  // add one empty segment and the root route would never match.
  if (raw.empty()) return out;
  while (true) {
    auto slash = raw.find('/');
    // "/a%2Fb" gives the single segment "a/b", because the split comes before the decoding.
    out.push_back(PercentDecode(raw.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

// Changes ASCII letters only, whatever the locale. It is applied to registered methods; a
// request's method is compared as it was sent.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Joins with exactly one "/" at the seam: "/v1" and "users", or "/v1/" and "/users", both give
// "/v1/users". An empty path leaves the prefix as it is.
std::string joinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!path.empty()) {
    if (!out.empty() && out.back() == '/' && path.front() == '/') out.pop_back();
    if (!out.empty() && out.back() != '/' && path.front() != '/') out.push_back('/');
    out.append(path);
  }
  return out;
}

// Literal segments match without regard to case, and a parameter takes any segment that is not
// empty. With `params` null it only tests.
bool matchRoute(const Route& route, const std::vector<std::string>& segs,
                std::map<std::string, std::string>* params) {
  if (route.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.param) {
      if (segs[i].empty()) return false;
    } else if (!iequals(s.text, segs[i])) {
      return false;
    }
  }
  // Filled in only after every segment has matched, so a failed match leaves `params` untouched.
  // If a pattern repeats a name, the later segment's value stays.
  if (params) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (route.segments[i].param) (*params)[route.segments[i].text] = segs[i];
    }
  }
  return true;
}

// True when a request of `method` may take `route` (every GET route also answers HEAD).
bool methodFits(const Route& route, std::string_view method) {
  return route.method == method || (method == "HEAD" && route.method == "GET");
}

// True when the segments lie below the mount's prefix, whether or not its folder has the file.
bool underMount(const StaticMount& mount, const std::vector<std::string>& segs) {
  // A path shorter than the prefix cannot lie below it, and the loop that follows would read past
  // the end of `segs`.
  if (segs.size() < mount.prefix.size()) return false;
  for (std::size_t i = 0; i < mount.prefix.size(); ++i) {
    if (!iequals(mount.prefix[i], segs[i])) return false;
  }
  return true;
}

// The file a static mount serves for these segments, if any.
std::optional<std::string> resolveMount(const StaticMount& mount, const std::vector<std::string>& segs,
                                        std::string* relative = nullptr) {
  if (!underMount(mount, segs)) return std::nullopt;
  std::string rest;
  for (std::size_t i = mount.prefix.size(); i < segs.size(); ++i) {
    rest.push_back('/');
    rest.append(segs[i]);
  }
  // A request for the mount's prefix itself asks for the folder's root.
  if (rest.empty()) rest = "/";
  return ResolveStaticPath(mount.folder, rest, relative);
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// The pattern as a metrics label: "/" and the segments as registered, ":name" for a parameter.
static std::string patternLabel(const std::vector<Segment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    if (s.param) out.push_back(':');
    out.append(s.text);
  }
  return out.empty() ? std::string("/") : out;
}

// Owns the table and the counters. Routes hold plain pointers to their RouteStats, which stay
// valid while `stats` grows because each object is allocated on its own.
struct Router::Impl {
  std::vector<std::variant<Route, StaticMount>> entries;
  std::vector<std::unique_ptr<detail::RouteStats>> stats;  // one per pattern, in registration order
  std::unordered_map<std::string, detail::RouteStats*> statsByPattern;
  std::unique_ptr<detail::RouteStats> staticStats;  // set by the first static folder

  // Routes with the same label share one RouteStats, so GET and POST on "/users/:id" are counted
  // together and told apart by method. Patterns that differ in case or parameter name get separate
  // ones.
  detail::RouteStats* statsFor(const std::vector<Segment>& segments) {
    std::string label = patternLabel(segments);
    if (auto it = statsByPattern.find(label); it != statsByPattern.end()) return it->second;
    // The label is copied here because the next statement moves it into the map as the key.
    stats.push_back(std::make_unique<detail::RouteStats>(label));
    return statsByPattern[std::move(label)] = stats.back().get();
  }

  void addRoute(std::string_view method, const std::string& path, std::vector<Middleware> chain, Handler h,
                RunOn where = RunOn::kWorker) {
    Route r;
    r.runOn = where;
    r.method = upper(method);
    for (auto& piece : splitPattern(path)) {
      // A lone ":" has no name to store, so it stays literal text.
      if (piece.size() > 1 && piece.front() == ':') {
        r.segments.push_back({piece.substr(1), true});
      } else {
        r.segments.push_back({std::move(piece), false});
      }
    }
    r.chain = std::move(chain);
    r.handler = std::move(h);
    // Must come before the route is moved into `entries`, as it reads the segments.
    r.stats = statsFor(r.segments);
    entries.emplace_back(std::move(r));
  }
};

// Holds a plain pointer to the router, so a group must not be used after its router is gone.
Router::Group::Group(Router* r, std::string prefix, std::vector<Middleware> mw)
    : router_(r), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}

// Affects only what is added through this group afterwards: routes and subgroups made earlier have
// their own copies of the middleware.
Router::Group& Router::Group::use(Middleware m) {
  middleware_.push_back(std::move(m));
  return *this;
}

Router::Group& Router::Group::get(std::string_view path, Handler h) { return add("GET", path, std::move(h)); }
Router::Group& Router::Group::post(std::string_view path, Handler h) { return add("POST", path, std::move(h)); }
Router::Group& Router::Group::put(std::string_view path, Handler h) { return add("PUT", path, std::move(h)); }
Router::Group& Router::Group::patch(std::string_view path, Handler h) {
  return add("PATCH", path, std::move(h));
}
Router::Group& Router::Group::del(std::string_view path, Handler h) { return add("DELETE", path, std::move(h)); }

Router::Group& Router::Group::add(std::string_view method, std::string_view path, Handler h) {
  return add(method, path, {}, std::move(h));
}

Router::Group& Router::Group::add(std::string_view method, std::string_view path, std::vector<Middleware> steps,
                                  Handler h) {
  // The group's middleware runs before the steps given for this one route.
  std::vector<Middleware> chain = middleware_;
  for (auto& s : steps) chain.push_back(std::move(s));
  router_->impl_->addRoute(method, joinPath(prefix_, path), std::move(chain), std::move(h));
  return *this;
}

// The overload that chooses where the handler runs; the others leave it at RunOn::kWorker.
Router::Group& Router::Group::add(std::string_view method, std::string_view path, Handler h, RunOn where) {
  router_->impl_->addRoute(method, joinPath(prefix_, path), middleware_, std::move(h), where);
  return *this;
}

// The subgroup starts with a copy of this group's middleware, so later changes to either do not
// reach the other.
Router::Group Router::Group::group(std::string_view prefix) {
  return Group(router_, joinPath(prefix_, prefix), middleware_);
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Router::~Router() = default;

Router::Group Router::root() { return Group(this, "", {}); }
Router::Group Router::group(std::string_view prefix) { return Group(this, std::string(prefix), {}); }

// A folder takes its place in the same order as routes: for GET and HEAD, a file it has wins over
// a route registered later. All folders share the one "static" counter.
void Router::staticFiles(std::string_view prefix, std::string folder, StaticPolicy policy) {
  impl_->entries.emplace_back(StaticMount{splitPattern(prefix), std::move(folder), std::move(policy)});
  if (!impl_->staticStats) impl_->staticStats = std::make_unique<detail::RouteStats>("static");
}

// The pointers belong to the router and are valid only while it lives.
std::vector<const detail::RouteStats*> Router::routeStats() const {
  std::vector<const detail::RouteStats*> out;
  out.reserve(impl_->stats.size() + 1);
  for (const auto& s : impl_->stats) out.push_back(s.get());
  if (impl_->staticStats) out.push_back(impl_->staticStats.get());
  return out;
}

// Predicts where dispatchMatched will run the handler, so both must walk the entries in the same
// order with the same tests. False is the answer whenever the outcome is unclear; a fiber route
// registered after a folder that covers its path therefore runs on the pool.
bool Router::runsOnFiber(const Request& req) const {
  const auto segs = splitRequestPath(req.rawPath());
  for (const auto& entry : impl_->entries) {
    if (const auto* route = std::get_if<Route>(&entry)) {
      if (methodFits(*route, req.method) && matchRoute(*route, segs, nullptr)) return route->runOn == RunOn::kFiber;
      continue;
    }
    // Whether the folder has the file would take the file system to tell: the pool finds out.
    if (isGetOrHead(req.method) && underMount(std::get<StaticMount>(entry), segs)) return false;
  }
  return false;
}

bool Router::dispatchMatched(Request& req, Response& res) const { return dispatchMatched(req, res, nullptr); }

// Returns false when no entry took the request, and then leaves `taken` as it was. True means that
// the request has been dealt with, even if a middleware step refused it.
bool Router::dispatchMatched(Request& req, Response& res, const detail::RouteStats** taken) const {
  const auto segs = splitRequestPath(req.rawPath());
  for (const auto& entry : impl_->entries) {
    if (const auto* route = std::get_if<Route>(&entry)) {
      if (!methodFits(*route, req.method)) continue;
      std::map<std::string, std::string> params;
      if (!matchRoute(*route, segs, &params)) continue;
      // Set before the middleware runs, so that the steps can read the parameters too.
      req.params = std::move(params);
      // Set before any step runs, so that a refusal or an exception is still counted for this
      // route.
      if (taken) *taken = route->stats;
      for (const auto& step : route->chain) {
        // A step that returns false ends the request, and `res` goes out as that step left it.
        // Empty steps are skipped.
        if (step && !step(req, res)) return true;
      }
      if (route->handler) route->handler(req, res);
      return true;
    }
    const auto& mount = std::get<StaticMount>(entry);
    if (!isGetOrHead(req.method)) continue;
    std::string relative;
    // When the folder has no such file, the walk goes on and a later entry may still answer.
    if (auto file = resolveMount(mount, segs, &relative)) {
      res.status = 200;
      res.body.clear();
      res.setHeader("Content-Type", ContentTypeForPath(*file));
      // These come after Content-Type, and setHeader replaces, so a policy header of the same name
      // would win.
      for (const auto& [name, value] : StaticFileHeaders(relative, mount.policy)) res.setHeader(name, value);
      // Moved last, because the content type is worked out from the same string.
      res.filePath = std::move(*file);
      if (taken) *taken = impl_->staticStats.get();
      return true;
    }
  }
  return false;
}

// A path that exists for other methods gets a 405 with an Allow header; any other path gets a 404.
// With GET and POST registered on it, a DELETE is told "GET, HEAD, POST".
void Router::answerUnmatched(const Request& req, Response& res) const {
  const auto segs = splitRequestPath(req.rawPath());
  std::vector<std::string> allowed;
  auto allow = [&](const std::string& m) {
    // Keeps registration order and lists each method once, though several entries may match.
    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
  };
  for (const auto& entry : impl_->entries) {
    if (const auto* route = std::get_if<Route>(&entry)) {
      // The method is left out of the test on purpose: here only the path has to match.
      if (!matchRoute(*route, segs, nullptr)) continue;
      allow(route->method);
      if (route->method == "GET") allow("HEAD");
    } else if (resolveMount(std::get<StaticMount>(entry), segs)) {
      allow("GET");
      allow("HEAD");
    }
  }
  if (allowed.empty()) {
    res.text(404, "Cannot " + req.method + " " + std::string(req.rawPath()));
    return;
  }
  std::string list;
  for (const auto& m : allowed) {
    if (!list.empty()) list.append(", ");
    list.append(m);
  }
  res.text(405, "Method Not Allowed");
  res.setHeader("Allow", list);
}

// Lists routes only, in the order in which they are tried; static folders are left out.
std::vector<Router::RouteEntry> Router::routes() const {
  std::vector<RouteEntry> out;
  for (const auto& entry : impl_->entries) {
    const auto* route = std::get_if<Route>(&entry);
    if (route == nullptr) continue;
    RouteEntry listed{route->method, {}};
    for (const Segment& s : route->segments) {
      listed.pattern += s.param ? "/:" : "/";
      listed.pattern += s.text;
    }
    // The root pattern has no segments, so it is written out as "/".
    if (listed.pattern.empty()) listed.pattern = "/";
    out.push_back(std::move(listed));
  }
  return out;
}

// For callers with nothing to try in between; the server calls the two steps itself, to fit
// WebSocket admission between them.
void Router::dispatch(Request& req, Response& res) const {
  if (!dispatchMatched(req, res)) answerUnmatched(req, res);
}

}  // namespace platform::http
