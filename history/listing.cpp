#include "history/listing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "history/csv_columns.h"
#include "history/history_store.h"
#include "record/cli_forms.h"
#include "record/data_id.h"
#include "record/input_file.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"
#include "record/number_text.h"
#include "record/profile.h"

namespace history {

namespace {

constexpr std::size_t kAlarmCount = kelvra::kAlarmPoints.size();
// --last reaches back at most a hundred years.
constexpr double kMaxLastSeconds = 100.0 * 365 * 86400;
// A record's cells between the row's own and the problem, but for the named
// values: its stamp, registers, inputs and alarms on.
constexpr std::size_t kRecordCells =
    std::size(kCsvNamedColumns) - kCsvRowColumns - 1 + kelvra::kRecordRegisterCount + kelvra::kInputCount;

std::string Named(const kelvra::AlarmPoint& p) { return std::string(p.name) + " (" + p.gloss + ")"; }

std::string WrongSize(const Stored& row)
{
    return std::to_string(row.bytes.size()) + " bytes, not " + std::to_string(kelvra::kRecordSize);
}

// Names follow the order of kAlarmPoints. An empty result means that no point is on, which
// TextRecord tests for.
std::string AlarmsOn(const kelvra::Record& r, const char* separator)
{
    std::string text;
    for (const kelvra::AlarmPoint& p : kelvra::kAlarmPoints)
        if (r.Input(p.input)) text += (text.empty() ? "" : separator) + Named(p);
    return text;
}

// Quoted when a spreadsheet would otherwise split or misread it.
std::string CsvField(const std::string& text, bool always_quote = false)
{
    // A comma, a double quote or a line break forces quoting; other text goes out bare unless the
    // caller asks for quotes.
    if (!always_quote && text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    // A quote inside the field is doubled, so a"b is written as "a""b".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// ---- JSON lines ------------------------------------------------------------

// One object per line from RapidJSON's streaming writer, each object's
// members in the order of their names, "10" before "2": the order the
// listing has always written them in, so that two listings of a file made
// by different versions compare line by line.
struct JsonLine {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w{text};

    JsonLine() { w.StartObject(); }

    static rapidjson::SizeType Size(std::size_t n) { return static_cast<rapidjson::SizeType>(n); }
    void Key(std::string_view name) { w.Key(name.data(), Size(name.size())); }
    void Text(std::string_view name, std::string_view text)
    {
        Key(name);
        w.String(text.data(), Size(text.size()));
    }
    template <typename Integer>
    void Number(std::string_view name, Integer n)
    {
        Key(name);
        if constexpr (std::is_signed_v<Integer>)
            w.Int64(n);
        else
            w.Uint64(n);
    }

    // As a profile's values have always been listed ("23.5", "25.0"), an
    // infinity as JsonCpp wrote it.
    void Decimal(double v)
    {
        char buf[400];
        const std::size_t n = kelvra::ThousandthsText(v, true, buf);
        if (n == 0)
            w.Null();
        else
            w.RawValue(buf, n, rapidjson::kNumberType);
    }

    void End(std::ostream& out)
    {
        w.EndObject();
        out.write(text.GetString(), static_cast<std::streamsize>(text.GetSize())) << '\n';
    }
};

// A member's name and its position among the record's or profile's own.
struct Member {
    const std::string* name;
    std::size_t at;
};

// The members in the order of their names' text ("10" before "2"), by the
// C library's qsort: on the gateway each instantiation of std::sort is a
// kilobyte of code of its own, and this one order is all the listing sorts.
void ByName(std::vector<Member>& members)
{
    std::qsort(members.data(), members.size(), sizeof(Member), [](const void* a, const void* b) {
        return static_cast<const Member*>(a)->name->compare(*static_cast<const Member*>(b)->name);
    });
}

// Numbered members (registers by address, inputs by number), named once.
struct Numbered {
    std::vector<std::string> names;
    std::vector<Member> members;

    template <typename NumberOf>
    Numbered(std::size_t count, NumberOf number_of)
    {
        names.resize(count);
        members.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            names[i] = std::to_string(number_of(i));
            members[i] = {&names[i], i};
        }
        ByName(members);
    }
};

void Registers(JsonLine& j, const kelvra::Record& r)
{
    static const Numbered registers(kelvra::kRecordRegisters.size(),
                                    [](std::size_t i) { return kelvra::kRecordRegisters[i].first; });
    j.w.StartObject();
    for (const Member& m : registers.members) j.Number(*m.name, r.registers[m.at].second);
    j.w.EndObject();
}

void Inputs(JsonLine& j, const kelvra::Record& r)
{
    static const Numbered inputs(r.inputs.size(),
                                 [](std::size_t i) { return kelvra::kFirstInput + static_cast<int>(i); });
    j.w.StartObject();
    for (const Member& m : inputs.members) j.Number(*m.name, r.inputs[m.at] != 0 ? 1 : 0);
    j.w.EndObject();
}

// The profile's values by name: a state true or false, a whole-number
// scale as an integer (480, not 480.0).
void Values(JsonLine& j, const kelvra::Profile& p, const kelvra::Record& r)
{
    std::vector<Member> members(p.values.size());
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = {&p.values[i].name, i};
    ByName(members);
    j.w.StartObject();
    for (const Member& m : members) {
        const kelvra::NamedValue& v = p.values[m.at];
        j.Key(v.name);
        if (v.is_input)
            j.w.Bool(v.State(r));
        else if (v.decimals == 0)
            j.w.Int64(static_cast<std::int64_t>(v.Of(r)));
        else
            j.Decimal(v.Of(r));
    }
    j.w.EndObject();
}

// ---- the records -----------------------------------------------------------

using kelvra::Profile;

// " | return_air_temperature 23.5 °C, ..., high_temperature off"
void TextValues(const Profile& p, const kelvra::Record& r, std::ostream& out)
{
    char value[32];
    const char* separator = " | ";
    for (const kelvra::NamedValue& v : p.values) {
        out << separator << v.name << ' ' << std::string(value, v.Format(r, value, sizeof value));
        if (*v.Symbol() != '\0') out << ' ' << v.Symbol();
        separator = ", ";
    }
}

void TextRecord(const Stored& row, const Profile* p, std::ostream& out)
{
    out << '#' << row.id << ' ' << row.time << " data id " << row.data_id;
    if (row.bytes.size() != kelvra::kRecordSize) {
        out << ": stored record is " << WrongSize(row) << '\n';
        return;
    }
    kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
    std::string stamp = r.stamp.Iso();
    out << " stamp " << (stamp.empty() ? "-" : stamp);
    // With names, the values take the registers' place.
    if (p != nullptr) TextValues(*p, r, out);
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks) {
        if (p != nullptr) break;
        out << " | " << b.first << ".." << b.first + b.count - 1 << ':';
        for (int a = b.first; a < b.first + b.count; ++a) out << ' ' << r.Register(a);
    }
    std::string on = AlarmsOn(r, ", ");
    out << (on.empty() ? " | no alarm on" : " | alarms on: " + on) << '\n';
}

void JsonRecord(const Stored& row, const Profile* p, std::ostream& out)
{
    JsonLine j;
    if (row.bytes.size() != kelvra::kRecordSize) {
        j.Number("data_id", row.data_id);
        j.Number("id", row.id);
        j.Text("problem", "stored record is " + WrongSize(row));
        j.Number("size", row.bytes.size());
        j.Text("time", row.time);
        j.End(out);
        return;
    }
    kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
    j.Key("alarms_on");
    j.w.StartArray();
    for (const kelvra::AlarmPoint& a : kelvra::kAlarmPoints) {
        if (!r.Input(a.input)) continue;
        j.w.StartObject();
        j.Text("gloss", a.gloss);
        j.Number("input", a.input);
        j.Text("key", a.key);
        j.Text("name", a.name);
        j.w.EndObject();
    }
    j.w.EndArray();
    j.Number("data_id", row.data_id);
    j.Number("id", row.id);
    j.Key("inputs");
    Inputs(j, r);
    j.Key("registers");
    Registers(j, r);
    j.Text("stamp", r.stamp.Iso());
    j.Text("time", row.time);
    if (p != nullptr) {
        j.Key("values");
        Values(j, *p, r);
    }
    j.End(out);
}

void CsvHeader(const Profile* p, std::ostream& out)
{
    for (std::size_t i = 0; i < kCsvColumnsBeforeValues; ++i) out << (i == 0 ? "" : ",") << kCsvNamedColumns[i].name;
    // The named values first, where a spreadsheet shows them; the raw
    // columns after them are what a replay plays.
    if (p != nullptr)
        for (const kelvra::NamedValue& v : p->values) out << ',' << CsvValueColumn(v.name);
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks)
        for (int a = b.first; a < b.first + b.count; ++a) out << ',' << CsvRegisterColumn(a);
    for (int i = 0; i < kelvra::kInputCount; ++i) out << ',' << CsvInputColumn(kelvra::kFirstInput + i);
    for (std::size_t i = kCsvColumnsBeforeValues; i < std::size(kCsvNamedColumns); ++i)
        out << ',' << kCsvNamedColumns[i].name;
    out << '\n';
}

void CsvRecord(const Stored& row, const Profile* p, std::ostream& out)
{
    out << row.id << ',' << CsvField(row.time) << ',' << row.data_id;
    if (row.bytes.size() != kelvra::kRecordSize) {
        // Empty cells (stamp, registers, inputs, alarms) keep the problem in
        // its own column.
        out << std::string(kRecordCells + (p != nullptr ? p->values.size() : 0), ',') << ','
            << CsvField("stored record is " + WrongSize(row)) << '\n';
        return;
    }
    kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
    out << ',' << CsvField(r.stamp.Iso());
    if (p != nullptr) {
        char value[32];
        for (const kelvra::NamedValue& v : p->values)
            out << ','
                << (v.is_input ? (v.State(r) ? "1" : "0") : std::string(value, v.Format(r, value, sizeof value)));
    }
    for (const auto& reg : r.registers) out << ',' << reg.second;
    for (std::uint8_t in : r.inputs) out << ',' << (in != 0 ? 1 : 0);
    out << ',' << CsvField(AlarmsOn(r, "; "), true) << ",\n";
}

// ---- the alarm changes -----------------------------------------------------

enum class Change { OnAtStart, NoneAtStart, On, Off, Skipped };

const char* ChangeText(Change c)
{
    // There is no default case, so a compiler can warn when a new Change has no text. Skipped
    // leaves the switch and takes the return below it.
    switch (c) {
    case Change::OnAtStart:
        return "on at start";
    case Change::NoneAtStart:
        return "no alarm on at start";
    case Change::On:
        return "on";
    case Change::Off:
        return "off";
    case Change::Skipped:
        break;
    }
    return "skipped";
}

// Borrows its row, so an Event is good only during the writer call it is passed to. The points are
// entries of kAlarmPoints and live as long as the program.
struct Event {
    const Stored& row;
    Change change;
    const kelvra::AlarmPoint* point;  // none for NoneAtStart and Skipped
};

void TextEvent(const Event& e, std::ostream& out)
{
    out << e.row.time << " data id " << e.row.data_id << ": ";
    // Skipped is tested before the null point, because a skipped event has no point either.
    if (e.change == Change::Skipped)
        out << "record #" << e.row.id << " is " << WrongSize(e.row) << "; skipped";
    else if (e.point == nullptr)
        out << ChangeText(e.change);
    else
        out << Named(*e.point) << ' ' << ChangeText(e.change);
    out << '\n';
}

void JsonEvent(const Event& e, std::ostream& out)
{
    JsonLine j;
    const bool skipped = e.change == Change::Skipped;
    if (!skipped) {
        j.Text("change", ChangeText(e.change));
    }
    j.Number("data_id", e.row.data_id);
    if (e.point != nullptr) {
        j.Text("gloss", e.point->gloss);
    }
    j.Number("id", e.row.id);
    if (e.point != nullptr) {
        j.Number("input", e.point->input);
        j.Text("key", e.point->key);
        j.Text("name", e.point->name);
    }
    if (skipped) {
        j.Text("problem", "stored record is " + WrongSize(e.row));
    }
    j.Text("time", e.row.time);
    j.End(out);
}

void CsvEventHeader(std::ostream& out)
{
    for (std::size_t i = 0; i < kCsvRowColumns; ++i) out << kCsvNamedColumns[i].name << ',';
    out << "input,key,name,gloss,change\n";
}

void CsvEvent(const Event& e, std::ostream& out)
{
    out << e.row.id << ',' << CsvField(e.row.time) << ',' << e.row.data_id << ',';
    // Without a point, the three commas bound four empty cells for input, key, name and gloss, so
    // the change still lands in its own column.
    if (e.point != nullptr)
        out << e.point->input << ',' << CsvField(e.point->key) << ',' << CsvField(e.point->name, true) << ','
            << CsvField(e.point->gloss, true);
    else
        out << ",,,";
    // The event header has no problem column, so the reason for a skipped row goes into the change
    // cell.
    std::string change =
        e.change == Change::Skipped ? "record is " + WrongSize(e.row) + "; skipped" : std::string(ChangeText(e.change));
    out << ',' << CsvField(change) << '\n';
}

// One row per format, in the order of ListOptions::Format.
struct Writer {
    void (*record_header)(const Profile*, std::ostream&);
    void (*record)(const Stored&, const Profile*, std::ostream&);
    void (*event_header)(std::ostream&);
    void (*event)(const Event&, std::ostream&);
};
constexpr Writer kWriters[] = {
    /* Text */ {nullptr, TextRecord, nullptr, TextEvent},
    /* Json */ {nullptr, JsonRecord, nullptr, JsonEvent},
    /* Csv  */ {CsvHeader, CsvRecord, CsvEventHeader, CsvEvent},
};
// This compares only the count. A new format must also take the same position in the enum and in
// the table.
static_assert(std::size(kWriters) == ListOptions::Csv + 1, "a writer for every format");

// Walks each data id's records in order; the first one sets the scene.
class AlarmWalk {
public:
    // Keeps references, so the writer and the stream must outlive the walk.
    explicit AlarmWalk(const Writer& w, std::ostream& out) : w_(w), out_(out) {}

