/*
 * Checks how an `Error` prints and which sentinel `Is` finds in it, for errors built from a
 * sentinel, a message, an errno or a failed `Result`. Texts are compared whole, so a changed
 * separator or word fails here.
 */
#include "platform/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qvl {
namespace {

inline constexpr Sentinel ErrSample{"sample failure"};

TEST(Error, WrapReadsContextColonCause) {
  Error e = Wrap(Wrap(Error(ErrSample), "inner"), "outer");
  EXPECT_EQ(e.Message(), "outer: inner: sample failure");
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_FALSE(Is(e, ErrNotExist));
  // ASSERT rather than EXPECT: the next line dereferences the cause, so a null one has to end the
  // test here.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "inner: sample failure");
}

TEST(Error, KindUnderOwnMessage) {
  Error e("open /x: nope", ErrNotExist);
  EXPECT_EQ(e.Message(), "open /x: nope");
  EXPECT_TRUE(Is(Wrapf(e, "load {}", "profile"), ErrNotExist));
}

TEST(Error, SentinelsWithSameTextAreDistinct) {
  static constexpr Sentinel other{"sample failure"};
  // A sentinel is told apart by identity: both hold "sample failure", so comparing texts would
  // answer true.
  EXPECT_FALSE(Is(Error(ErrSample), other));
}

TEST(Error, ErrnoErrorReadsAsGoPathError) {
  struct Case {
    int err;
    const Sentinel* kind;
    const char* text;
  };
  // EACCES and EPERM share the kind `ErrPermission` but keep their own texts; a caller that tests
  // the kind handles both.
  const Case cases[] = {
      {ENOENT, &ErrNotExist, "open /x: no such file or directory"},
      {EEXIST, &ErrExist, "open /x: file exists"},
      {EACCES, &ErrPermission, "open /x: permission denied"},
      {EPERM, &ErrPermission, "open /x: operation not permitted"},
  };
  for (const auto& c : cases) {
    Error e = ErrnoError("open", "/x", c.err);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_TRUE(Is(e, *c.kind)) << c.text;
  }
  EXPECT_EQ(ErrnoError("pipe", EMFILE).Message(), "pipe: too many open files");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // 3 % 2 is 1, so `half(3)` returns the error; 4 passes and gives 2.
    if (n % 2) return Failf("{} is odd", n);
    return n / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
  EXPECT_EQ(fmt::format("{}", half(3).error()), "3 is odd");
}

}  // namespace
}  // namespace qvl
