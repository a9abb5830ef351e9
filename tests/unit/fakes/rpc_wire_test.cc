/*
 * Pins the byte layout of the fake RPC server's messages: frames, serialized tensors, the FNV-1a
 * hash and version strings. Expected bytes and offsets are written out literally, so a matching
 * mistake in writer and reader still shows.
 */
#include "fakes/rpc_server/rpc_wire.h"

#include <gtest/gtest.h>

namespace {

using namespace fakes::rpc;

TEST(RpcWire, FramesCarryTheSizeAsEightLittleEndianBytes) {
  std::string frame = commandFrame(kSetTensorHash, "abc");
  // The explicit length keeps the embedded zeros: one command byte, eight of size and three of
  // payload make 12. A reply has no command byte, hence 9 and not 10.
  EXPECT_EQ(frame, std::string("\x07\x03\0\0\0\0\0\0\0abc", 12));
  EXPECT_EQ(replyFrame("\x01"), std::string("\x01\0\0\0\0\0\0\0\x01", 9));
  EXPECT_EQ(getU64(frame, 1), 3u);
}

TEST(RpcWire, TensorsSerializeTo296BytesAndBack) {
  Tensor t = Tensor::bytes(7, 3, 0x10000000040ULL, 4096, "blk.0.ffn_down.weight");
  t.src[9] = 42;
  t.opParams[15] = -1;
  std::string bytes = t.serialize();
  ASSERT_EQ(bytes.size(), kTensorSize);
  EXPECT_EQ(getU64(bytes, 0), 7u);   // id
  EXPECT_EQ(getU64(bytes, 12), 3u);  // buffer
  EXPECT_EQ(getU64(bytes, 220), 0x10000000040ULL);  // data
  Tensor back = Tensor::parse(bytes);
  EXPECT_EQ(back.name, t.name);
  EXPECT_EQ(back.src[9], 42u);
  EXPECT_EQ(back.opParams[15], -1);
  EXPECT_EQ(back.ne[0], 4096u);
}

TEST(RpcWire, HashesWithFnv1a64) {
  EXPECT_EQ(fnv64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv64("foobar"), 0x85944171f73967e8ULL);
}

TEST(RpcWire, ParsesVersions) {
  auto v = parseVersion("4.0.3");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 4);
  EXPECT_EQ((*v)[2], 3);
  for (const char* bad : {"4.0", "4.0.3.1", "4.0.256", "a.b.c", ""}) EXPECT_FALSE(parseVersion(bad)) << bad;
}

}  // namespace
