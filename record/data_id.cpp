#include "record/data_id.h"

#include <charconv>

namespace kelvra {

std::optional<std::uint32_t> ParseDataId(std::string_view text)
{
    // from_chars takes no sign for an unsigned type and skips no blank; it
    // reports a value past 32 bits as out of range, however many digits.
    std::uint32_t id = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, id);
    if (ec != std::errc() || at != end) return std::nullopt;
    return id;
}

}  // namespace kelvra
