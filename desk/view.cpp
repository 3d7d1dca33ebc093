#include "desk/view.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace desk {
namespace {

std::string Fixed(double v, int digits = 1)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Fixed's text, appended without a string of its own (to_chars rounds as
// snprintf does, at a fraction of its cost).
void AppendFixed(std::string& out, double v)
{
    char buf[400];  // the largest double at one decimal
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    if (r.ec == std::errc()) out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Pads by terminal columns, not bytes, because a three-byte character fills only two columns. Text
// already at or over the width comes back uncut.
std::string PadRight(const std::string& s, int width)
{
    const int w = DisplayWidth(s);
    return w >= width ? s : s + std::string(static_cast<std::size_t>(width - w), ' ');
}

// Counts bytes, so it suits only ASCII text such as numbers and column heads.
std::string PadLeft(const std::string& s, std::size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

template <typename Integer>
void AppendNumber(std::string& out, Integer n)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Ends a row of the table. Padding is for the columns that follow; the last
// column's would only trail the row.
void EndRow(std::string& out)
{
    // Works on the whole buffer, but the search stops at the previous row's newline at the latest,
    // so earlier rows stay intact.
    const std::size_t last = out.find_last_not_of(' ');
    out.erase(last == std::string::npos ? 0 : last + 1);
    out += '\n';
}

// "unit 1 data id 258 2026-12-18T13:12:32 cycle 1 (poll) 183.2 ms, wire floor 186.8 ms"
void AppendHeading(std::string& out, const UnitCycle& u, const CycleFacts& f)
{
    out += "unit ";
    AppendNumber(out, u.slave);
    out += " data id ";
    AppendNumber(out, u.data_id);
    out += ' ';
    char time[kelvra::Stamp::kTextSize];
    out.append(time, u.record.stamp.Text(time));
    out += " cycle ";
    AppendNumber(out, f.cycle);
    out += " (";
    out += f.source;
    out += ')';
    if (f.cycle_ms > 0) {
        out += ' ';
        AppendFixed(out, f.cycle_ms);
        out += " ms";
    }
    if (f.wire_floor_ms > 0) {
        out += ", wire floor ";
        AppendFixed(out, f.wire_floor_ms);
        out += " ms";
    }
    out += '\n';
}

// Each alarm point as the lines name it, made once: "60 高温报警 (high
// temperature alarm)" on a pipe, without the brackets in a table.
struct AlarmWords {
    std::array<std::string, kelvra::kAlarmPoints.size()> plain, table;

    AlarmWords()
    {
        for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
            const kelvra::AlarmPoint& p = kelvra::kAlarmPoints[i];
            const std::string named = std::to_string(p.input) + " " + p.name;
            plain[i] = named + " (" + p.gloss + ")";
            table[i] = named + " " + p.gloss;
        }
    }
};

const AlarmWords& Words()
{
    static const AlarmWords words;
    return words;
}

// " 0=", " 1=", ... for the plain registers line.
struct RegisterNames {
    std::array<std::string, kelvra::kRecordRegisterCount> names;

    RegisterNames()
    {
        for (std::size_t i = 0; i < names.size(); ++i)
            names[i] = " " + std::to_string(kelvra::kRecordRegisters[i].first) + "=";
    }
};

const RegisterNames& PlainRegisterNames()
{
    static const RegisterNames names;
    return names;
}

using AlarmStates = std::array<bool, kelvra::kAlarmPoints.size()>;

constexpr const char* kNotReported = " (not reported to the host in this mode)";

// A named value's number (or on/off) as NamedValue::Format writes it: the
// same digits, by to_chars, which rounds as its snprintf does at a tenth of
// the cost, on every value of every cycle.
std::size_t FormatValue(const kelvra::NamedValue& v, const kelvra::Record& r, char (&buf)[32])
{
    if (v.is_input) {
        const char* word = v.State(r) ? "on" : "off";
        const std::size_t n = std::strlen(word);
        std::memcpy(buf, word, n);
        return n;
    }
    const auto end = std::to_chars(buf, buf + sizeof buf, v.Of(r), std::chars_format::fixed, v.decimals);
    return end.ec == std::errc() ? static_cast<std::size_t>(end.ptr - buf) : v.Format(r, buf, sizeof buf);
}

void AppendValue(std::string& out, const kelvra::NamedValue& v, const kelvra::Record& r)
{
    char buf[32];
    out.append(buf, FormatValue(v, r, buf));
}

// Plain lines go out on every cycle: appended to a buffer kept for the next,
// the unit's constant text made once, so a steady cycle takes nothing from
// the heap.
void AppendPlainRaw(std::string& out, const View::UnitText& t, const kelvra::Record& r)
{
    out += t.unit;
    out += " registers";
    // Written in place and appended once: a string's append per piece
    // costs more than the piece.
    char line[kelvra::kRecordRegisterCount * 10 + 1];
    char* at = line;
    const auto& names = PlainRegisterNames().names;
    for (std::size_t i = 0; i < r.registers.size(); ++i) {
        std::memcpy(at, names[i].data(), names[i].size());
        at = std::to_chars(at + names[i].size(), at + names[i].size() + 5, r.registers[i].second).ptr;
    }
    *at++ = '\n';
    out.append(line, static_cast<std::size_t>(at - line));
    out += t.unit;
    out += " inputs 34..98 ";
    char bits[kelvra::kInputCount + 1];
    for (std::size_t i = 0; i < r.inputs.size(); ++i) bits[i] = r.inputs[i] != 0 ? '1' : '0';
    bits[kelvra::kInputCount] = '\n';
    out.append(bits, sizeof bits);
}

// "unit 1 return_air_temperature 23.5 °C", one line per named value.
void AppendPlainValues(std::string& out, const View::UnitText& t, const kelvra::Profile& p, const kelvra::Record& r)
{
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        out += t.values[i].first;
        AppendValue(out, p.values[i], r);
        out += t.values[i].second;
        out += '\n';
    }
}

// A line for each point that came on or went off since the unit's last
// record, then one line with the points that are on: a steady unit takes
// one line a cycle, whatever its alarms.
void AppendPlainAlarms(std::string& out, const View::UnitText& t, const UnitCycle& u, const AlarmStates& on)
{
    const auto& words = Words().plain;
    if (t.seen)
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (on[i] == t.alarms[i]) continue;
            out += t.unit;
            out += " alarm ";
            out += words[i];
            out += on[i] ? " came on\n" : " went off\n";
        }
    out += t.unit;
    out += " alarms on:";
    bool any = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!on[i]) continue;
        out += any ? ", " : " ";
        out += words[i];
        any = true;
    }
    if (!any) out += " none";
    if (u.reported_count == 0) out += kNotReported;
    out += '\n';
}

