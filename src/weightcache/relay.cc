#include "weightcache/relay.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "weightcache/read_ahead.h"

namespace weightcache {
namespace {

void putLE64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

uint64_t getLE64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

// A command header followed by the fixed part of its payload, sent as one write.
std::string commandFrame(uint8_t command, uint64_t size, std::string_view head) {
  std::string frame(rpc::commandHeaderSize, '\0');
  frame[0] = static_cast<char>(command);
  putLE64(frame.data() + 1, size);
  frame.append(head);
  return frame;
}

// A tensor announced by hash that the cache missed: its data frame, if it follows at once with the same
// header and the catalog's size, is stored.
struct PendingTensor {
  Entry entry;
  std::array<char, rpc::tensorHeaderSize> header;
};

// The state of one relayed connection.
class RelayConnection {
 public:
  RelayConnection(const core::Context& ctx, AheadReader& in, ByteStream& client, ByteStream& server, Cache* cache)
      : ctx_(ctx), in_(in), client_(client), server_(server), cache_(cache) {}

  core::Result<void> run() {
    for (;;) {
      std::array<char, rpc::commandHeaderSize> header;
      if (auto r = platform::readFull(in_, header); !r) return r;
      uint8_t command = static_cast<uint8_t>(header[0]);
      uint64_t size = getLE64(header.data() + 1);
      if (command >= rpc::commandCount || size > rpc::maxPayload) return core::fail(unsupportedFrame());
      core::Result<void> handled;
      if (!handshakeDone_) {
        if (command != rpc::hello) return core::fail(handshakeRequired());
        handled = handshake(size);
      } else if (command == rpc::hello) {
        return core::fail(unsupportedHandshake());
      } else if (command == rpc::setTensorHash) {
        handled = tensorHash(size);
      } else if (command == rpc::setTensor) {
        handled = tensorData(size);
      } else {
        handled = forward(command, size);
      }
      if (!handled) return handled;
    }
  }

 private:
  // The client's handshake payload never reaches the server, and only the version of the server's reply
  // reaches the client: neither side learns anything about the other beyond the pinned version.
  core::Result<void> handshake(uint64_t size) {
    if (size != rpc::helloSize) return core::fail(unsupportedHandshake());
    std::array<char, rpc::helloSize> ignored;
    if (auto r = platform::readFull(in_, ignored); !r) return r;
    const std::string zeros(rpc::helloSize, '\0');
    if (auto r = write(server_, commandFrame(rpc::hello, rpc::helloSize, zeros)); !r) return r;
    std::array<char, rpc::replyHeaderSize> replySize;
    if (auto r = platform::readFull(server_, replySize); !r) return r;
    if (getLE64(replySize.data()) != rpc::helloReplySize) return core::fail(unsupportedVersionFrame());
    std::array<char, rpc::helloReplySize> reply;
    if (auto r = platform::readFull(server_, reply); !r) return r;
    if (std::memcmp(reply.data(), rpc::pinnedVersion, sizeof rpc::pinnedVersion) != 0) {
      return core::fail(pinnedVersionRequired());
    }
    std::fill(reply.begin() + 4, reply.end(), '\0');
    if (auto r = response(client_, std::string_view(reply.data(), reply.size())); !r) return r;
    handshakeDone_ = true;
    return {};
  }

