// Static file resolution: what is served from the public folder, and every way out of it that is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// <tmp>/public: index.html, a.txt, sub/index.html, empty/ (no index), link_in -> a.txt,
// link_out -> ../secret.txt, dir_out -> .. , sibling -> ../publicx, bad_index/index.html -> ../../secret.txt
// <tmp>/secret.txt, <tmp>/publicx/file.txt (a sibling whose name starts like the public folder)
class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("opsdesk_static_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    public_ = base_ / "public";
    fs::create_directories(public_ / "sub");
    fs::create_directories(public_ / "empty");
    fs::create_directories(public_ / "bad_index");
    fs::create_directories(base_ / "publicx");
    write(public_ / "index.html", "home");
    write(public_ / "a.txt", "A");
    write(public_ / "sub" / "index.html", "sub home");
    write(base_ / "secret.txt", "secret");
    write(base_ / "publicx" / "file.txt", "sibling");
    fs::create_symlink("a.txt", public_ / "link_in");
    fs::create_symlink("../secret.txt", public_ / "link_out");
    fs::create_symlink("..", public_ / "dir_out");
    fs::create_symlink("../publicx", public_ / "sibling");
    fs::create_symlink("../../secret.txt", public_ / "bad_index" / "index.html");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::string real(const fs::path& p) const { return fs::canonical(p).string(); }

  fs::path base_;
  fs::path public_;
};

