#pragma once

// Registration: tells the coordinator which model this PC serves, in which mode and for which payout
// address, and learns its worker id. The reply is trusted only when it echoes exactly what was asked, on
// this network, under a community worker id, so a misrouted or stale answer cannot make the panel show
// another worker or address. A failed registration keeps the saved identity, so Start retries with the same
// token. On Stop the call fails with the client's connection error inside the registration sentence; the
// caller tells Stop by its context. Thread-safe (the board is).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "provider/coordinator/identity.h"
#include "provider/status/status_board.h"

namespace provider {

// What a start registers to serve.
struct Enrollment {
  std::string model;        // the alias of the model served
  std::string modelSha256;  // its pinned digest, 64 lowercase hexadecimal digits
  std::string execution;    // "shared", "individual" or "collective"
};

// The coordinator's answer to "register".
struct RegistrationReply {
  std::string workerId;
  std::string network;
  int64_t chainId = 0;
  std::string payout;
  std::string model;
  std::string execution;
};

// Reads the members of `reply` from the JSON text of a "register" reply; other members are ignored. The
// text must be exactly one JSON value (whitespace around it allowed), read by the rules of the one
// reader of outside JSON (core/json_reader.h); null leaves `reply` as it was.
core::Result<void> decodeRegistrationReply(std::string_view json, RegistrationReply& reply);

inline constexpr const char* kWorkerIDPrefix = "community-";

// Registers this PC with the board's coordinator to serve `profile` on the GPU described by `gpu`, under
// the provider identity `id`, showing the "Registering" phase; on success the status shows the worker id
// and the payout address. Errors: the coordinator's (typed, see coordinator/client.h), or a reply that
// does not echo what was registered.
core::Result<void> enroll(const core::Context& ctx, StatusBoard& board, const std::string& gpu, const Identity& id,
                          const Enrollment& profile);

}  // namespace provider
