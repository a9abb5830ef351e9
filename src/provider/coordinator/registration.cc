/*
 * Registers this provider with the coordinator and records the result on the status board. enroll
 * builds a JSON request from the enrollment, the GPU text and the identity's payout, and sends it
 * through api with the identity's token. The lambda it passes there hands the reply text to
 * decodeRegistrationReply, which fills a local record. That record must pass echoes before the
 * worker id and payout reach the board, so a failed call or a mismatch leaves both status fields
 * as they were.
 */
#include "provider/coordinator/registration.h"
#include "provider/status/phases.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "provider/coordinator/client.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_members.h"
#include "provider/coordinator/network.h"

namespace provider {

core::Result<void> decodeRegistrationReply(std::string_view json, RegistrationReply& reply) {
  auto parsed = core::parseJSON(json);
  if (!parsed) return core::fail(parsed.error());
  const nlohmann::json& value = *parsed;
  // A null reply counts as decoded but leaves the defaults in place. In enroll those still fail:
  // the empty worker id lacks the "community-" prefix, so echoes refuses it.
  if (value.is_null()) return {};
  if (!value.is_object()) return core::fail("registration reply is not a JSON object");
  const MemberRule table[] = {
      {"workerId", stringMember(reply.workerId)},
      {"network", stringMember(reply.network)},
      {"chainId", intMember(reply.chainId)},
      {"payout", stringMember(reply.payout)},
      {"model", stringMember(reply.model)},
      {"execution", stringMember(reply.execution)},
  };
  return decodeObjectMembers(value, table, "registration reply member ");
}

namespace {

// The coordinator must echo exactly what was asked for, on our network, under a community worker id.
bool echoes(const RegistrationReply& reply, const Identity& id, const Enrollment& profile) {
  // Model and execution must match character for character, while the payout goes through
  // sameAddress. A worker id such as "community-7" meets the prefix rule and "7" does not.
  return reply.network == kNetworkName && reply.chainId == kChainID && reply.model == profile.model &&
         reply.execution == profile.execution && sameAddress(reply.payout, id.payout) &&
         reply.workerId.starts_with(kWorkerIDPrefix);
}

}  // namespace

core::Result<void> enroll(const core::Context& ctx, StatusBoard& board, const std::string& gpu,
                                      const Identity& id, const Enrollment& profile) {
  board.update(kPhaseRegistering, "Registering this PC automatically with Tessaryn…");
  nlohmann::json request = nlohmann::json::object();
  request["execution"] = profile.execution;
  request["gpu"] = gpu;
  request["model"] = profile.model;
  request["modelSha256"] = profile.modelSha256;
  request["payout"] = id.payout;
  RegistrationReply reply;
  auto called = api(ctx, board.origin(), id.token, "register", request,
                    [&reply](std::string_view json) { return decodeRegistrationReply(json, reply); });
  if (!called) {
    // The reason stays reachable: a coordinator out of reach passes, a refusal does not.
    return core::fail(core::Error("Automatic registration failed: " + called.error().message() +
                                      ". Your identity is saved; Start retries without creating another token.",
                                  called.error()));
  }
  if (!echoes(reply, id, profile)) return core::fail("Registration response did not match this provider");
  // Both fields change in one withState call, so the worker id and its payout appear together. The
  // payout is taken from the saved identity, not from the reply, which keeps the saved spelling on
  // display.
  board.withState([&](State& s) {
    s.ProviderID = reply.workerId;
    s.Payout = id.payout;
  });
  return {};
}

}  // namespace provider