    // Reports differences only. A point that is off, on, on and off in four records of one data
    // id, with no other point on, gives "no alarm on at start", "on", nothing for the third
    // record, and "off".
    void operator()(const Stored& row)
    {
        // A skipped row leaves last_ alone, so the next whole record is compared with the last
        // whole one before the gap, or counts as the start if there was none.
        if (row.bytes.size() != kelvra::kRecordSize) {
            w_.event({row, Change::Skipped, nullptr}, out_);
            return;
        }
        kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
        // Entry i belongs to kAlarmPoints[i], here and in last_.
        std::vector<bool> now(kAlarmCount);
        for (std::size_t i = 0; i < kAlarmCount; ++i) now[i] = r.Input(kelvra::kAlarmPoints[i].input);
        auto seen = last_.find(row.data_id);
        if (seen == last_.end()) {
            bool any = false;
            for (std::size_t i = 0; i < kAlarmCount; ++i)
                if (now[i]) {
                    w_.event({row, Change::OnAtStart, &kelvra::kAlarmPoints[i]}, out_);
                    any = true;
                }
            if (!any) w_.event({row, Change::NoneAtStart, nullptr}, out_);
            // Stored even when no alarm is on, since the presence of the entry is what marks this
            // data id as started.
            last_.emplace(row.data_id, std::move(now));
            return;
        }
        for (std::size_t i = 0; i < kAlarmCount; ++i)
            if (now[i] != seen->second[i])
                w_.event({row, now[i] ? Change::On : Change::Off, &kelvra::kAlarmPoints[i]}, out_);
        seen->second = std::move(now);
    }

private:
    const Writer& w_;
    std::ostream& out_;
    // Holds one state per data id, so memory grows with the number of ids and not with the length
    // of the history.
    std::map<std::uint32_t, std::vector<bool>> last_;
};

// A row that is not as orvane-host saves it, in the listing's format. Its
// cells are not listed as values: read as the listing reads them, -1 would
// be 4294967295 and a text a record of its bytes. In CSV the problem takes
// the last column, as a record of the wrong size's does.
void UnreadableRow(const Stored& row, const ListOptions& o, const Profile* p, std::ostream& out)
{
    const std::string problem = "unreadable: " + row.unreadable;
    constexpr std::size_t kEventCells = 4;  // input, key, name, gloss
    switch (o.format) {
    case ListOptions::Text:
        out << '#' << row.id << ' ' << problem << '\n';
        break;
    case ListOptions::Json: {
        JsonLine j;
        j.Number("id", row.id);
        j.Text("problem", problem);
        j.End(out);
        break;
    }
    case ListOptions::Csv:
        out << row.id << ",,"
            << std::string(o.alarms ? kEventCells : kRecordCells + (p != nullptr ? p->values.size() : 0), ',') << ','
            << CsvField(problem)
            << '\n';
        break;
    }
}

}  // namespace

