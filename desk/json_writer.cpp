#include "desk/json_writer.h"

#include <charconv>
#include <cmath>

namespace desk {

bool JsonWriter::AnswerString(const char* s, rapidjson::SizeType n)
{
    // RapidJSON writes \u00XX in upper case; an answer has it in lower.
    const std::size_t from = JsonBuffer::out.GetSize();
    const bool ok = Base::String(s, n);
    char* const text = const_cast<char*>(JsonBuffer::out.GetString());
    for (std::size_t i = from; i + 5 < JsonBuffer::out.GetSize(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u')
            for (std::size_t k = i + 2; k < i + 6; ++k)
                if (text[k] >= 'A' && text[k] <= 'F') text[k] = static_cast<char>(text[k] - 'A' + 'a');
        ++i;  // past the escaped character, so "\\u" stays as it is
    }
    return ok;
}

void JsonWriter::Millis(double v)
{
    if (!std::isfinite(v)) {
        if (form_ == JsonForm::kEvent || std::isnan(v)) {
            Null();
            return;
        }
        const char* text = v < 0 ? "-1e+9999" : "1e+9999";
        Written(text, std::strlen(text), rapidjson::kNumberType);
        return;
    }
    // to_chars rounds as %.3f does, at a tenth of snprintf's cost.
    char buf[400];  // %.3f of the largest double takes 313
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    if (r.ec != std::errc()) {
        Null();
        return;
    }
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    while (n > 2 && buf[n - 1] == '0' && buf[n - 2] != '.') --n;
    Written(buf, n, rapidjson::kNumberType);
}

void JsonWriter::Shortest(double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    Written(buf, static_cast<std::size_t>(r.ptr - buf), rapidjson::kNumberType);
}

}  // namespace desk
