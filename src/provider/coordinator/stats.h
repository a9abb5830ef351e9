#pragma once

// The coordinator's statistics record as it arrives in replies (register, claim, heartbeat, capabilities,
// shared): decoded by the rules of the one reader of outside JSON. Pure functions, thread-safe.

#include <optional>
#include <string_view>

#include "core/error.h"
#include "provider/coordinator/json_members.h"
#include "provider/status/status.h"

namespace provider {

// Reads a statistics record from a JSON object; undeclared members are dropped and a member of the
// wrong type is an error. A JSON null leaves a member at its zero value.
core::Result<ProviderStats> decodeProviderStats(std::string_view json);

// The "stats" member of a coordinator reply, given as its JSON text: none for null.
core::Result<std::optional<ProviderStats>> decodeStatsMember(std::string_view json);

// A reader of the "stats" member for a decoder's member table (json_members.h), by decodeStatsMember.
// Its errors name the statistics member that failed, so its rule takes MemberErrors::kOwn.
MemberReader statsMember(std::optional<ProviderStats>& out);

}  // namespace provider
