#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

// The members of a JSON object as (decoded name, value text exactly as received), in input order. Used
// where a peer's values must pass through untouched. Fails unless `text` is one valid JSON object
// (surrounding whitespace allowed).
Result<std::vector<std::pair<std::string, std::string_view>>> rawMembers(std::string_view text);

}  // namespace core
