#pragma once

// The one walk over the members of a JSON object that the coordinator's replies (and the saved identity)
// are decoded with. A decoder declares a table of the members it reads, each a name and a reader bound to
// its destination; `decodeMembers` walks the object once, hands each declared member to its reader and
// skips every other member unread. The readers apply the rules of json_fields.h: null leaves the
// destination as it was (the optional ones become absent), a value of another type is an error, integers
// must be whole and fit in 64 bits.
//
// Two kinds of object are walked, keeping what each kind of decoder has always done:
// - the text of an object (decodeMembers, by core::rawMembers): members in input order, a repeated member read each time it
//   appears (so the last one wins, and a bad earlier one is an error); a member's value is decoded only by
//   the reader that needs it, so a value no rule declares is never decoded;
// - an object already decoded (decodeObjectMembers): members in its key order, a repeated member seen once, as the
//   decoder kept it.
//
// Errors: a text that is not one JSON object fails with the reader's description. A member's error is
// labelled `errorPrefix + name + ": " + message` (its identity is not kept); a rule marked
// MemberErrors::kOwn is for a nested decoder whose errors already say where they come from, and passes its
// errors through untouched (identity included). The first error ends the walk; members already read keep
// their new values.
//
// Thread-safety: the functions share no state; a table holds references to its destinations and is used
// on the thread that owns them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace provider {

// One member's value as the walk found it: the exact text of a member of a text, or the value of a member
// of a decoded object.
class MemberValue {
 public:
  explicit MemberValue(std::string_view text) : text_(text) {}
  explicit MemberValue(const nlohmann::json& value) : value_(&value) {}

  // Calls `use` with the decoded value: a member's text is decoded through core::parseJSON (its error is
  // returned as it is), a decoded member is handed over as it is.
  core::Result<void> withValue(const std::function<core::Result<void>(const nlohmann::json&)>& use) const;
  // Calls `use` with the exact text: a member's text as written, a decoded member as compact JSON.
  core::Result<void> withText(const std::function<core::Result<void>(std::string_view)>& use) const;

 private:
  std::string_view text_;
  const nlohmann::json* value_ = nullptr;
};

using MemberReader = std::function<core::Result<void>(const MemberValue&)>;

enum class MemberErrors {
  kLabelled,  // errors read errorPrefix + name + ": " + message
  kOwn,       // errors pass through as the reader returned them
};

struct MemberRule {
  std::string_view name;
  MemberReader read;
  MemberErrors errors = MemberErrors::kLabelled;
};

// Walks the object in `text` (see above).
core::Result<void> decodeMembers(std::string_view text, std::span<const MemberRule> table, std::string_view errorPrefix);
// Walks a decoded object; a value that is not an object fails with "expected an object". (Named apart from
// decodeMembers because a JSON value converts from a string literal.)
core::Result<void> decodeObjectMembers(const nlohmann::json& object, std::span<const MemberRule> table,
                                       std::string_view errorPrefix);

// Readers of one typed member (json_fields.h), bound to its destination.
MemberReader stringMember(std::string& out);
MemberReader intMember(int64_t& out);
MemberReader boolMember(bool& out);
MemberReader optionalDoubleMember(std::optional<double>& out);
MemberReader optionalStringMember(std::optional<std::string>& out);
// Keeps the member's exact text (null included, as "null"), for values that pass through untouched.
MemberReader rawTextMember(std::optional<std::string>& out);
// A nested decoder of the member's exact text, or of its decoded value.
MemberReader textMember(std::function<core::Result<void>(std::string_view)> decode);
MemberReader valueMember(std::function<core::Result<void>(const nlohmann::json&)> decode);

}  // namespace provider
