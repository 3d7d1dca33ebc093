#include "desk/json_lines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>

#include "desk/json_writer.h"
#include "record/iso_time.h"

namespace desk {
namespace {

rapidjson::SizeType Size(std::size_t n) { return static_cast<rapidjson::SizeType>(n); }

char* Put(char* at, std::string_view text)
{
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

}  // namespace

// The writer's buffer and the line keep their capacity from one event to the
// next, so a steady run writes without the heap.
struct JsonLines::Writer {
    EventWriter w;
    std::string line;
    // Each alarm point's object in its four forms (state, reported), written
    // once by the same writer: the point's input, key, name and gloss never
    // change, and they are four fifths of a record's text.
    std::array<std::array<std::string, 4>, kelvra::kAlarmPoints.size()> alarms;

    Writer()
    {
        for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i)
            for (int form = 0; form < 4; ++form) {
                const kelvra::AlarmPoint& p = kelvra::kAlarmPoints[i];
                w.Restart();
                w.StartObject();
                Key("input");
                w.Int(p.input);
                Key("key");
                Text(p.key);
                Key("name");
                Text(p.name);
                Key("gloss");
                Text(p.gloss);
                Key("state");
                w.Bool((form & 1) != 0);
                Key("reported");
                w.Bool((form & 2) != 0);
                w.EndObject();
                alarms[i][static_cast<std::size_t>(form)] = w.Text();
            }
        WriteRecordParts();
    }

    // The record's member names never change either: the registers' names
    // are written once, each with the separator before it, and the inputs'
    // object once with every value 0, its values then set in place.
    std::array<std::string, kelvra::kRecordRegisterCount> register_names;
    std::size_t registers_most = 1;  // the registers' object at its longest
    std::string inputs_zero;
    std::array<std::size_t, kelvra::kInputCount> input_at{};
    std::size_t alarms_most = 2;

    void WriteRecordParts()
    {
        for (std::size_t i = 0; i < register_names.size(); ++i) {
            w.Restart();
            w.StartObject();
            AddressKey(kelvra::kRecordRegisters[i].first);
            // The writer's text so far: "{" and the name, quoted; the ':' is
            // added here, as the writer would put it with the value.
            register_names[i] = (i == 0 ? "{" : ",") + std::string(w.Data() + 1, w.Size() - 1) + ":";
            registers_most += register_names[i].size() + 5;
        }
        inputs_zero = "{";
        for (int i = 0; i < kelvra::kInputCount; ++i) {
            inputs_zero += (i == 0 ? "\"" : ",\"") + std::to_string(kelvra::kFirstInput + i) + "\":";
            input_at[static_cast<std::size_t>(i)] = inputs_zero.size();
            inputs_zero += '0';
        }
        inputs_zero += '}';
        for (const auto& forms : alarms) {
            std::size_t longest = 0;
            for (const std::string& f : forms) longest = std::max(longest, f.size());
            alarms_most += longest + 1;
        }
    }

    void Registers(const kelvra::Record& r)
    {
        char* const room = w.Open(rapidjson::kObjectType, registers_most);
        char* at = room;
        for (std::size_t i = 0; i < r.registers.size(); ++i) {
            at = Put(at, register_names[i]);
            at = std::to_chars(at, at + 5, r.registers[i].second).ptr;
        }
        *at++ = '}';
        w.Close(room, registers_most, at);
    }

    void Inputs(const kelvra::Record& r)
    {
        char* const at = w.Open(rapidjson::kObjectType, inputs_zero.size());
        Put(at, inputs_zero);
        for (std::size_t i = 0; i < input_at.size(); ++i) at[input_at[i]] = r.inputs[i] != 0 ? '1' : '0';
        w.Close(at, inputs_zero.size(), at + inputs_zero.size());
    }

    void Alarms(const UnitCycle& u, const kelvra::Record& r)
    {
        char* const room = w.Open(rapidjson::kArrayType, alarms_most);
        char* at = room;
        *at++ = '[';
        for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
            if (i > 0) *at++ = ',';
            at = Put(at, alarms[i][(AlarmOn(u, r, i) ? 1u : 0u) | (u.reported[i] >= 0 ? 2u : 0u)]);
        }
        *at++ = ']';
        w.Close(room, alarms_most, at);
    }

