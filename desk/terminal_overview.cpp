/*
 * Shows the polled units as a table redrawn in place on a terminal, one row a unit, with the
 * latest notes below. Records and misses update a unit's row and go through Told, which decides
 * whether the round calls for a draw; a change of the line draws at once. Lines lays the state out
 * as plain text cut to the screen, with a flag on lines that stand out, and Draw adds the escape
 * codes and writes it all. The first summary makes the last draw and ends the table; from then on
 * summaries and notes are printed as ordinary lines.
 */
#include "desk/terminal_overview.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "desk/view.h"

namespace desk {
namespace {

// Keep drops older notes beyond this number, and Lines reserves at most this many rows for them.
constexpr std::size_t kNotesShown = 3;
// Lines uses these widths for the rows and the headers alike, so that the columns stay under their
// names.
constexpr int kSlaveWidth = 5, kDataIdWidth = 10, kStateWidth = 9, kAgeWidth = 7, kValueWidth = 8;
// Bold red: a row in alarm or a unit the host does not reach.
constexpr const char* kStandOut = "\x1b[1;31m";
constexpr const char* kPlain = "\x1b[m";

// A text wider than the column comes back whole: padding never cuts, and only Cut at the end
// bounds a line. Widths are terminal columns, not bytes, so that characters of several bytes still
// line up.
std::string Left(const std::string& s, int width)
{
    const int w = DisplayWidth(s);
    return w >= width ? s : s + std::string(static_cast<std::size_t>(width - w), ' ');
}

std::string Right(const std::string& s, int width)
{
    const int w = DisplayWidth(s);
    return w >= width ? s : std::string(static_cast<std::size_t>(width - w), ' ') + s;
}

// The longest start of `s` that takes at most `columns` on the terminal,
// cut between characters, never inside one.
std::string Cut(const std::string& s, int columns)
{
    int width = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The first byte of a UTF-8 character tells its length, and characters of three or four
        // bytes are counted as two columns. With room for 4 columns "abc def" stops before the
        // "d", and the trailing space is then dropped, leaving "abc".
        const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        const int w = len >= 3 ? 2 : 1;
        if (width + w > columns) break;
        width += w;
        i += len;
    }
    std::string out = s.substr(0, i);
    // For a text of nothing but spaces the search finds none, and adding 1 wraps to 0, so the
    // whole text is erased.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

std::string Age(std::chrono::steady_clock::duration d)
{
    // The unit changes late, to keep the age telling: 95 s stays "95 s", 5700 s is "95 min", and
    // hours begin at 7200 s with "2 h".
    const double s = std::chrono::duration<double>(d).count();
    char buf[32];
    if (s < 10)
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    else if (s < 120)
        std::snprintf(buf, sizeof buf, "%.0f s", s);
    else if (s < 7200)
        std::snprintf(buf, sizeof buf, "%.0f min", s / 60);
    else
        std::snprintf(buf, sizeof buf, "%.0f h", s / 3600);
    return buf;
}

// A value's name over two header lines, split at the underscore that
// makes the column narrowest ("return_air" over "temperature"); a short
// name stays on the second line.
std::pair<std::string, std::string> SplitName(const std::string& name)
{
    std::pair<std::string, std::string> best{"", name};
    if (static_cast<int>(name.size()) <= kValueWidth) return best;
    std::size_t widest = name.size();
    // Tries each underscore and keeps the one with the shorter longest half. For
    // return_air_temperature the first split gives 6 and 15, the second 10 and 11, so the second
    // wins with 11. On a tie the earlier split stays; a name without an underscore stays whole.
    for (std::size_t at = name.find('_'); at != std::string::npos; at = name.find('_', at + 1)) {
        const std::size_t w = std::max(at, name.size() - at - 1);
        if (w < widest) {
            widest = w;
            best = {name.substr(0, at), name.substr(at + 1)};
        }
    }
    return best;
}

std::string ValueText(const kelvra::NamedValue& v, const kelvra::Record& r)
{
    char buf[32];
    // Format returns the length it wrote, which bounds the text taken from the buffer.
    std::string text(buf, v.Format(r, buf, sizeof buf));
    if (*v.Symbol() != '\0') text += std::string(" ") + v.Symbol();
    return text;
}

}  // namespace

TerminalOverview::TerminalOverview(std::FILE* out, std::vector<OverviewUnit> units, std::string line)
    : out_(out), line_(std::move(line))
{
    // The rows keep the order of the units given. Told treats the last of them as the end of a
    // round, so the order should be that of polling.
    for (const OverviewUnit& u : units) {
        Row row;
        row.unit = u;
        rows_.push_back(row);
    }
    // The columns are the first profile's overview values; a unit of
    // another profile shows its own value of the same name, if it has one.
    const kelvra::Profile* first = nullptr;
    for (const Row& r : rows_)
        if (first == nullptr && r.unit.profile != nullptr) first = r.unit.profile;
    // Without a profile there are no value columns; the rows still show state, age and alarms.
    if (first == nullptr) return;
    for (const kelvra::NamedValue& v : first->values) {
        if (!v.overview) continue;
        Column c;
        std::tie(c.top, c.name) = SplitName(v.name);
        c.width = std::max({kValueWidth, DisplayWidth(c.top), DisplayWidth(c.name)});
        // One entry for each row, null where the unit has no such value. Lines reads it by the
        // row's index, so rows_ must not change after this. The pointers are used at each draw and
        // must stay valid as long as this object.
        for (const Row& r : rows_) c.of.push_back(r.unit.profile != nullptr ? r.unit.profile->Find(v.name) : nullptr);
        columns_.push_back(std::move(c));
    }
}

// Returns null for a slave that is not in the table, and the callers then ignore the event.
TerminalOverview::Row* TerminalOverview::Find(int slave)
{
    for (Row& r : rows_)
        if (r.unit.slave == slave) return &r;
    return nullptr;
}

void TerminalOverview::Keep(const std::string& line)
{
    notes_.push_back(line);
    if (notes_.size() > kNotesShown) notes_.pop_front();
}

void TerminalOverview::Told(const Row& row, std::uint64_t cycle)
{
    // Compared before round_ moves on, otherwise no cycle would ever count as new. round_ is then
    // raised ahead of the draw, which prints it in the title.
    const bool new_round = cycle > round_;
    round_ = std::max(round_, cycle);
    // Once a round, at its last unit; and when a round begins that the last
    // unit did not end (it is polled no more).
    if (&row == &rows_.back() || (new_round && cycle > 1 && drawn_round_ + 1 < cycle)) Draw();
}

void TerminalOverview::Record(const UnitCycle& u, const CycleFacts& f)
{
    Row* row = Find(u.slave);
    if (row == nullptr) return;
    row->have = true;
    row->missed = false;
    row->record = u.record;
    // The alarms are worked out once when the record arrives, in the order of kAlarmPoints, since
    // Lines uses the same index to name them.
    for (std::size_t i = 0; i < row->on.size(); ++i) row->on[i] = AlarmOn(u, u.record, i);
    row->at = std::chrono::steady_clock::now();
    row->cycle = f.cycle;
    // Comes last because it may draw, and the row has to be complete by then.
    Told(*row, f.cycle);
}

void TerminalOverview::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request, const Miss& why)
{
    Row* row = Find(u.slave);
    if (row == nullptr) return;
    // The last record, its time and its alarms stay, so the row goes on showing the old values
    // with a growing age while its state says "missed".
    row->missed = true;
    row->cycle = cycle;
    // A lost line is said once, in its note; each round's miss is in the rows.
    if (why.fault != master::Fault::LineLost)
        Keep("unit " + std::to_string(u.slave) + ": cycle " + std::to_string(cycle) + " missed: " + request + ": " +
             master::Words(why));
    Told(*row, cycle);
}

