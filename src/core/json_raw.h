#pragma once

// Raw views of a peer's JSON, for values that must pass through untouched. Both read through the one
// reader of outside JSON (core/json_reader.h) and follow its rules. Thread-safety: free functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

// The members of a JSON object as (decoded name, value text exactly as received), in input order. Fails
// unless `text` is one valid JSON object with nothing but whitespace around it.
Result<std::vector<std::pair<std::string, std::string_view>>> rawMembers(std::string_view text);

// The exact text of the first JSON value in `text` (leading whitespace skipped); whatever follows it is
// ignored, as a stream decoder reading one value would. A number or literal must end where a token may
// end (whitespace, ",", "]", "}" or the end), so no value is cut out of a longer token. Fails with the
// reader's description when no complete value begins the text (an empty text is an unexpected end).
Result<std::string_view> firstValue(std::string_view text);

}  // namespace core
