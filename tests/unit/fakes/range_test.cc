/*
 * Runs a Range header parser over a table of headers for one 100-byte resource, so the last valid
 * offset is 99. A start inside it gives a part, a start at or past 100 is unsatisfiable, and a
 * missing, malformed, reversed or multiple range falls back to the whole.
 */
#include <gtest/gtest.h>

#include "fakes/coordinator/files.h"

namespace {

using fakes::ByteRange;
using Kind = ByteRange::Kind;

TEST(ParseRange, ReadsOneRangeLikeAPlainFileServer) {
  struct Case {
    std::optional<std::string_view> header;
    Kind kind;
    uint64_t first, last;
  } cases[] = {
      {std::nullopt, Kind::whole, 0, 0},
      {"bytes=0-", Kind::part, 0, 99},
      {"bytes=1000-", Kind::unsatisfiable, 0, 0},
      {"bytes=100-", Kind::unsatisfiable, 0, 0},
      {"bytes=99-", Kind::part, 99, 99},
      {"bytes=10-19", Kind::part, 10, 19},
      {"bytes=10-500", Kind::part, 10, 99},
      {"bytes=-5", Kind::part, 95, 99},
      {"bytes=-500", Kind::part, 0, 99},
      {" bytes=7- ", Kind::part, 7, 99},
      {"bytes=20-10", Kind::whole, 0, 0},
      {"bytes=0-1,5-6", Kind::whole, 0, 0},
      {"items=0-", Kind::whole, 0, 0},
      {"bytes=x-", Kind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r = fakes::parseRange(c.header, 100);
    SCOPED_TRACE(c.header ? std::string(*c.header) : "(none)");
    EXPECT_EQ(r.kind, c.kind);
    // Offsets are compared for parts alone; the zeros in other rows are fillers.
    if (c.kind == Kind::part) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

}  // namespace
