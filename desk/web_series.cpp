/*
 * Turns a query's choice of registers or named values into a Series, and writes that choice and
 * its points as JSON. A successful parse fills exactly one of the two lists, so a non-empty values
 * list is what tells the writers and their callers which kind they have. Names and points are
 * written in list order, which is how a reader matches a number to its series.
 */
#include "desk/web_series.h"

#include <algorithm>

namespace desk {

namespace {

std::vector<const kelvra::NamedValue*> ParseValues(const std::string& text, const kelvra::Profile* profile,
                                                   std::string& error)
{
    if (profile == nullptr || profile->empty()) {
        error = "values: the unit has no profile naming its values (start the host with --profile)";
        return {};
    }
    std::vector<const kelvra::NamedValue*> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string name = text.substr(start, comma - start);
        const kelvra::NamedValue* v = profile->Find(name);
        if (v == nullptr) {
            error = "values: \"" + name + "\" is not a value of the unit's profile";
            return {};
        }
        // Borrowed from the profile, not copied: the profile must outlive every Series that holds
        // the pointer.
        out.push_back(v);
        if (out.size() > kMaxSeries) {
            error = "values: at most " + std::to_string(kMaxSeries) + " at a time";
            return {};
        }
        start = comma + 1;
    }
    return out;
}

}  // namespace

Series ParseSeries(const WebQuery& query, const kelvra::Profile* profile)
{
    Series s;
    if (query.Has("values")) {
        // With both lists given, neither is parsed, and the error is the only member filled.
        if (query.Has("registers")) s.error = "registers, values: give one of them";
        if (s.error.empty()) s.values = ParseValues(query.Get("values"), profile, s.error);
        return s;
    }
    // The default applies only when the parameter is absent; "registers=" is an empty list and is
    // refused.
    s.registers = ParseRegisters(query.Has("registers") ? query.Get("registers") : "1,2", s.error);
    return s;
}

void WriteSeries(AnswerWriter& w, const Series& s)
{
    if (!s.values.empty()) {
        w.Key("values");
        w.StartArray();
        for (const kelvra::NamedValue* v : s.values) w.String(v->name);
        w.EndArray();
        return;
    }
    w.Key("registers");
    w.StartArray();
    for (int r : s.registers) w.Int(r);
    w.EndArray();
}

void WritePoint(AnswerWriter& w, const std::string& time, const std::vector<int>& values)
{
    w.StartArray();
    w.String(time);
    for (int v : values) w.Int(v);
    w.EndArray();
}

void WritePoint(AnswerWriter& w, const std::string& time, const std::vector<const kelvra::NamedValue*>& values,
                const kelvra::Record& r)
{
    w.StartArray();
    w.String(time);
    // Reads each value from the whole record, since a named value may be an input rather than a
    // register.
    for (const kelvra::NamedValue* v : values) w.Shortest(v->Of(r));
    w.EndArray();
}

}  // namespace desk
