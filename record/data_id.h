// A data id as a person types it (an option, a query, a CSV cell): decimal
// digits only, leading zeros taken, 0..4294967295. Every reader of data-id
// text goes through here, so that "258", "0258" and " 258" mean the same
// thing, or the same refusal, in each tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra {

// The data id `text` spells, or nothing: empty text, a sign, a blank, any
// other character, or a value past 4294967295. Each caller says why in its
// own words.
std::optional<std::uint32_t> ParseDataId(std::string_view text);

}  // namespace kelvra