void TerminalOverview::Command(const CommandFacts& f)
{
    std::string line = "command " + f.given + " to unit " + std::to_string(f.slave) + ": result " +
                       std::to_string(f.result) + "; wire:";
    if (f.wire.empty()) line += " nothing written" + (f.nothing_written.empty() ? "" : ": " + f.nothing_written);
    for (const WireWrite& w : f.wire) line += " " + w.what + " " + (w.ok ? "ok" : "FAILED: " + w.why);
    // Only kept here; the note appears with the next draw.
    Keep(line);
}

void TerminalOverview::Summary(const UnitCycle& u, const RunTally& t)
{
    // The rows as they ended stay on the screen; the summaries go below.
    if (!ended_) {
        // Draw does nothing once ended_ is set, so the last draw has to come first.
        Draw();
        ended_ = true;
    }
    std::string line = "unit " + std::to_string(u.slave) + ": " + std::to_string(t.completed) +
                       (t.completed == 1 ? " cycle" : " cycles") + " completed, " + std::to_string(t.missed) + " missed";
    if (t.lost_to_line > 0) line += " (" + std::to_string(t.lost_to_line) + " while the line was gone)";
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void TerminalOverview::Note(const UnitCycle* u, const std::string&, const std::string& text)
{
    // A null unit means the note belongs to no single unit, and it goes without a prefix.
    Keep((u != nullptr ? "unit " + std::to_string(u->slave) + ": " : std::string()) + text);
    // After the last draw the table no longer shows notes, so the one just kept is printed
    // directly.
    if (ended_) {
        std::fprintf(out_, "%s\n", notes_.back().c_str());
        std::fflush(out_);
    }
}

void TerminalOverview::Line(const LineFacts& f)
{
    line_up_ = f.up;
    Keep(LineWords(f));
    // Drawn without waiting for the end of the round, as the line's state changes every row.
    Draw();
}

std::vector<TerminalOverview::Drawn> TerminalOverview::Lines(int rows, int columns) const
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<Drawn> out;
    int in_alarm = 0, unreached = 0;
    std::vector<Drawn> units;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        // Taken from the last record, so a unit in alarm that is then missed counts both as in
        // alarm and as not reached.
        const bool alarm = r.have && std::find(r.on.begin(), r.on.end(), true) != r.on.end();
        // The order matters: a lost line covers every unit, and a miss outweighs older values.
        // "waiting" is left for a unit with neither a record nor a miss.
        const std::string state = !line_up_ ? "line lost" : r.missed ? "missed" : r.have ? "live" : "waiting";
        const bool lost = !line_up_ || r.missed;
        in_alarm += alarm ? 1 : 0;
        unreached += lost ? 1 : 0;
        std::string text = std::string(alarm || lost ? "!" : " ") + Right(std::to_string(r.unit.slave), kSlaveWidth) +
                           "  " + Right(std::to_string(r.unit.data_id), kDataIdWidth) + "  " + Left(state, kStateWidth) +
                           "  " + Right(r.have ? Age(now - r.at) : "–", kAgeWidth);
        for (const Column& c : columns_) {
            const kelvra::NamedValue* v = c.of[i];
            text += "  " + Right(r.have && v != nullptr ? ValueText(*v, r.record) : "–", c.width);
        }
        // One point with its gloss; several by count and the unit's names,
        // so that a row holds them all.
        std::vector<const kelvra::AlarmPoint*> points;
        for (std::size_t p = 0; p < r.on.size(); ++p)
            if (r.have && r.on[p]) points.push_back(&kelvra::kAlarmPoints[p]);
        text += "  ";
        if (points.size() == 1) text += std::to_string(points[0]->input) + " " + points[0]->name + " " + points[0]->gloss;
        if (points.size() > 1) text += std::to_string(points.size()) + " on:";
        for (std::size_t p = 0; p < points.size() && points.size() > 1; ++p)
            text += (p ? ", " : " ") + std::to_string(points[p]->input) + " " + points[p]->name;
        units.push_back({Cut(text, columns), alarm || lost});
    }

    // The bottom row stays empty, so that the last line's newline never
    // scrolls the screen.
    const int room = std::max(rows - 1, 3);
    char title[160];
    std::snprintf(title, sizeof title, "orvane-host: %zu units on %s, round %llu; %d in alarm, %d not reached",
                  rows_.size(), line_.c_str(), static_cast<unsigned long long>(round_), in_alarm, unreached);
    out.push_back({Cut(title, columns), false});
    // As wide as the fixed columns in the line below, 38 spaces, so that the upper halves of the
    // names stand over the lower ones.
    std::string top = std::string(1 + kSlaveWidth + 2 + kDataIdWidth + 2 + kStateWidth + 2 + kAgeWidth, ' ');
    std::string head = " " + Right("slave", kSlaveWidth) + "  " + Right("data id", kDataIdWidth) + "  " +
                       Left("state", kStateWidth) + "  " + Right("age", kAgeWidth);
    for (const Column& c : columns_) {
        top += "  " + Right(c.top, c.width);
        head += "  " + Right(c.name, c.width);
    }
    // Left out when no name was split, which gives its row to a unit.
    if (top.find_first_not_of(' ') != std::string::npos) out.push_back({Cut(top, columns), false});
    out.push_back({Cut(head + "  alarms on", columns), false});
    const int notes = static_cast<int>(std::min<std::size_t>(notes_.size(), kNotesShown));
    int shown = static_cast<int>(units.size());
    const int above = static_cast<int>(out.size());
    // One more row is given up for the line that counts the hidden units. On 24 rows the room is
    // 23; with 3 lines above, 20 units and 3 notes, 26 are needed, so 16 units are shown and "+ 4
    // more units" fills the last free row.
    if (above + shown + notes > room) shown = std::max(room - above - notes - 1, 0);
    for (int i = 0; i < shown; ++i) out.push_back(units[static_cast<std::size_t>(i)]);
    if (shown < static_cast<int>(units.size())) {
        int hidden_out = 0;
        // Counted so that an alarm among the hidden units still turns this line red.
        for (std::size_t i = static_cast<std::size_t>(shown); i < units.size(); ++i) hidden_out += units[i].stands_out;
        out.push_back({Cut("+ " + std::to_string(units.size() - static_cast<std::size_t>(shown)) +
                               " more units, " + std::to_string(hidden_out) +
                               " of them in alarm or not reached (a taller terminal shows them)",
                           columns),
                       hidden_out > 0});
    }
    for (std::size_t i = notes_.size() - static_cast<std::size_t>(notes); i < notes_.size(); ++i)
        out.push_back({Cut(notes_[i], columns), false});
    return out;
}

