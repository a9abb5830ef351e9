#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t kStretch = static_cast<std::size_t>(platform::StreamingWriter::kStretch);

TEST(StreamingWriter, WritesEveryByteInOrderAcrossWritebackStretches) {
  testsupport::TempDir dir;
  auto path = dir.path() / "stream";
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  std::string expected;
  platform::StreamingWriter writer(fd.get(), 0);
  // Pieces that straddle the stretch boundary, then one bigger than a stretch.
  for (std::size_t n : {kStretch - 3, std::size_t{10}, 2 * kStretch + 1}) {
    std::string piece(n, static_cast<char>('a' + expected.size() % 26));
    ASSERT_EQ(writer.write(piece), 0);
    expected += piece;
  }
  EXPECT_EQ(testsupport::readFile(path), expected);
  // An emptied and rewound file is written again from its start.
  ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  writer.rewind();
  ASSERT_EQ(writer.write("fresh"), 0);
  EXPECT_EQ(testsupport::readFile(path), "fresh");
}

TEST(StreamingWriter, ReportsTheErrnoOfAFailedWrite) {
  testsupport::TempDir dir;
  auto path = dir.path() / "read-only";
  testsupport::writeFile(path, "x");
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(fd.valid());
  platform::StreamingWriter writer(fd.get(), 0);
  EXPECT_EQ(writer.write("data"), EBADF);
}

}  // namespace
