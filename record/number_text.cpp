/*
 * Rounds a double to three decimals in the caller's buffer, then cuts needless zeros; only the
 * returned length marks the text's end.
 */
#include "record/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvra {

std::size_t ThousandthsText(double v, bool infinity_as_number, char (&buf)[400])
{
    if (std::isinf(v) && infinity_as_number) {
        const char* text = v < 0 ? "-1e+9999" : "1e+9999";
        std::memcpy(buf, text, std::strlen(text));
        return std::strlen(text);
    }
    if (!std::isfinite(v)) return 0;
    // to_chars rounds as %.3f does, at a tenth of snprintf's cost.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    if (r.ec != std::errc()) return 0;
    // The cut stops at the zero after the point: 2.000 becomes 2.0, 23.500 becomes 23.5.
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    while (n > 2 && buf[n - 1] == '0' && buf[n - 2] != '.') --n;
    return n;
}

}  // namespace kelvra
