// Safe resolution of static file paths below the public folder, and the headers a file is sent with.
#include <array>
#include <filesystem>
#include <system_error>

#include "platform/http.hpp"

namespace platform::http {

namespace fs = std::filesystem;

namespace {

// True when `p` is `root` or lies below it; both are canonical.
bool isWithin(const fs::path& p, const fs::path& root) {
  const std::string& ps = p.native();
  const std::string& rs = root.native();
  if (ps.size() < rs.size() || ps.compare(0, rs.size(), rs) != 0) return false;
  if (ps.size() == rs.size()) return true;
  return rs.back() == '/' || ps[rs.size()] == '/';
}

// Canonical form of `p` when it exists and lies within `root`.
std::optional<fs::path> canonicalWithin(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec || !isWithin(real, root)) return std::nullopt;
  return real;
}

// The non-empty segments of a "/"-separated path other than ".".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool inFolder(const std::vector<std::string_view>& path, std::string_view folder) {
  const auto prefix = segments(folder);
  if (prefix.empty() || prefix.size() >= path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!iequals(prefix[i], path[i])) return false;
  }
  return true;
}

// Types a browser shows without running anything from the file; everything else from an untrusted
// folder is a download.
bool showsInline(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kInline{"png", "jpg",  "jpeg", "gif", "webp", "bmp",
                                                           "ico", "txt", "log",  "csv", "json", "pdf"};
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (auto e : kInline) {
    if (iequals(e, ext)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> StaticFileHeaders(std::string_view relativePath,
                                                                   const StaticPolicy& policy) {
  std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
  const auto path = segments(relativePath);
  bool untrusted = false;
  for (const auto& folder : policy.untrustedFolders) untrusted = untrusted || inFolder(path, folder);
  if (!untrusted) return headers;
  headers.emplace_back("Content-Security-Policy", "sandbox");
  if (!showsInline(path.back())) headers.emplace_back("Content-Disposition", "attachment");
  return headers;
}

std::optional<std::string> ResolveStaticPath(const std::string& folder, std::string_view requestPath,
                                             std::string* relative) {
  // Refuse outright what can only be an attempt to escape or to confuse the path: a NUL cuts the name
  // in system calls, a backslash is a separator elsewhere, and ".." climbs. The canonical-prefix check
  // below is the real guard (it also catches symlinks); these keep obviously hostile input away from
  // the file system.
  if (requestPath.find('\0') != std::string_view::npos || requestPath.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path below;
  std::string_view rest = requestPath;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") below /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  std::error_code ec;
  fs::path root = fs::canonical(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return std::nullopt;

  auto real = canonicalWithin(root / below, root);
  if (!real) return std::nullopt;
  if (fs::is_directory(*real, ec)) {
    real = canonicalWithin(*real / "index.html", root);
    if (!real) return std::nullopt;
  }
  if (!fs::is_regular_file(*real, ec)) return std::nullopt;
  if (relative) *relative = real->lexically_relative(root).generic_string();
  return real->string();
}

}  // namespace platform::http
