/*
 * Sends a GET without a token to the coordinator's status route and reads the network name and
 * chain id from the reply. The decoder fills `status` while requestJSON runs, and its error fails
 * the request, so partly read values are not returned.
 */
#include "provider/coordinator/network.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "provider/coordinator/client.h"
#include "provider/coordinator/json_fields.h"

namespace provider {

core::Result<NetworkStatus> readNetworkStatus(const core::Context& ctx, const std::string& origin,
                                              std::chrono::milliseconds limit) {
  auto bounded = core::withTimeout(ctx, limit);
  NetworkStatus status;
  auto asked = requestJSON(bounded.ctx, "GET", origin + "/api/ai/status", "", {}, [&](std::string_view text) {
    auto value = core::parseJSON(text);
    if (!value) return core::Result<void>(core::fail(value.error()));
    // Must precede value(), which throws on anything but an object.
    if (!value->is_object()) return core::Result<void>(core::fail("status reply is not a JSON object"));
    // The null default makes a missing member read like an explicit null.
    if (auto r = readString(value->value("network", nlohmann::json()), status.network); !r) return r;
    return readInt(value->value("chainId", nlohmann::json()), status.chainId);
  });
  if (!asked) return core::fail(asked.error());
  return status;
}

}  // namespace provider
