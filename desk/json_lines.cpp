#include "desk/json_lines.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "record/iso_time.h"

namespace desk {
namespace {

rapidjson::SizeType Size(std::size_t n) { return static_cast<rapidjson::SizeType>(n); }

// RapidJSON's writer with a bulk copy of a value written beforehand, where
// RawValue would put it one character at a time.
class LineWriter : public rapidjson::Writer<rapidjson::StringBuffer> {
public:
    using Writer::Writer;

    void Written(const std::string& json, rapidjson::Type type)
    {
        Prefix(type);
        std::memcpy(os_->Push(json.size()), json.data(), json.size());
        EndValue(true);
    }
};

}  // namespace

// The writer's buffer and the line keep their capacity from one event to the
// next, so a steady run writes without the heap.
struct JsonLines::Writer {
    rapidjson::StringBuffer out;
    LineWriter w{out};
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
                out.Clear();
                w.Reset(out);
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
                alarms[i][static_cast<std::size_t>(form)].assign(out.GetString(), out.GetSize());
            }
    }

    void Alarm(std::size_t i, bool state, bool reported)
    {
        const std::string& text = alarms[i][(state ? 1u : 0u) | (reported ? 2u : 0u)];
        w.Written(text, rapidjson::kObjectType);
    }

    void Start()
    {
        out.Clear();
        w.Reset(out);
        w.StartObject();
    }
    const std::string& End()
    {
        w.EndObject();
        line.assign(out.GetString(), out.GetSize());
        return line;
    }

    template <std::size_t N>
    void Key(const char (&name)[N])
    {
        w.Key(name, N - 1);
    }
    void Text(const std::string& s) { w.String(s.data(), Size(s.size())); }
    void Text(const char* s) { w.String(s, Size(std::strlen(s))); }

    // Milliseconds as JsonCpp wrote them with three decimals: rounded to the
    // microsecond, trailing zeros dropped but one ("0.0", "186.9", "0.391").
    void Millis(double v)
    {
        if (!std::isfinite(v)) {
            w.Null();
            return;
        }
        char buf[400];  // %.3f of the largest double takes 313
        int n = std::snprintf(buf, sizeof buf, "%.3f", v);
        if (n <= 0 || n >= static_cast<int>(sizeof buf)) {
            w.Null();
            return;
        }
        while (n > 2 && buf[n - 1] == '0' && buf[n - 2] != '.') --n;
        w.RawValue(buf, static_cast<std::size_t>(n), rapidjson::kNumberType);
    }

    void UnitMembers(const UnitCycle& u)
    {
        Key("unit");
        w.Int(u.slave);
        Key("data_id");
        w.Uint(u.data_id);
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
    j.w.StartObject();
    for (const auto& [address, value] : r.registers) {
        j.AddressKey(address);
        j.w.Uint(value);
    }
    j.w.EndObject();

    j.Key("inputs");
    j.w.StartObject();
    for (int i = 0; i < kelvra::kInputCount; ++i) {
        j.AddressKey(kelvra::kFirstInput + i);
        j.w.Int(r.inputs[static_cast<std::size_t>(i)] != 0 ? 1 : 0);
    }
    j.w.EndObject();

    j.Key("alarms");
    j.w.StartArray();
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) j.Alarm(i, AlarmOn(u, r, i), u.reported[i] >= 0);
    j.w.EndArray();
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
    j.Key("note");
    j.Text("line");
    j.Key("text");
    j.Text(LineWords(f));
    j.Key("line");
    j.Text(f.where);
    j.Key("state");
    j.Text(f.up ? "up" : "lost");
    if (f.up) {
        j.Key("lost_cycles");
        j.w.Uint64(f.lost_cycles);
    } else {
        // Local time, as the records' stamps are.
        char since[kelvra::kIsoTextSize];
        j.Key("since");
        j.w.String(since, Size(kelvra::WriteLocalIso(f.since, since)));
        j.Key("reason");
        j.Text(master::ErrorWords(f.error));
        j.Key("retry_ms");
        j.w.Int(f.retry_ms);
        j.Key("tcp");
        j.w.Bool(f.tcp);
    }
    return j.End();
}

}  // namespace desk