    void Start()
    {
        w.Restart();
        w.StartObject();
    }
    const std::string& End()
    {
        w.EndObject();
        line.assign(w.Data(), w.Size());
        return line;
    }

    template <std::size_t N>
    void Key(const char (&name)[N])
    {
        w.Key(name, N - 1);
    }
    void Text(const std::string& s) { w.String(s.data(), Size(s.size())); }
    void Text(const char* s) { w.String(s, Size(std::strlen(s))); }

    void Millis(double v) { w.Millis(v); }

    void UnitMembers(const UnitCycle& u)
    {
        Key("unit");
        w.Int(u.slave);
        Key("data_id");
        w.Uint(u.data_id);
    }

    // The profile's values by name: numbers as the scale shows them, states
    // as true or false.
    // A profile's member names, written once per profile as the registers'
    // are: a unit's values take a copy of its names and one number each.
    struct ValueNames {
        const kelvra::Profile* profile;
        std::vector<std::string> names;  // "{\"name\":", ",\"name\":"
        std::size_t most;                // the object at its longest
    };
    std::vector<ValueNames> value_names;  // one per profile seen, a few at most

    // A profile gone and another made where it was must not take its names.
    static bool Same(const ValueNames& n, const kelvra::Profile& p)
    {
        if (n.names.size() != p.values.size()) return false;
        for (std::size_t i = 0; i < p.values.size(); ++i)
            if (n.names[i].size() != p.values[i].name.size() + 4 ||
                n.names[i].compare(2, p.values[i].name.size(), p.values[i].name) != 0)
                return false;
        return true;
    }

    const ValueNames& NamesOf(const kelvra::Profile& p)
    {
        for (const ValueNames& n : value_names)
            if (n.profile == &p && Same(n, p)) return n;
        // Met in the middle of a record's line: written by a writer of its own.
        ValueNames n{&p, {}, 1};
        rapidjson::StringBuffer text;
        for (const kelvra::NamedValue& v : p.values) {
            text.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> name(text);
            name.StartObject();
            name.Key(v.name.data(), Size(v.name.size()));
            n.names.push_back((n.names.empty() ? "{" : ",") + std::string(text.GetString() + 1, text.GetSize() - 1) + ":");
            n.most += n.names.back().size() + 25;  // a double's or an int64's text at its longest, and more
        }
        value_names.push_back(std::move(n));
        return value_names.back();
    }

    // Each value as the writer would put it: a state true or false, a
    // whole-number scale as an integer, else the double in RapidJSON's own
    // digits.
    void Values(const kelvra::Profile& p, const kelvra::Record& r)
    {
        Key("values");
        if (p.values.empty()) {
            w.StartObject();
            w.EndObject();
            return;
        }
        const ValueNames& n = NamesOf(p);
        char* const room = w.Open(rapidjson::kObjectType, n.most);
        char* at = room;
        for (std::size_t i = 0; i < p.values.size(); ++i) {
            const kelvra::NamedValue& v = p.values[i];
            at = Put(at, n.names[i]);
            if (v.is_input)
                at = Put(at, v.State(r) ? std::string_view("true") : std::string_view("false"));
            else if (v.decimals == 0)
                at = rapidjson::internal::i64toa(static_cast<std::int64_t>(v.Of(r)), at);
            else
                at = rapidjson::internal::dtoa(v.Of(r), at);
        }
        *at++ = '}';
        w.Close(room, n.most, at);
    }

    // An address as an object's member name: "26".
    void AddressKey(int address)
    {
        char buf[12];
        const auto r = std::to_chars(buf, buf + sizeof buf, address);
        w.Key(buf, Size(static_cast<std::size_t>(r.ptr - buf)));
    }
};

JsonLines::JsonLines() : w_(std::make_unique<Writer>()) {}
JsonLines::~JsonLines() = default;