int ListHistory(const ListOptions& o, std::ostream& out, std::ostream& err)
{
    std::optional<Profile> profile;
    try {
        if (!o.profile.empty()) profile = kelvra::LoadProfile(o.profile);
    } catch (const kelvra::ProfileError& e) {
        err << "orvane-host: " << e.what() << '\n';
        return 2;
    }
    const Profile* p = profile ? &*profile : nullptr;
    std::uint64_t unreadable = 0;
    try {
        Store store = Store::OpenForReading(o.path);
        Filter filter{o.data_id, o.from, o.to};
        if (o.last_seconds > 0)
            filter.from = kelvra::LocalIso(std::time(nullptr) - static_cast<std::time_t>(std::ceil(o.last_seconds)));
        const Writer& w = kWriters[o.format];
        std::uint64_t rows = 0;
        const auto skip = [&](const Stored& row) {
            if (row.unreadable.empty()) return false;
            ++unreadable;
            UnreadableRow(row, o, p, out);
            return true;
        };
        if (o.alarms) {
            if (w.event_header != nullptr) w.event_header(out);
            AlarmWalk walk(w, out);
            store.ForEach(filter, [&](const Stored& row) {
                ++rows;
                if (!skip(row)) walk(row);
            });
        } else {
            if (w.record_header != nullptr) w.record_header(p, out);
            store.ForEach(filter, [&](const Stored& row) {
                ++rows;
                if (!skip(row)) w.record(row, p, out);
            });
        }
        // An empty window is an answer, not a failure; said apart from the
        // listing, so that --json and --csv stay what they are.
        if (rows == 0 && (!filter.from.empty() || !filter.to.empty())) {
            const std::string of = o.data_id ? " of data id " + std::to_string(*o.data_id) : "";
            err << "orvane-host: history " << o.path << ": no records" << of
                << (filter.from.empty() ? " up to " + filter.to
                                        : " between " + filter.from + " and " +
                                              (filter.to.empty() ? kelvra::LocalIsoNow() : filter.to))
                << '\n';
        }
    } catch (const Error& e) {
        err << "orvane-host: " << kelvra::Shortened(e.what()) << '\n';
        return 1;
    }
    out.flush();
    // The same rows make a replay refuse the file: the listing says so too,
    // once the rows it can read are out.
    if (unreadable > 0) {
        err << "orvane-host: history " << o.path << ": " << unreadable << (unreadable == 1 ? " row is" : " rows are")
            << " not as orvane-host saves them (listed as unreadable); a replay refuses the file\n";
        return 1;
    }
    return 0;
}

