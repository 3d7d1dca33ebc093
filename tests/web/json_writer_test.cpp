// The dashboard's answers keep the text JsonCpp gave them, now that
// RapidJSON writes them: the same string escapes (\u001b in lower case,
// UTF-8 and bytes that are not UTF-8 as they are) and the same
// milliseconds, where an event writes \u001B and null for what it cannot
// show. JsonCpp's writer, which the history's --json listing still uses
// (kelvra::JsonLine), is the reference.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "desk/json_writer.h"
#include "record/kelvra_record.h"

namespace orvane_test {
namespace {

std::string Answer(const std::string& s, double ms)
{
    desk::AnswerWriter w;
    w.StartObject();
    w.Key("ms");
    w.Millis(ms);
    w.Key("text");
    w.String(s);
    w.EndObject();
    return w.Text();
}

std::string AsJsonCpp(const std::string& s, double ms)
{
    Json::Value v;
    v["text"] = s;
    v["ms"] = ms;
    return kelvra::JsonLine(v);
}

TEST(JsonWriter, AnswersAreWrittenAsJsonCppWroteThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::string text;
        double ms;
    };
    const Case cases[] = {
        {"plain words, a whole millisecond", "line /dev/ttyUSB0 lost", 186.0},
        {"quotes and backslashes, a rounded time", "say \"\\u0041\" \\ end", 0.3915},
        {"control characters with hex letters", std::string("a\x01\x1b\x1f\x0b z"), 12345.6785},
        {"the escapes with names", "\b\f\n\r\t", 0.0},
        {"a NUL inside", std::string("a\0b", 3), -0.0},
        {"UTF-8 and DEL", "机房 °C \x7f /", 1e-7},
        {"bytes that are not UTF-8", "\xff\xfe\xc3", 1e300},
        {"a time beyond a double", "", inf},
        {"a time below it", "", -inf},
        {"no time at all", "", std::nan("")},
    };
    for (const Case& c : cases) EXPECT_EQ(Answer(c.text, c.ms), AsJsonCpp(c.text, c.ms)) << c.name;
}

TEST(JsonWriter, EventsKeepTheirOwnForms)
{
    desk::EventWriter w;
    w.StartArray();
    w.String(std::string("\x1b"));
    w.Millis(std::numeric_limits<double>::infinity());
    w.Millis(186.90);
    w.EndArray();
    EXPECT_EQ(w.Text(), "[\"\\u001B\",null,186.9]");
}

}  // namespace
}  // namespace orvane_test
