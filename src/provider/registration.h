#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace provider {

// What a start registers to serve.
struct enrollment {
  std::string model;        // the alias of the model served
  std::string modelSha256;  // its pinned digest, 64 lowercase hexadecimal digits
  std::string execution;    // "shared", "individual" or "collective"
};

// The coordinator's answer to "register".
struct registrationReply {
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
core::Result<void> decodeRegistrationReply(std::string_view json, registrationReply& reply);

inline constexpr const char* kWorkerIDPrefix = "community-";

}  // namespace provider