void AddListingOptions(CLI::App& sub, ListOptions& o)
{
    sub.footer(R"(Without --json or --csv, one line per record, oldest first: its row, the time it was saved,
the data id, the record's own stamp, registers 0..29 and 47..53 and the alarms on; with
--alarms, one line per alarm point going on or off. The file is only read.

Examples:
  orvane-host history run.db
  orvane-host history run.db --data-id 258 --from 2026-12-18T12:00:00 --to 2026-12-18T13:00:00
  orvane-host history run.db --last 1h            the last hour
  orvane-host history run.db --alarms --json
  orvane-host history site.db --csv > site.csv    for a spreadsheet, or kelvra-sim --replay)");
    // Each names the value it refuses, which matters most when it is empty.
    auto quoted = [](const std::string& text) { return '"' + text + '"'; };
    CLI::Validator time([](std::string& text) { return kelvra::WhyNotIsoTime(text); }, "TIME");
    // Decimal digits only, as data ids are written everywhere else: CLI11
    // alone would take "" as 0, " 258" or "0x102" as 258 and "017" as 15.
    CLI::Validator data_id(
        [quoted](std::string& text) {
            const std::optional<std::uint32_t> id = kelvra::ParseDataId(text);
            if (!id) return quoted(text) + " is not a data id (a whole number from 0 to 4294967295)";
            text = std::to_string(*id);
            return std::string();
        },
        "");
    sub.add_option("FILE", o.path, "History file that orvane-host --history wrote")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) { return text.empty() ? std::string("\"\" names no file") : std::string(); }, ""));
    sub.add_option_function<std::uint32_t>(
           "--data-id", [&o](const std::uint32_t& id) { o.data_id = id; }, "Only records of this data id")
        ->transform(data_id);
    CLI::Option* from =
        sub.add_option("--from", o.from, "Only records saved at or after this time (2026-12-18[T12:00:00])")
            ->check(time);
    sub.add_option("--last", o.last_seconds, "Only the records of the last DURATION, e.g. 1h, 30min or 2d; not with --from")
        ->transform(kelvra::DurationIn("s", 1, false))
        ->check(kelvra::NumberIn(1.0, kMaxLastSeconds, "s"))
        ->type_name("DURATION")
        ->excludes(from);
    sub.add_option("--to", o.to, "Only records saved up to this time, inclusive (a date means the whole day)")
        ->check(time);
    // A range that ends before it starts would list nothing and say nothing.
    sub.parse_complete_callback([&o] {
        if (Filter{std::nullopt, o.from, o.to}.Backwards())
            throw CLI::ValidationError("--from " + o.from + " is later than --to " + o.to);
    });
    // The exclusion is said in the options' own text: CLI11 would add an
    // "Excludes:" to each side's name column.
    CLI::Option* json = sub.add_flag_callback(
                               "--json", [&o] { o.format = ListOptions::Json; }, "One JSON object per line; not with --csv")
                            ->option_text(" ");
    CLI::Option* csv =
        sub.add_flag_callback("--csv", [&o] { o.format = ListOptions::Csv; }, "CSV with a header row; not with --json")
            ->option_text(" ");
    json->excludes(csv);
    sub.add_flag("--alarms", o.alarms, "Each alarm point going on or off, instead of the records");
    sub.add_option("--profile", o.profile,
                   "Names, types and units of the registers and inputs (JSON): the records show their values "
                   "(in --csv as columns before the raw ones)")
        ->option_text("FILE")
        ->check(CLI::Validator(
            [](std::string& text) { return text.empty() ? std::string("\"\" names no file") : std::string(); }, ""));
}

}  // namespace history
