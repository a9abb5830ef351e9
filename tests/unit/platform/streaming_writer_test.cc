#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t kStretch = static_cast<std::size_t>(platform::StreamingWriter::kStretch);

TEST(StreamingWriter, WritesEveryByteInOrderAcrossWritebackStretches) {
  testsupport::TempDir dir;
  auto path = dir.path() / "stream";
  auto fd = platform::openFile(path, {.access = platform::OpenOptions::Access::readWrite,
                                      .create = platform::OpenOptions::Create::exclusive});
  ASSERT_TRUE(fd) << fd.error().message();
  std::string expected;
  platform::StreamingWriter writer(fd->get(), 0);
  // Pieces that straddle the stretch boundary, then one bigger than a stretch.
  for (std::size_t n : {kStretch - 3, std::size_t{10}, 2 * kStretch + 1}) {
    std::string piece(n, static_cast<char>('a' + expected.size() % 26));
    ASSERT_EQ(writer.write(piece), 0);
    expected += piece;
  }
  EXPECT_EQ(testsupport::readFile(path), expected);
  // An emptied and rewound file is written again from its start.
  ASSERT_TRUE(platform::truncateFile(fd->get()));
  writer.rewind();
  ASSERT_EQ(writer.write("fresh"), 0);
  EXPECT_EQ(testsupport::readFile(path), "fresh");
}

// The code is the system's own (a bad descriptor on Linux, access denied on Windows), so only its
// presence and the untouched file are checked.
TEST(StreamingWriter, ReportsTheCodeOfAFailedWrite) {
  testsupport::TempDir dir;
  auto path = dir.path() / "read-only";
  testsupport::writeFile(path, "x");
  auto fd = platform::openFile(path, {});
  ASSERT_TRUE(fd) << fd.error().message();
  platform::StreamingWriter writer(fd->get(), 0);
  EXPECT_NE(writer.write("data"), 0);
  EXPECT_EQ(testsupport::readFile(path), "x");
}

}  // namespace
