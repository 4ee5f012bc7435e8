/*
 * Checks how errors are built and carried in a Result. An error has a kind, a numeric code and a
 * message; the tests make one from errno, put a prefix before its message, and return one through
 * Fail. Callers branch on the kind, while log lines show the message alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/log.hpp"
#include "base/result.hpp"

namespace {

using base::ErrorKind;

TEST(ResultTest, ErrnoErrorTellsAMissingThingFromOtherFailures) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound},
      {EACCES, ErrorKind::Internal},  // the server's own file access, not the caller's permission
      {ENOTDIR, ErrorKind::Internal},
      {EISDIR, ErrorKind::Internal},
      {ENOSPC, ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    // The errno value is kept as the code and the message is taken unchanged, so the five failures
    // remain distinguishable even where they share the kind Internal.
    const base::Error e = base::ErrnoError(c.err, "open /x: reason");
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.code, static_cast<unsigned>(c.err));
    EXPECT_EQ(e.message, "open /x: reason");
    EXPECT_EQ(e.notFound(), c.err == ENOENT);
  }
}

TEST(ResultTest, PrefixedKeepsKindAndCode) {
  const base::Error e = base::Prefixed("multipart: ", base::Error{ErrorKind::Database, "gone", 2013});
  EXPECT_EQ(e.kind, ErrorKind::Database);
  EXPECT_EQ(e.code, 2013u);
  EXPECT_EQ(e.message, "multipart: gone");
}

TEST(ResultTest, FailBuildsTheErrorSideAndLogLinesPrintTheMessageOnly) {
  // Both returns convert to Result<int>: the plain 7 becomes the value, Fail the error side.
  const auto fail = [](bool failing) -> base::Result<int> {
    if (failing) return base::Fail(ErrorKind::NotFound, "Category not found");
    return 7;
  };
  auto ok = fail(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto missing = fail(true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_EQ(logger::Sprintf("err: %s", missing.error()), "err: Category not found");
}

}  // namespace
