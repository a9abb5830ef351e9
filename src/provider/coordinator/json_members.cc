/*
 * Matches the members of a JSON object against a table of rules and lets each matching rule's
 * reader store the value. Both walks wrap a member in a MemberValue, which holds either its text
 * or a pointer to its decoded value. The reader asks for the form it needs, and a conversion
 * happens only when the walk supplied the other one. Typed readers keep references to their
 * destinations, which must therefore outlive the table.
 */
#include "provider/coordinator/json_members.h"

#include <algorithm>

#include "core/json_raw.h"
#include "core/json_reader.h"
#include "provider/coordinator/json_fields.h"

namespace provider {

namespace {

using nlohmann::json;

// Returns a pointer into the table, or null for an undeclared name; of two rules with one name,
// the first is used.
const MemberRule* ruleFor(std::span<const MemberRule> table, std::string_view name) {
  auto found = std::find_if(table.begin(), table.end(), [name](const MemberRule& r) { return r.name == name; });
  return found == table.end() ? nullptr : &*found;
}

core::Result<void> readMember(const MemberRule& rule, const MemberValue& value, std::string_view errorPrefix) {
  auto read = rule.read(value);
  if (read || rule.errors == MemberErrors::kOwn) return read;
  // With the prefix "job." and a string in an integer member "id", the message is "job.id:
  // expected an integer".
  return core::fail(std::string(errorPrefix) + std::string(rule.name) + ": " + read.error().message());
}

// A reader of json_fields.h bound to its destination, on the decoded value.
template <class T>
MemberReader typed(core::Result<void> (*reader)(const json&, T&), T& out) {
  // The inner lambda may capture by reference because withValue calls it before returning; the
  // outer one outlives typed(), so it copies the function pointer.
  return [reader, &out](const MemberValue& v) { return v.withValue([&](const json& j) { return reader(j, out); }); };
}

}  // namespace

core::Result<void> MemberValue::withValue(const std::function<core::Result<void>(const json&)>& use) const {
  // The pointer tells the two forms apart: a decoded JSON null still has an address, so it is not
  // mistaken for text.
  if (value_ != nullptr) return use(*value_);
  auto decoded = core::parseJSON(text_);
  if (!decoded) return core::fail(decoded.error());
  return use(*decoded);
}

core::Result<void> MemberValue::withText(const std::function<core::Result<void>(std::string_view)>& use) const {
  // The dumped string is a temporary that lives only until `use` returns, so a callback must copy
  // whatever it keeps.
  if (value_ != nullptr) return use(value_->dump());
  return use(text_);
}

core::Result<void> decodeMembers(std::string_view text, std::span<const MemberRule> table, std::string_view errorPrefix) {
  auto members = core::rawMembers(text);
  if (!members) return core::fail(members.error());
  for (const auto& [name, raw] : *members) {
    const MemberRule* rule = ruleFor(table, name);
    if (rule == nullptr) continue;
    if (auto read = readMember(*rule, MemberValue(raw), errorPrefix); !read) return read;
  }
  return {};
}

core::Result<void> decodeObjectMembers(const json& object, std::span<const MemberRule> table, std::string_view errorPrefix) {
  // Without this check items() would also walk an array, with its indexes "0", "1" as names.
  if (!object.is_object()) return core::fail("expected an object");
  for (const auto& [name, value] : object.items()) {
    const MemberRule* rule = ruleFor(table, name);
    if (rule == nullptr) continue;
    if (auto read = readMember(*rule, MemberValue(value), errorPrefix); !read) return read;
  }
  return {};
}

MemberReader stringMember(std::string& out) { return typed(readString, out); }
MemberReader intMember(int64_t& out) { return typed(readInt, out); }
MemberReader boolMember(bool& out) { return typed(readBool, out); }
MemberReader optionalDoubleMember(std::optional<double>& out) { return typed(readOptionalDouble, out); }
MemberReader optionalStringMember(std::optional<std::string>& out) { return typed(readOptionalString, out); }

MemberReader rawTextMember(std::optional<std::string>& out) {
  return [&out](const MemberValue& v) {
    return v.withText([&out](std::string_view text) -> core::Result<void> {
      // Copied, since the view may point into withText's temporary.
      out = std::string(text);
      return {};
    });
  };
}

MemberReader textMember(std::function<core::Result<void>(std::string_view)> decode) {
  return [decode = std::move(decode)](const MemberValue& v) { return v.withText(decode); };
}

MemberReader valueMember(std::function<core::Result<void>(const json&)> decode) {
  return [decode = std::move(decode)](const MemberValue& v) { return v.withValue(decode); };
}

}  // namespace provider
