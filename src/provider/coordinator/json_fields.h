#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace provider {

// Readers for the typed members of records decoded from a peer's JSON. They follow the usual decoding
// rules: null leaves the member as it was, a value of another type is an error, and integers must be
// whole numbers that fit.
core::Result<void> readString(const nlohmann::json& v, std::string& out);
core::Result<void> readInt(const nlohmann::json& v, int64_t& out);
core::Result<void> readBool(const nlohmann::json& v, bool& out);
// These two hold "absent" as a value of their own: null sets them absent.
core::Result<void> readOptionalDouble(const nlohmann::json& v, std::optional<double>& out);
core::Result<void> readOptionalString(const nlohmann::json& v, std::optional<std::string>& out);

}  // namespace provider