// The named values down the side, a * where one changed since the unit's
// record `before` (none: the unit's first).
void AppendValueTable(std::string& out, const View::UnitText& t, const kelvra::Profile& p, const kelvra::Record& r,
                      const kelvra::Record* before)
{
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        const kelvra::NamedValue& v = p.values[i];
        char buf[32];
        const std::size_t n = FormatValue(v, r, buf);
        out += t.values[i].first;
        if (n < 10) out.append(10 - n, ' ');
        out.append(buf, n);
        out += t.values[i].second;
        if (before != nullptr && v.Of(*before) != v.Of(r)) out += '*';
        EndRow(out);
    }
}

// "  alarms: 1 of 29 on: *60 高温报警 high temperature alarm", a * where a
// point came on since the unit's last record, and those that went off.
void AppendAlarmLine(std::string& out, const View::UnitText& t, const UnitCycle& u, const AlarmStates& on)
{
    const auto& words = Words().table;
    int count = 0;
    for (bool b : on) count += b ? 1 : 0;
    out += "  alarms: " + std::to_string(count) + " of 29 on";
    const char* sep = ": ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!on[i]) continue;
        out += sep;
        if (t.seen && !t.alarms[i]) out += '*';
        out += words[i];
        sep = ", ";
    }
    sep = "; went off: ";
    for (std::size_t i = 0; i < words.size() && t.seen; ++i) {
        if (on[i] || !t.alarms[i]) continue;
        out += sep;
        out += words[i];
        sep = ", ";
    }
    if (u.reported_count == 0) out += kNotReported;
    out += '\n';
}