  core::Result<void> tensorHash(uint64_t size) {
    pending_.reset();
    if (size != rpc::tensorHashSize) return core::fail(invalidTensorHashFrame());
    std::array<char, rpc::tensorHashSize> payload;
    if (auto r = platform::readFull(in_, payload); !r) return r;
    std::string_view tensorHeader(payload.data(), rpc::tensorHeaderSize);
    if (cache_ != nullptr) {
      auto it = cache_->entries().find(getLE64(payload.data() + rpc::tensorHeaderSize));
      if (it != cache_->entries().end() && it->second.Size <= maxRelayedTensor &&
          cache_->limitBytes() >= it->second.Size) {
        if (auto data = cache_->lookup(it->second)) {
          // The server gets the data from disk as if the client had sent it; the client learns that the
          // server holds it and sends nothing.
          uint64_t frameSize = data->size() + rpc::tensorHeaderSize;
          if (auto r = write(server_, commandFrame(rpc::setTensor, frameSize, tensorHeader)); !r) return r;
          if (auto r = write(server_, *data); !r) return r;
          cache_->hit(data->size());
          return response(client_, std::string_view("\x01", 1));
        }
        pending_.emplace();
        pending_->entry = it->second;
        std::copy(tensorHeader.begin(), tensorHeader.end(), pending_->header.begin());
      }
    }
    std::string_view whole(payload.data(), payload.size());
    if (auto r = write(server_, commandFrame(rpc::setTensorHash, size, whole)); !r) return r;
    return relayReply();
  }

  core::Result<void> tensorData(uint64_t size) {
    if (size < rpc::tensorHeaderSize) return core::fail(invalidTensorDataFrame());
    std::array<char, rpc::tensorHeaderSize> tensorHeader;
    if (auto r = platform::readFull(in_, tensorHeader); !r) return r;
    std::string_view head(tensorHeader.data(), tensorHeader.size());
    if (auto r = write(server_, commandFrame(rpc::setTensor, size, head)); !r) return r;
    uint64_t length = size - rpc::tensorHeaderSize;
    std::optional<PendingTensor> pending = std::move(pending_);
    pending_.reset();
    if (!pending || static_cast<uint64_t>(pending->entry.Size) != length || pending->header != tensorHeader) {
      return copyToServer(length, nullptr);
    }
    // The copy is verified and written beside the relay, which goes on to the next command at once; with
    // two tensors already waiting for the disk it waits here for room rather than hold a third.
    auto held = cache_->reserveStore(ctx_, pending->entry);
    if (!held) return copyToServer(length, nullptr);
    SliceWriter tee{held->bytes()};
    if (auto r = copyToServer(length, &tee); !r) return r;
    cache_->storeLater(std::move(*held));
    return {};
  }

  core::Result<void> forward(uint8_t command, uint64_t size) {
    if (size <= kWholeFrame) {
      // A small command reaches the server in one write, header and payload together.
      std::string frame = commandFrame(command, size, {});
      frame.resize(rpc::commandHeaderSize + size);
      if (auto r = platform::readFull(in_, std::span<char>(frame).subspan(rpc::commandHeaderSize)); !r) {
        if (r.error().is(platform::endOfStream())) return core::fail(platform::unexpectedEndOfStream());
        return r;
      }
      if (auto r = write(server_, frame); !r) return r;
    } else {
      if (auto r = write(server_, commandFrame(command, size, {})); !r) return r;
      if (auto r = copyToServer(size, nullptr); !r) return r;
    }
    pending_.reset();
    if (command == rpc::graphCompute || command == rpc::graphRecompute) return {};
    return relayReply();
  }

  // Streams `n` payload bytes from the client to the server, and into `tee` as well when given (after
  // the server has each piece).
  core::Result<void> copyToServer(uint64_t n, SliceWriter* tee) {
    while (n > 0) {
      auto piece = in_.next(static_cast<std::size_t>(std::min<uint64_t>(n, aheadChunkSize)));
      if (!piece) {
        if (piece.error().is(platform::endOfStream())) return core::fail(platform::unexpectedEndOfStream());
        return core::fail(piece.error());
      }
      std::string_view bytes(piece->data(), piece->size());
      if (auto r = write(server_, bytes); !r) return r;
      if (tee != nullptr) {
        if (auto r = tee->write(bytes); !r) return r;
      }
      n -= piece->size();
    }
    return {};
  }

