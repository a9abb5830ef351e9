/*
 * Registers this provider for one model and accepts the answer only if it repeats the request.
 * enrollProfile sends the request, decodeRegistrationReply fills a fresh reply, and echoes
 * compares that reply with the identity and enrollment. The app's state changes only after all of
 * this succeeds.
 */
#include "provider/registration.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "provider/app.h"
#include "provider/coordinator.h"
#include "provider/identity.h"
#include "provider/json_fields.h"
#include "provider/network.h"

namespace provider {

// Members are written as they are read, so an error can leave `reply` partly filled; use it only
// after success.
core::Result<void> decodeRegistrationReply(std::string_view json, registrationReply& reply) {
  auto parsed = core::parseJSON(json);
  if (!parsed) return core::fail(parsed.error());
  const nlohmann::json& value = *parsed;
  // In enrollProfile a null answer leaves the reply empty, and echoes then refuses it because the
  // network name does not match.
  if (value.is_null()) return {};
  if (!value.is_object()) return core::fail("registration reply is not a JSON object");
  for (const auto& [name, member] : value.items()) {
    core::Result<void> r;
    if (name == "workerId") r = readString(member, reply.workerId);
    else if (name == "network") r = readString(member, reply.network);
    else if (name == "chainId") r = readInt(member, reply.chainId);
    else if (name == "payout") r = readString(member, reply.payout);
    else if (name == "model") r = readString(member, reply.model);
    else if (name == "execution") r = readString(member, reply.execution);
    // A member with an unknown name leaves `r` at its initial success, which is how extra members
    // are skipped.
    if (!r) return core::fail("registration reply member " + name + ": " + r.error().message());
  }
  return {};
}

namespace {

// The coordinator must echo exactly what was asked for, on our network, under a community worker id.
bool echoes(const registrationReply& reply, const identity& id, const enrollment& profile) {
  // A member missing from the answer keeps its default, an empty string or chain id 0, so an
  // incomplete reply fails here without separate presence checks.
  return reply.network == kNetworkName && reply.chainId == kChainID && reply.model == profile.model &&
         reply.execution == profile.execution && sameAddress(reply.payout, id.payout) &&
         reply.workerId.starts_with(kWorkerIDPrefix);
}

}  // namespace

core::Result<void> app::enrollProfile(const core::Context& ctx, const std::string& origin, const std::string& gpu,
                                      const identity& id, const enrollment& profile) {
  update("Registering", "Registering this PC automatically with Tessaryn…");
  nlohmann::json request = nlohmann::json::object();
  request["execution"] = profile.execution;
  request["gpu"] = gpu;
  request["model"] = profile.model;
  request["modelSha256"] = profile.modelSha256;
  request["payout"] = id.payout;
  registrationReply reply;
  auto called = api(ctx, origin, id.token, "register", request,
                    [&reply](std::string_view json) { return decodeRegistrationReply(json, reply); });
  if (!called) {
    return core::fail("Automatic registration failed: " + called.error().message() +
                      ". Your identity is saved; Start retries without creating another token.");
  }
  // Must come before the state update, so a worker id from a mismatched reply is never stored.
  if (!echoes(reply, id, profile)) return core::fail("Registration response did not match this provider");
  withState([&](state& s) {
    s.ProviderID = reply.workerId;
    s.Payout = id.payout;
  });
  return {};
}

}  // namespace provider
