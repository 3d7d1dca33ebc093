#include "desk/json_writer.h"

#include <charconv>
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

template <JsonForm kForm>
void JsonWriter<kForm>::Shortest(double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    Written(buf, static_cast<std::size_t>(r.ptr - buf), rapidjson::kNumberType);
}

template void JsonWriter<JsonForm::kAnswer>::Shortest(double v);

}  // namespace desk