// Registers by address, ten to a row; a * marks a value that changed since
// the unit's record `before` (none: the unit's first).
void AppendRegisterTable(std::string& out, const kelvra::Record& r, const kelvra::Record* before)
{
    out += "  reg ";
    for (int c = 0; c < 10; ++c) out += PadLeft("+" + std::to_string(c), 7);
    out += "\n";
    int row_start = -100;
    for (const auto& [a, v] : r.registers) {
        const int row = a / 10 * 10;
        if (row != row_start) {
            if (row_start != -100) EndRow(out);
            out += PadLeft(std::to_string(row), 5) + " ";
            for (int skip = row; skip < a; ++skip) out += std::string(7, ' ');
            row_start = row;
        }
        const bool changed = before != nullptr && before->Register(a) != v;
        out += PadLeft(std::to_string(v) + (changed ? "*" : " "), 7);
    }
    EndRow(out);
}

// The inputs ten to a group, three groups to a line; + and - mark an input
// that came on or went off.
void AppendInputRows(std::string& out, const kelvra::Record& r, const kelvra::Record* before)
{
    out += "  inputs";
    for (int i = 0; i < kelvra::kInputCount; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        const int a = kelvra::kFirstInput + i;
        if (i % 10 == 0) out += (i % 30 == 0 && i > 0 ? "\n        " : " ") + std::to_string(a) + ":";
        const bool on = r.inputs[at] != 0;
        const bool changed = before != nullptr && before->inputs[at] != r.inputs[at];
        out += changed ? (on ? '+' : '-') : (on ? '1' : '0');
    }
    out += '\n';
}

// The alarm points in two columns, down the first and then the second, each
// with its state and a * where its input changed.
void AppendAlarmTable(std::string& out, const UnitCycle& u, const kelvra::Record* before)
{
    const kelvra::Record& r = u.record;
    int alarms_on = 0;
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) alarms_on += AlarmOn(u, r, i) ? 1 : 0;
    out += "  alarms: " + std::to_string(alarms_on) + " of 29 on" +
           (u.reported_count > 0 ? "" : " (not reported to the host in this mode)") + "\n";
    constexpr std::size_t kRows = (kelvra::kAlarmPoints.size() + 1) / 2;
    for (std::size_t row = 0; row < kRows; ++row) {
        std::string line = "  ";
        for (std::size_t col = 0; col < 2; ++col) {
            const std::size_t i = row + col * kRows;
            if (i >= kelvra::kAlarmPoints.size()) break;
            const kelvra::AlarmPoint& p = kelvra::kAlarmPoints[i];
            const bool on = AlarmOn(u, r, i);
            const bool changed = before != nullptr && before->Input(p.input) != r.Input(p.input);
            std::string cell = std::string(on ? "[ON]" : "[  ]") + (changed ? "*" : " ") +
                               PadLeft(std::to_string(p.input), 2) + " " + p.name + " " + p.gloss;
            line += col == 0 ? PadRight(cell, 52) : cell;
        }
        out += line;
        EndRow(out);
    }
}

}  // namespace

int DisplayWidth(const std::string& utf8)
{
    int width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone gives the length; continuation bytes are not checked. One ASCII
        // letter and one three-byte character make 1 + 2 = 3 columns. A sequence cut off at the
        // end still counts, and the loop ends because i passes the size.
        std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        // Three- and four-byte sequences here are CJK ideographs.
        width += len >= 3 ? 2 : 1;
        i += len;
    }
    return width;
}

void View::Put(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), out_);
    // Flushed each time so that a reader on a pipe gets the text at once instead of when the stdio
    // buffer fills.
    std::fflush(out_);
}

