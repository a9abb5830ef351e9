/*
 * Copies one parsed JSON value into a typed destination, checking its type first, so that a failed
 * read leaves the old value in place.
 */
#include "provider/coordinator/json_fields.h"

namespace provider {

using nlohmann::json;

core::Result<void> readString(const json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::fail("expected a string");
  out = v.get<std::string>();
  return {};
}

core::Result<void> readInt(const json& v, int64_t& out) {
  if (v.is_null()) return {};
  // Unsigned values count as integers too; those past INT64_MAX do not fit.
  if (v.is_number_unsigned()) {
    // Compared before the cast: 9223372036854775807 passes, while 9223372036854775808 would turn
    // negative and is refused.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return core::fail("integer out of range");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  // This test is true for unsigned values too, so the range check above has to come first. 1.0 is
  // stored as a float and ends in the error below.
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return core::fail("expected an integer");
}

core::Result<void> readBool(const json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return core::fail("expected a boolean");
  out = v.get<bool>();
  return {};
}

core::Result<void> readOptionalDouble(const json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Integers pass as well: 3 is stored as 3.0.
  if (!v.is_number()) return core::fail("expected a number");
  out = v.get<double>();
  return {};
}

core::Result<void> readOptionalString(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return core::fail("expected a string");
  out = v.get<std::string>();
  return {};
}

}  // namespace provider
