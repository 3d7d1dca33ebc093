// The one JSON writer of the desk host: RapidJSON's streaming writer, for
// the --json lines and the page's events as much as for the dashboard's
// answers (/api/...). The two keep the forms they have always had: an
// event writes a control character as \u001B and a time it has none of as
// null; an answer writes \u001b and, for a time beyond a double, 1e+9999,
// as JsonCpp did for it. The form is the writer's type, so that an event
// pays nothing for the answers' form, and a host without the dashboard
// carries none of it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "record/number_text.h"

namespace desk {

enum class JsonForm { kEvent, kAnswer };

// Holds the buffer ahead of the writer that writes into it.
struct JsonBuffer {
    rapidjson::StringBuffer out;
};

// Puts the \u00XX escapes written from `from` on in lower case.
void LowerHexEscapes(rapidjson::StringBuffer& out, std::size_t from);

template <JsonForm kForm>
class JsonWriter : private JsonBuffer, public rapidjson::Writer<rapidjson::StringBuffer> {
public:
    using Base = rapidjson::Writer<rapidjson::StringBuffer>;

    JsonWriter() : Base(JsonBuffer::out) {}

    // Empties the buffer for the next object, keeping its capacity.
    void Restart()
    {
        JsonBuffer::out.Clear();
        Reset(JsonBuffer::out);
    }
    const char* Data() const { return JsonBuffer::out.GetString(); }
    std::size_t Size() const { return JsonBuffer::out.GetSize(); }
    std::string Text() const { return std::string(JsonBuffer::out.GetString(), JsonBuffer::out.GetSize()); }

    // Strings and member names escaped in the writer's form.
    bool String(const char* s, rapidjson::SizeType n, bool copy = false)
    {
        if constexpr (kForm == JsonForm::kEvent) {
            return Base::String(s, n, copy);
        } else {
            const std::size_t from = JsonBuffer::out.GetSize();
            const bool ok = Base::String(s, n, copy);
            LowerHexEscapes(JsonBuffer::out, from);
            return ok;
        }
    }
    bool String(const std::string& s) { return String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
    bool String(const char* s) { return String(s, static_cast<rapidjson::SizeType>(std::strlen(s))); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy = false) { return String(s, n, copy); }
    template <std::size_t N>
    bool Key(const char (&name)[N])
    {
        return String(name, N - 1);
    }

    // Milliseconds to the microsecond; an event's infinity, or any NaN, as null.
    void Millis(double v)
    {
        char buf[400];
        const std::size_t n = kelvra::ThousandthsText(v, kForm == JsonForm::kAnswer, buf);
        if (n == 0) {
            Null();
            return;
        }
        Written(buf, n, rapidjson::kNumberType);
    }
    // A number in the fewest digits that read back the same ("23.5", "25").
    void Shortest(double v);

    // A value written beforehand, copied in one piece where RawValue would
    // put it one character at a time.
    void Written(const char* json, std::size_t size, rapidjson::Type type)
    {
        Prefix(type);
        std::memcpy(os_->Push(size), json, size);
        EndValue(true);
    }
    void Written(const std::string& json, rapidjson::Type type) { Written(json.data(), json.size(), type); }

    // Room for a value of at most `most` characters, written in place and
    // ended by Close with where it ends.
    char* Open(rapidjson::Type type, std::size_t most)
    {
        Prefix(type);
        return os_->Push(most);
    }
    void Close(const char* room, std::size_t most, const char* end)
    {
        os_->Pop(most - static_cast<std::size_t>(end - room));
        EndValue(true);
    }
};

using EventWriter = JsonWriter<JsonForm::kEvent>;
using AnswerWriter = JsonWriter<JsonForm::kAnswer>;

}  // namespace desk