TEST_F(StaticFolder, ResolvesFilesAndFoldersInside) {
  struct Case {
    std::string path;
    std::optional<fs::path> expected;  // relative to public_
  };
  const std::vector<Case> cases = {
      {"/a.txt", fs::path("a.txt")},
      {"/./a.txt", fs::path("a.txt")},
      {"//a.txt", fs::path("a.txt")},
      {"/", fs::path("index.html")},
      {"", fs::path("index.html")},
      {"/sub", fs::path("sub/index.html")},
      {"/sub/", fs::path("sub/index.html")},
      {"/link_in", fs::path("a.txt")},
      {"/empty", std::nullopt},  // a folder without index.html is never listed
      {"/missing.txt", std::nullopt},
      {"/A.TXT", std::nullopt},  // file names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolveStaticPath(public_.string() + "/", c.path);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, real(public_ / *c.expected));
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST_F(StaticFolder, RefusesEveryWayOut) {
  const std::vector<std::string> paths = {
      "/../secret.txt",
      "../secret.txt",
      "/sub/../../secret.txt",
      "/sub/../a.txt",  // ".." is refused even when it would stay inside
      "/..",
      "/..\\secret.txt",
      "/sub\\..\\..\\secret.txt",
      std::string("/a.txt\0.png", 11),
      std::string("/\0../secret.txt", 15),
      "/link_out",
      "/dir_out/secret.txt",
      "/sibling/file.txt",      // "<tmp>/publicx" shares the folder's name as a text prefix
      "/bad_index",             // the folder's index.html is a symlink that leaves
      // Encoded forms reach this function only decoded; undecoded they name no file.
      "/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto got = ResolveStaticPath(public_.string(), p);
    EXPECT_FALSE(got.has_value()) << *got;
  }
}

TEST_F(StaticFolder, MissingFolderServesNothing) {
  EXPECT_FALSE(ResolveStaticPath((base_ / "nope").string(), "/a.txt").has_value());
}

// Through the router: raw targets are decoded before resolution, a match answers with the file, and a
// miss goes on to the routes registered after the folder.
TEST_F(StaticFolder, RouterServesFilesAndFallsThrough) {
  Router router;
  router.staticFiles("/", public_.string() + "/");
  router.root().get("/ws", [](Request&, Response& res) { res.text(200, "later route"); });

  struct Case {
    std::string method, target;
    int status;
    std::string file;  // expected file below public_, empty = none
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/a.txt", 200, "a.txt", ""},
      {"HEAD", "/a.txt", 200, "a.txt", ""},
      {"GET", "/sub/", 200, "sub/index.html", ""},
      {"GET", "/%61.txt", 200, "a.txt", ""},
      {"GET", "http://127.0.0.1/a.txt", 200, "a.txt", ""},  // absolute form names the same file
      {"GET", "/ws", 200, "", "later route"},
      {"GET", "/%2e%2e/secret.txt", 404, "", "Cannot GET /%2e%2e/secret.txt"},
      {"GET", "/%2E%2E%2Fsecret.txt", 404, "", "Cannot GET /%2E%2E%2Fsecret.txt"},
      {"GET", "/sub%2f..%2f..%2fsecret.txt", 404, "", "Cannot GET /sub%2f..%2f..%2fsecret.txt"},
      {"GET", "/..%5csecret.txt", 404, "", "Cannot GET /..%5csecret.txt"},
      {"GET", "/a.txt%00.png", 404, "", "Cannot GET /a.txt%00.png"},
      {"GET", "/empty", 404, "", "Cannot GET /empty"},
      {"POST", "/a.txt", 405, "", "Method Not Allowed"},
      {"POST", "/missing", 404, "", "Cannot POST /missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = {};
    req.method = c.method;
    req.target = c.target;
    req.path = PercentDecode(req.rawPath());
    Response res;
    router.dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
    if (c.file.empty()) {
      EXPECT_FALSE(res.filePath.has_value());
      EXPECT_EQ(res.body, c.body);
    } else {
      ASSERT_TRUE(res.filePath.has_value());
      EXPECT_EQ(*res.filePath, real(public_ / c.file));
    }
  }
  Request post;
  post.method = "POST";
  post.target = "/a.txt";
  post.path = "/a.txt";
  Response res;
  router.dispatch(post, res);
  EXPECT_EQ(res.header("Allow").value_or(""), "GET, HEAD");
}

// The headers by folder and extension: nosniff on every file; in an untrusted folder also the sandbox,
// and a download for every type a browser could run script from.
TEST(StaticFileHeaders, ByFolderAndExtension) {
  const StaticPolicy policy{.untrustedFolders = {"uploads", "deep/inner/"}};
  enum Expect { NosniffOnly, Sandboxed, Download };
  struct Case {
    std::string path;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"index.html", NosniffOnly},
      {"app/main.js", NosniffOnly},
      {"pic.svg", NosniffOnly},
      {"uploadsx/page.html", NosniffOnly},  // a folder whose name only starts like an untrusted one
      {"deep/page.html", NosniffOnly},      // the parent of an untrusted folder
      {"uploads", NosniffOnly},             // a file that bears the folder's name
      {"uploads/page.html", Download},
      {"uploads/7/page.htm", Download},
      {"uploads/7/pic.svg", Download},
      {"uploads/data.xml", Download},
      {"uploads/app.js", Download},
      {"uploads/app.mjs", Download},
      {"uploads/README", Download},       // no extension
      {"uploads/pic.png.html", Download},  // the last extension counts
      {"uploads/.png", Sandboxed},
      {"UPLOADS/page.html", Download},    // folder names ignore case
      {"./uploads//page.html", Download},  // empty and "." segments are skipped
      {"deep/inner/x/page.html", Download},
      {"uploads/page.html.png", Sandboxed},
      {"uploads/PIC.PNG", Sandboxed},
      {"uploads/a.jpg", Sandboxed},
      {"uploads/a.jpeg", Sandboxed},
      {"uploads/a.gif", Sandboxed},
      {"uploads/a.webp", Sandboxed},
      {"uploads/a.bmp", Sandboxed},
      {"uploads/a.ico", Sandboxed},
      {"uploads/a.txt", Sandboxed},
      {"uploads/a.Log", Sandboxed},
      {"uploads/a.csv", Sandboxed},
      {"uploads/a.json", Sandboxed},
      {"uploads/a.pdf", Sandboxed},
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers nosniff = {{"X-Content-Type-Options", "nosniff"}};
  const Headers sandboxed = {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox"}};
  const Headers download = {{"X-Content-Type-Options", "nosniff"},
                            {"Content-Security-Policy", "sandbox"},
                            {"Content-Disposition", "attachment"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Headers& want = c.expect == NosniffOnly ? nosniff : c.expect == Sandboxed ? sandboxed : download;
    EXPECT_EQ(StaticFileHeaders(c.path, policy), want);
  }
  EXPECT_EQ(StaticFileHeaders("uploads/page.html", StaticPolicy{}), nosniff);
}

// The router decides by the file it serves: a symlink into an untrusted folder is sandboxed, one out of
// it is not, and a folder's index.html counts as an .html file.
TEST_F(StaticFolder, RouterSendsTheFilesHeaders) {
  fs::create_directories(public_ / "uploads" / "site");
  write(public_ / "uploads" / "page.html", "<script>1</script>");
  write(public_ / "uploads" / "pic.png", "png");
  write(public_ / "uploads" / "site" / "index.html", "<p>site</p>");
  fs::create_symlink("uploads/page.html", public_ / "innocent.txt");
  fs::create_symlink("../a.txt", public_ / "uploads" / "own.html");
  Router router;
  router.staticFiles("/", public_.string() + "/", StaticPolicy{.untrustedFolders = {"uploads"}});

  struct Case {
    std::string target;
    std::optional<std::string> csp, disposition;
  };
  const std::vector<Case> cases = {
      {"/a.txt", std::nullopt, std::nullopt},
      {"/uploads/page.html", "sandbox", "attachment"},
      {"/uploads/pic.png", "sandbox", std::nullopt},
      {"/uploads/site/", "sandbox", "attachment"},
      {"/innocent.txt", "sandbox", "attachment"},
      {"/uploads/own.html", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    req.method = "GET";
    req.target = c.target;
    req.path = c.target;
    Response res;
    router.dispatch(req, res);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("X-Content-Type-Options"), std::optional<std::string_view>("nosniff"));
    EXPECT_EQ(res.header("Content-Security-Policy"), c.csp);
    EXPECT_EQ(res.header("Content-Disposition"), c.disposition);
  }
}

}  // namespace
}  // namespace platform::http
