#pragma once

// Readers for the typed members of records decoded from a peer's JSON (coordinator replies, the saved
// identity), so that every decoder applies the same rules: null leaves the member as it was, a value of
// another type is an error, and integers must be JSON integers (no fraction or exponent) that fit in 64
// bits. The errors name only what was expected; the caller adds which member failed. Pure functions,
// thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace provider {

core::Result<void> readString(const nlohmann::json& v, std::string& out);
core::Result<void> readInt(const nlohmann::json& v, int64_t& out);
core::Result<void> readBool(const nlohmann::json& v, bool& out);
// These two hold "absent" as a value of their own: null sets them absent.
core::Result<void> readOptionalDouble(const nlohmann::json& v, std::optional<double>& out);
core::Result<void> readOptionalString(const nlohmann::json& v, std::optional<std::string>& out);

}  // namespace provider
