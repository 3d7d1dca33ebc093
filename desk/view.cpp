#include "desk/view.h"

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

// Fixed's text, appended without a string of its own.
void AppendFixed(std::string& out, double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    out += buf;
}

std::string PadRight(const std::string& s, int width)
{
    const int w = DisplayWidth(s);
    return w >= width ? s : s + std::string(static_cast<std::size_t>(width - w), ' ');
}

std::string PadLeft(const std::string& s, std::size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

template <typename Integer>
void AppendNumber(std::string& out, Integer n)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// Ends a row of the table. Padding is for the columns that follow; the last
// column's would only trail the row.
void EndRow(std::string& out)
{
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

// Plain lines go out on every cycle: appended to a buffer kept for the next,
// without a string made for each piece.
void AppendPlainRecord(std::string& out, const UnitCycle& u)
{
    const kelvra::Record& r = u.record;
    char unit[16];
    const std::size_t unit_len = static_cast<std::size_t>(std::snprintf(unit, sizeof unit, "unit %d", u.slave));
    out.append(unit, unit_len);
    out += " registers";
    for (const auto& [a, v] : r.registers) {
        out += ' ';
        AppendNumber(out, static_cast<unsigned>(a));
        out += '=';
        AppendNumber(out, v);
    }
    out += '\n';
    out.append(unit, unit_len);
    out += " inputs 34..98 ";
    for (std::uint8_t b : r.inputs) out += b != 0 ? '1' : '0';
    out += '\n';
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
        const kelvra::AlarmPoint& p = kelvra::kAlarmPoints[i];
        out.append(unit, unit_len);
        out += " alarm ";
        AppendNumber(out, static_cast<unsigned>(p.input));
        out += ' ';
        out += p.name;
        out += " (";
        out += p.gloss;
        out += ") ";
        out += AlarmOn(u, r, i) ? "on" : "off";
        // Where the driver's mode reports no alarm points, the state is the
        // unit's input, which the gateway never sees as an alarm.
        if (u.reported[i] < 0) out += ", not reported";
        out += '\n';
    }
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
    std::fflush(out_);
}

void View::PutLine(const std::string& json)
{
    std::fwrite(json.data(), 1, json.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void View::Record(const UnitCycle& u, const CycleFacts& f)
{
    if (mode_ == ViewMode::Json) {
        PutLine(json_.Record(u, f));
        return;
    }
    const auto [at, first] = previous_.try_emplace(u.slave);
    kelvra::Record& previous = at->second;
    std::string& out = text_;
    out.clear();
    AppendHeading(out, u, f);
    if (mode_ == ViewMode::Plain) {
        AppendPlainRecord(out, u);
    } else {
        const kelvra::Record* before = first ? nullptr : &previous;
        AppendRegisterTable(out, u.record, before);
        AppendInputRows(out, u.record, before);
        AppendAlarmTable(out, u, before);
    }
    Put(out);
    previous = u.record;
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
