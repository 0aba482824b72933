/*
 * Checks the error type and its Result and Status holders. Wrapping puts a context prefix on an
 * error while keeping each earlier error reachable through Cause(). Is() searches the whole cause
 * chain for a kind or a sentinel. A driver-not-ready error keeps its retry delay through wraps.
 * Sentinels are matched by identity, not by their text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/context.h"

namespace orvik {
namespace {

// A sentinel matches only itself. The last table case makes a fresh error with the same text, and
// it does not match.
const Error kErrThing = Error::Sentinel("thing went wrong");

TEST(ErrorTest, WrapBuildsContextColonCauseAndKeepsTheChain) {
  Error base = Error::New("disk full", ErrorKind::kGeneric);
  Error mid = Error::Wrap("write settings", base);
  Error top = Error::Wrap("save device setting", mid);
  // Each Wrap puts its context and ": " in front of the cause's full message, so three levels give
  // two separators and each Cause() drops one prefix.
  EXPECT_EQ(top.Message(), "save device setting: write settings: disk full");
  ASSERT_TRUE(top.Cause().has_value());
  EXPECT_EQ(top.Cause()->Message(), "write settings: disk full");
  EXPECT_EQ(top.Cause()->Cause()->Message(), "disk full");
  EXPECT_FALSE(base.Cause().has_value());
}

TEST(ErrorTest, KindsAndSentinelsAreFoundAnywhereInTheChain) {
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    bool want_kind;
    bool want_sentinel;
  };
  // A zero timeout leaves the context already expired, so Err() is set at once. The test gets a
  // real deadline error without sleeping.
  Error deadline = *Context::Background().WithTimeout(std::chrono::nanoseconds(0)).Err();
  Case cases[] = {
      {"plain", Error::New("x"), ErrorKind::kDeadlineExceeded, false, false},
      {"own kind", Error::New("x", ErrorKind::kNotFound), ErrorKind::kNotFound, true, false},
      {"deadline wrapped twice", Error::Wrap("a", Error::Wrap("b", deadline)),
       ErrorKind::kDeadlineExceeded, true, false},
      {"sentinel wrapped", Error::Wrap("load", kErrThing), ErrorKind::kGeneric, true, true},
      {"with cause keeps kind",
       Error::WithCause("whole new text", Error::New("c", ErrorKind::kCancelled)),
       ErrorKind::kCancelled, true, false},
      {"same text is not the sentinel", Error::New("thing went wrong"), ErrorKind::kNotFound, false,
       false},
  };
  // The table shows that a wrapped sentinel also counts as the generic kind. WithCause replaces
  // the text but keeps the cause's kind, so Is(kCancelled) still holds.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Is(c.kind), c.want_kind) << c.name;
    EXPECT_EQ(c.err.Is(kErrThing), c.want_sentinel) << c.name;
  }
}

TEST(ErrorTest, DriverNotReadyCarriesRetrySecondsThroughWraps) {
  Error e = Error::Wrap("register sale", Error::DriverNotReady("OLE worker not ready", 17));
  EXPECT_TRUE(e.Is(ErrorKind::kDriverNotReady));
  // The 17 given to DriverNotReady is read back through one Wrap. An error made by New carries no
  // retry delay at all.
  ASSERT_TRUE(e.RetryInSeconds().has_value());
  EXPECT_EQ(*e.RetryInSeconds(), 17);
  EXPECT_FALSE(Error::New("x").RetryInSeconds().has_value());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> ok = std::string("v");
  Result<std::string> bad = Error::New("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  // A default-constructed Status counts as success, and assigning an Error makes it a failure.
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error::New("f");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace orvik