  // Relays one reply frame from the server to the client. The size goes out in one message with the
  // payload, or with as much of it as one message holds: a size sent alone would leave the client waiting
  // for the rest while its peer delays the acknowledgement of the first message. The rest of a larger
  // reply is passed on as it arrives.
  core::Result<void> relayReply() {
    if (!replyBuffer_) replyBuffer_ = std::make_unique_for_overwrite<char[]>(kReplyMessage);
    std::span<char> buffer(replyBuffer_.get(), kReplyMessage);
    if (auto r = platform::readFull(server_, buffer.first(rpc::replyHeaderSize)); !r) return r;
    uint64_t remaining = getLE64(buffer.data());
    if (remaining > rpc::maxPayload) return core::fail(responseTooLarge());
    std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(remaining, buffer.size() - rpc::replyHeaderSize));
    if (auto r = platform::readFull(server_, buffer.subspan(rpc::replyHeaderSize, first)); !r) {
      if (r.error().is(platform::endOfStream())) return core::fail(platform::unexpectedEndOfStream());
      return r;
    }
    if (auto r = write(client_, std::string_view(buffer.data(), rpc::replyHeaderSize + first)); !r) return r;
    remaining -= first;
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, buffer.size()));
      auto n = server_.read(buffer.first(want));
      if (!n) {
        if (n.error().is(platform::endOfStream())) return core::fail(platform::unexpectedEndOfStream());
        return core::fail(n.error());
      }
      if (auto r = write(client_, std::string_view(buffer.data(), *n)); !r) return r;
      remaining -= *n;
    }
    return {};
  }

  // Commands up to this size are read whole and sent on in one write; replies go to the client in
  // messages of at most this size.
  static constexpr std::size_t kWholeFrame = aheadChunkSize;
  static constexpr std::size_t kReplyMessage = aheadChunkSize;

  const core::Context& ctx_;
  AheadReader& in_;
  ByteStream& client_;
  ByteStream& server_;
  Cache* cache_;
  bool handshakeDone_ = false;
  std::optional<PendingTensor> pending_;
  std::unique_ptr<char[]> replyBuffer_;
};

}  // namespace

const core::Error& unsupportedFrame() {
  static const core::Error err("unsupported RPC frame");
  return err;
}
const core::Error& handshakeRequired() {
  static const core::Error err("RPC handshake required");
  return err;
}
const core::Error& unsupportedHandshake() {
  static const core::Error err("unsupported RPC handshake");
  return err;
}
const core::Error& unsupportedVersionFrame() {
  static const core::Error err("unsupported RPC version frame");
  return err;
}
const core::Error& pinnedVersionRequired() {
  static const core::Error err("cache requires pinned RPC v4.0.3");
  return err;
}
const core::Error& invalidTensorHashFrame() {
  static const core::Error err("invalid tensor hash frame");
  return err;
}
const core::Error& invalidTensorDataFrame() {
  static const core::Error err("invalid tensor data frame");
  return err;
}
const core::Error& responseTooLarge() {
  static const core::Error err("RPC response too large");
  return err;
}

core::Result<void> relay(const core::Context& ctx, ByteStream& client, ByteStream& server, Cache* cache) {
  // When the client's stream ends, a relay waiting for the server's reply must not wait for ever.
  AheadReader in(ctx, client, [&server] { server.close(); });
  auto hook = ctx.onDone([&] {
    server.close();
    client.close();
  });
  auto result = RelayConnection(ctx, in, client, server, cache).run();
  hook.release();
  server.close();
  in.close();
  return result;
}

core::Result<void> write(ByteStream& w, std::string_view data) {
  if (data.empty()) return {};
  return w.write(data);
}

core::Result<void> response(ByteStream& w, std::string_view data) {
  // One write: on the tunnel every write is a message of its own, and the size alone would be one.
  std::string frame(rpc::replyHeaderSize, '\0');
  putLE64(frame.data(), data.size());
  frame.append(data);
  return write(w, frame);
}

const core::Error& shortWrite() {
  static const core::Error err("short write");
  return err;
}

core::Result<void> SliceWriter::write(std::string_view data) {
  std::size_t n = std::min(data.size(), b.size() - offset);
  std::memcpy(b.data() + offset, data.data(), n);
  offset += n;
  if (n < data.size()) return core::fail(shortWrite());
  return {};
}

}  // namespace weightcache
