#include "desk/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace desk {

void LowerHexEscapes(rapidjson::StringBuffer& out, std::size_t from)
{
    // RapidJSON writes \u00XX in upper case; an answer has it in lower.
    char* const text = const_cast<char*>(out.GetString());
    for (std::size_t i = from; i + 5 < out.GetSize(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u')
            for (std::size_t k = i + 2; k < i + 6; ++k)
                if (text[k] >= 'A' && text[k] <= 'F') text[k] = static_cast<char>(text[k] - 'A' + 'a');
        ++i;  // past the escaped character, so "\\u" stays as it is
    }
}

std::size_t MillisText(double v, JsonForm form, char (&buf)[400])
{
    if (std::isinf(v) && form == JsonForm::kAnswer) {
        const char* text = v < 0 ? "-1e+9999" : "1e+9999";
        std::memcpy(buf, text, std::strlen(text));
        return std::strlen(text);
    }
    if (!std::isfinite(v)) return 0;
    // to_chars rounds as %.3f does, at a tenth of snprintf's cost; %.3f of
    // the largest double takes 313 characters.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    if (r.ec != std::errc()) return 0;
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    while (n > 2 && buf[n - 1] == '0' && buf[n - 2] != '.') --n;
    return n;
}

template <JsonForm kForm>
void JsonWriter<kForm>::Shortest(double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    Written(buf, static_cast<std::size_t>(r.ptr - buf), rapidjson::kNumberType);
}

template void JsonWriter<JsonForm::kAnswer>::Shortest(double v);

}  // namespace desk