void View::PutLine(const std::string& json)
{
    std::fwrite(json.data(), 1, json.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

View::View(std::FILE* out, ViewMode mode, TextOptions text) : out_(out), mode_(mode), options_(text) {}

View::UnitText& View::TextOf(const UnitCycle& u)
{
    const auto [at, added] = units_.try_emplace(u.slave);
    UnitText& t = at->second;
    if (!added) return t;
    t.unit = "unit " + std::to_string(u.slave);
    if (u.profile == nullptr) return t;
    std::size_t widest = 0;
    for (const kelvra::NamedValue& v : u.profile->values) widest = std::max(widest, v.name.size());
    for (const kelvra::NamedValue& v : u.profile->values) {
        const std::string symbol = *v.Symbol() != '\0' ? std::string(" ") + v.Symbol() : "";
        if (mode_ == ViewMode::Plain)
            t.values.emplace_back(t.unit + " " + v.name + " ", symbol);
        else
            t.values.emplace_back("  " + v.name + std::string(widest - v.name.size() + 1, ' '), symbol);
    }
    return t;
}

void View::Record(const UnitCycle& u, const CycleFacts& f)
{
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Record(u, f));
        return;
    }
    UnitText& t = TextOf(u);
    const kelvra::Record& r = u.record;
    const kelvra::Profile* profile = u.profile != nullptr && !u.profile->empty() ? u.profile : nullptr;
    const bool raw = options_.raw || profile == nullptr;
    AlarmStates on;
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) on[i] = AlarmOn(u, r, i);
    std::string& out = text_;
    out.clear();
    AppendHeading(out, u, f);
    if (mode_ == ViewMode::Plain) {
        if (profile != nullptr) AppendPlainValues(out, t, *profile, r);
        if (raw) AppendPlainRaw(out, t, r);
        AppendPlainAlarms(out, t, u, on);
    } else {
        const kelvra::Record* before = t.seen ? &t.previous : nullptr;
        if (profile != nullptr) AppendValueTable(out, t, *profile, r, before);
        if (raw) {
            AppendRegisterTable(out, r, before);
            AppendInputRows(out, r, before);
        }
        if (options_.raw)
            AppendAlarmTable(out, u, before);
        else
            AppendAlarmLine(out, t, u, on);
    }
    Put(out);
    t.previous = r;
    t.alarms = on;
    t.seen = true;
}

void View::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request, const Miss& why)
{
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Missed(u, cycle, request, why));
        return;
    }
    // A person reads the line's loss once, in its note, and its length in
    // "back after N cycles" and the summary; a line per unit and round
    // would bury the rest under the same words.
    if (why.fault == master::Fault::LineLost) return;
    Put("unit " + std::to_string(u.slave) + ": cycle " + std::to_string(cycle) + " missed: " + request + ": " +
        master::Words(why) + "\n");
}

void View::Command(const CommandFacts& f)
{
    int out_value = 0;
    // Both the reported count and the buffer's real size must allow four bytes before they are
    // read as an integer; memcpy avoids any alignment demand.
    const bool has_int = f.out_written == 4 && f.out.size() >= 4;
    if (has_int) std::memcpy(&out_value, f.out.data(), 4);
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Command(f));
        return;
    }
    std::string line = "command " + f.given + " to unit " + std::to_string(f.slave) + ": result " +
                       std::to_string(f.result) + ", out ";
    line += has_int ? std::to_string(out_value) + " (4 bytes)" : "untouched (out_written " + std::to_string(f.out_written) + ")";
    line += "\n";
    if (f.wire.empty()) {
        const std::string& why = f.nothing_written;
        line += "  wire: nothing written" + (why.empty() ? "" : ": " + why) + "\n";
    }
    for (const WireWrite& w : f.wire) line += "  wire: " + w.what + " " + (w.ok ? "ok" : "FAILED: " + w.why) + "\n";
    Put(line);
}

void View::Summary(const UnitCycle& u, const RunTally& t)
{
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Summary(u, t));
        return;
    }
    std::string line = "unit " + std::to_string(u.slave) + ": " + std::to_string(t.completed) +
                       (t.completed == 1 ? " cycle" : " cycles") + " completed, " + std::to_string(t.missed) + " missed";
    if (t.lost_to_line > 0) line += " (" + std::to_string(t.lost_to_line) + " while the line was gone)";
    // With no completed cycle there is no mean to show.
    if (t.completed > 0) line += ", mean cycle " + Fixed(t.mean_cycle_ms) + " ms";
    if (t.wire_floor_ms > 0) line += " (wire floor " + Fixed(t.wire_floor_ms) + " ms)";
    Put(line + "\n");
}

void View::Note(const UnitCycle* u, const std::string& kind, const std::string& text)
{
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Note(u, kind, text));
        return;
    }
    // A null unit means the line concerns the host itself and gets no prefix. The kind appears
    // only in JSON.
    Put((u != nullptr ? "unit " + std::to_string(u->slave) + ": " : std::string()) + text + "\n");
}

void View::Line(const LineFacts& f)
{
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Line(f));
        return;
    }
    Put(LineWords(f) + "\n");
}

}  // namespace desk
