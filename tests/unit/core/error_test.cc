/*
 * Checks that wrapping builds a chain of errors: the text is joined from the outside in, while
 * identity and typed details are looked up through the layers.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseReachableAndComposesText) {
  Error sentinel("invalid_stage_frame");
  Error wrapped = wrap("Cannot protect model process: ", sentinel);
  Error outer = wrap("outer: ", wrapped);
  EXPECT_EQ(outer.message(), "outer: Cannot protect model process: invalid_stage_frame");
  EXPECT_TRUE(outer.is(sentinel));
  EXPECT_TRUE(outer.is(wrapped));
}

// Equal text does not make two errors the same, but a copy keeps the identity of its source. This
// is what lets a sentinel be recognised after it was passed around.
TEST(ErrorTest, IdentityIsNotText) {
  Error a("same text");
  Error b("same text");
  EXPECT_FALSE(a.is(b));
  Error copy = a;
  EXPECT_TRUE(copy.is(a));
}

TEST(ErrorTest, TypedDetailIsFoundThroughWrapping) {
  Error inner = Error::typed(HttpStatus{503}, "HTTP 503: busy");
  Error outer = wrap("Connection failed: ", inner);
  ASSERT_NE(outer.as<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.as<HttpStatus>()->code, 503);
  EXPECT_EQ(Error("plain").as<HttpStatus>(), nullptr);
}

// The search for a detail stops at the first match from the outside, 401, yet the inner error
// stays reachable.
TEST(ErrorTest, OutermostTypedDetailWins) {
  Error inner = Error::typed(HttpStatus{500}, "inner");
  Error outer = Error::typed(HttpStatus{401}, "outer", inner);
  EXPECT_EQ(outer.as<HttpStatus>()->code, 401);
  EXPECT_TRUE(outer.is(inner));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return fail("nope"); }();
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace core
