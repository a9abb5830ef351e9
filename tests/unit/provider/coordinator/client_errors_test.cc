/*
 * Pins the texts of the coordinator's error kinds and the decision whether a connection failure is
 * permanent. The errors are built by the make functions, then wrapped in text or marked as
 * preparation errors, and must still be recognised through those layers. The decision is checked
 * first by HTTP status, then by kind of error.
 */
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/error.h"
#include "provider/coordinator/client.h"

namespace provider {
namespace {

TEST(CoordinatorErrors, Texts) {
  EXPECT_EQ(makeCoordinatorHTTPError(400, "bad payout").message(), "HTTP 400: bad payout");
  EXPECT_EQ(makeCoordinatorHTTPError(302, "").message(), "Coordinator HTTP 302");
  EXPECT_EQ(makePermanentConnectionError("Provider token was revoked").message(), "Provider token was revoked");

  // Marking an error must not hide it: the text stays the same, and both the mark and the HTTP
  // record inside can be found from the outer error.
  auto inner = makeCoordinatorHTTPError(503, "busy");
  auto marked = makePreparationError(inner);
  EXPECT_EQ(marked.message(), "HTTP 503: busy");
  EXPECT_TRUE(marked.is(inner));
  ASSERT_NE(marked.as<PreparationError>(), nullptr);
  EXPECT_TRUE(marked.as<PreparationError>()->Err.is(inner));
  ASSERT_NE(marked.as<CoordinatorHTTPError>(), nullptr);
  EXPECT_EQ(marked.as<CoordinatorHTTPError>()->StatusCode, 503);
}

TEST(CoordinatorErrors, PermanentConnectionFailureByStatus) {
  struct Case {
    int status;
    bool permanent;
    // The answer with relaxed set. It differs from the strict one for 403 alone, which then no
    // longer counts as permanent.
    bool permanentRelaxed;
  };
  // Among the 4xx rows, 408, 425 and 429 are not permanent; neither are the redirect and the 5xx
  // rows.
  const Case cases[] = {
      {400, true, true},   {401, true, true},   {403, true, false},  {404, true, true},
      {409, true, true},   {422, true, true},   {499, true, true},   {408, false, false},
      {425, false, false}, {429, false, false}, {302, false, false}, {500, false, false},
      {503, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto err = makeCoordinatorHTTPError(c.status, "x");
    auto wrapped = core::wrap("claim: ", core::wrap("session: ", err));
    auto prepared = makePreparationError(err);
    // The bare error, the one under two text layers and the marked one must all be judged alike,
    // so the decision has to search the chain and not just the outermost error.
    for (const auto* e : {&err, &wrapped, &prepared}) {
      EXPECT_EQ(permanentConnectionFailure(*e), c.permanent);
      EXPECT_EQ(permanentConnectionFailure(*e, /*relaxed=*/true), c.permanentRelaxed);
    }
  }
}

TEST(CoordinatorErrors, PermanentConnectionFailureByKind) {
  auto permanent = makePermanentConnectionError("stage was withdrawn");
  EXPECT_TRUE(permanentConnectionFailure(permanent));
  EXPECT_TRUE(permanentConnectionFailure(core::wrap("shared: ", permanent), true));
  // Two layers lie above the permanent error here, a plain outer error and a preparation mark.
  EXPECT_TRUE(permanentConnectionFailure(core::Error("outer", makePreparationError(permanent))));

  EXPECT_FALSE(permanentConnectionFailure(connectionFailed()));
  EXPECT_FALSE(permanentConnectionFailure(core::wrap("claim: ", connectionFailed())));
  EXPECT_FALSE(permanentConnectionFailure(core::canceled()));
  EXPECT_FALSE(permanentConnectionFailure(core::Error("syntax error while parsing value")));
  // Only the typed record counts, not a text that looks like one.
  EXPECT_FALSE(permanentConnectionFailure(core::Error("HTTP 400: bad payout")));
}

}  // namespace
}  // namespace provider