const std::string& JsonLines::Record(const UnitCycle& u, const CycleFacts& f)
{
    Writer& j = *w_;
    const kelvra::Record& r = u.record;
    j.Start();
    j.UnitMembers(u);
    j.Key("cycle");
    j.w.Uint64(f.cycle);
    j.Key("source");
    j.Text(f.source);
    char time[kelvra::Stamp::kTextSize];
    j.Key("time");
    j.w.String(time, Size(r.stamp.Text(time)));
    j.Key("cycle_ms");
    j.Millis(f.cycle_ms);
    // A TCP line has no wire floor; a zero would read as one.
    if (f.wire_floor_ms > 0) {
        j.Key("wire_floor_ms");
        j.Millis(f.wire_floor_ms);
    }

    j.Key("registers");
    j.Registers(r);
    j.Key("inputs");
    j.Inputs(r);
    if (u.profile != nullptr) j.Values(*u.profile, r);
    j.Key("alarms");
    j.Alarms(u, r);
    return j.End();
}

const std::string& JsonLines::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request,
                                     const Miss& why)
{
    Writer& j = *w_;
    j.Start();
    j.UnitMembers(u);
    j.Key("cycle");
    j.w.Uint64(cycle);
    j.Key("missed");
    j.w.Bool(true);
    j.Key("request");
    j.Text(request);
    j.Key("reason");
    j.Text(master::Words(why));
    j.Key("reason_kind");
    j.Text(master::Name(why.fault));
    return j.End();
}

const std::string& JsonLines::Command(const CommandFacts& f)
{
    Writer& j = *w_;
    j.Start();
    j.Key("unit");
    j.w.Int(f.slave);
    j.Key("data_id");
    j.w.Uint(f.data_id);
    j.Key("command");
    j.Text(f.given);
    j.Key("result");
    j.w.Int(f.result);
    j.Key("out_written");
    j.w.Int(f.out_written);
    if (f.out_written == 4 && f.out.size() >= 4) {
        int out_value = 0;
        std::memcpy(&out_value, f.out.data(), 4);
        j.Key("out");
        j.w.Int(out_value);
    }
    j.Key("wire");
    j.w.StartArray();
    for (const WireWrite& x : f.wire) {
        j.w.StartObject();
        j.Key("request");
        j.Text(x.what);
        j.Key("ok");
        j.w.Bool(x.ok);
        j.Key("reason");
        j.Text(x.why);
        j.w.EndObject();
    }
    j.w.EndArray();
    if (f.wire.empty()) {
        const std::string& why = f.nothing_written;
        if (!why.empty()) {
            j.Key("nothing_written");
            j.Text(why);
        }
    }
    return j.End();
}

const std::string& JsonLines::Summary(const UnitCycle& u, const RunTally& t)
{
    Writer& j = *w_;
    j.Start();
    j.UnitMembers(u);
    j.Key("summary");
    j.w.StartObject();
    j.Key("completed");
    j.w.Uint64(t.completed);
    j.Key("missed");
    j.w.Uint64(t.missed);
    if (t.lost_to_line > 0) {
        j.Key("lost_to_line");
        j.w.Uint64(t.lost_to_line);
    }
    j.Key("mean_cycle_ms");
    j.Millis(t.mean_cycle_ms);
    if (t.wire_floor_ms > 0) {
        j.Key("wire_floor_ms");
        j.Millis(t.wire_floor_ms);
    }
    j.w.EndObject();
    return j.End();
}

const std::string& JsonLines::Note(const UnitCycle* u, const std::string& kind, const std::string& text)
{
    Writer& j = *w_;
    j.Start();
    if (u != nullptr) j.UnitMembers(*u);
    j.Key("note");
    j.Text(kind);
    j.Key("text");
    j.Text(text);
    return j.End();
}

const std::string& JsonLines::Line(const LineFacts& f)
{
    Writer& j = *w_;
    j.Start();
    LineMembers(j.w, f, LineObject::kEvent);
    return j.End();
}

}  // namespace desk
