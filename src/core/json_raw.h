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

// The exact text of the first JSON value in `text` (leading whitespace skipped); whatever follows it is
// ignored, as a stream decoder reading one value would. Fails with the parser's message when no complete
// value begins the text (an empty text is an unexpected end of input).
Result<std::string_view> firstValue(std::string_view text);

}  // namespace core