std::vector<std::string> TerminalOverview::Screen(int rows, int columns) const
{
    std::vector<std::string> out;
    for (const Drawn& d : Lines(rows, columns)) out.push_back(d.text);
    return out;
}

void TerminalOverview::Draw()
{
    if (ended_) return;
    // Told compares the next round with this.
    drawn_round_ = round_;
    // Used when the output is not a terminal or reports no size. The size is asked for at every
    // draw, so a resized window is followed.
    int rows = 24, columns = 80;
    winsize size{};
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
    // Home, each line over the last draw's and the rest of it cleared, then
    // whatever the last draw left below: nothing scrolls, nothing flickers.
    screen_ = drawn_ ? "\x1b[H" : "\x1b[H\x1b[2J";
    drawn_ = true;
    for (const Drawn& d : Lines(rows, columns)) {
        // The colour is added after the line was cut, so its codes take no columns and cannot be
        // cut in half.
        if (d.stands_out) screen_ += kStandOut;
        screen_ += d.text;
        if (d.stands_out) screen_ += kPlain;
        screen_ += "\x1b[K\n";
    }
    screen_ += "\x1b[J";
    // The screen is put together first and handed over in one write, so that no half-drawn table
    // has to be shown.
    std::fwrite(screen_.data(), 1, screen_.size(), out_);
    std::fflush(out_);
}

}  // namespace desk
