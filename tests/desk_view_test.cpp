// What the desk host's text views say: a command that put nothing on the
// wire says why (checked against what the real driver did), plain alarm
// lines say when the driver's mode reports no alarm points, and no row of
// the table or the plain lines ends in blanks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "desk/command.h"
#include "desk/terminal_overview.h"
#include "desk_fixture.h"

namespace orvane_test {
namespace {

// Runs `events` against a view of `mode` and returns what it printed.
std::string Printed(desk::ViewMode mode, const std::function<void(desk::View&)>& events, desk::TextOptions options = {})
{
    // open_memstream keeps `buf` and `len` up to date only at a flush or close, so both may be
    // read only after the fclose below. The buffer belongs to the caller, hence the copy into
    // `text` before the free.
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    {
        // The view lives in a block of its own so that it is destroyed while `out` is still open;
        // anything it writes on its way out is then part of the text.
        desk::View view(out, mode, options);
        events(view);
    }
    std::fclose(out);
    // Built from pointer and length rather than as a C string, so a zero byte in the output would
    // show up in the comparison instead of cutting it short.
    std::string text(buf, len);
    std::free(buf);
    return text;
}

// A newline at the end of the text adds no extra element, while an empty line in the middle comes
// back as "". NoRowEndsInBlanks needs that second part to notice empty rows.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A cycle of unit 1 whose alarm reports all carry the one given state, whatever the record's
// inputs say; WithInputs is the builder to use where reports must follow inputs. A negative state
// stands for a mode that reports no points, so the count becomes 0 while the array is filled with
// that state.
desk::UnitCycle Unit(int reported_state)
{
    desk::UnitCycle u;
    u.slave = 1;
    u.data_id = 258;
    u.have_published = true;
    for (std::size_t i = 0; i < u.published.size(); ++i) u.published[i] = static_cast<unsigned char>(i % 2);
    // The record is decoded from the bytes just filled in, so a test that edits `published`
    // afterwards has to decode again to keep the two in step.
    u.record = kelvra::Decode(u.published.data(), u.published.size());
    u.reported.fill(static_cast<signed char>(reported_state));
    u.reported_count = reported_state < 0 ? 0 : static_cast<int>(u.reported.size());
    return u;
}

// All commands go through one run against the simulator, and each reason is held against what
// reached the wire. The reason alone would prove little: it could read well and still be given for
// a command that did write.
TEST_F(DeskTest, CommandsThatWriteNothingSayWhy)
{
    StartSim(R"({"units":[{"slave":1}]})");
    struct Case {
        const char* given;
        std::string why;  // empty: the command writes
    };
    // Pairs on either side of a limit pin the tenfold check: 6553 gives 65530 and is written, 6554
    // gives 65540 and is not; -3276 gives -32760 and is written, -3277 gives -32770 and is not.
    // Commands 106 and 110 quote a range from 0, 310 one from -32768. The first entry is used
    // again below for the text views, so it must stay one that has a reason.
    const std::vector<Case> cases = {
        {"110:7000", "the tenfold of 7000, 70000, does not fit the 16-bit register 29 (0..65535)"},
        {"106:6554", "the tenfold of 6554, 65540, does not fit the 16-bit register 26 (0..65535)"},
        {"106:6553", ""},
        {R"(310:{"signal_id":"6016A2101001","SetValue":"7000"})",
         "the tenfold of SetValue 7000, 70000, does not fit the 16-bit register 26 (-32768..65535)"},
        {R"(310:{"signal_id":"150800340010","SetValue":"-3277"})",
         "the tenfold of SetValue -3277, -32770, does not fit the 16-bit register 29 (-32768..65535)"},
        {R"(310:{"signal_id":"150800340010","SetValue":"-3276"})", ""},
        {R"(310:{"signal_id":"6016A2101001","SetValue":"99999999999"})",
         "SetValue \"99999999999\" is beyond what the driver reads as a number"},
        {R"(310:{"signal_id":"6016A2101001"})", "the text has no \"SetValue\""},
        {R"(310:{"signal_id":"6016A2101002","SetValue":"21"})",
         "signal_id \"6016A2101002\" is not one of 310's (6016A2101001, 150800310010, 150800340010)"},
        {R"(310:{"SetValue":"21"})", "the text names no \"signal_id\""},
        {R"(310:["6016A2101001"])", "the text names no \"signal_id\""},
        {R"(320:{"signal_id":"6016A2101001"})",
         "signal_id \"6016A2101001\" is not one of 320's (140800280010, 140800300010)"},
        {R"(320:{"signal_id":"140800300010"})", ""},
        {"555:anything", "code 555 is not a command the driver knows"},
        {"100", ""},
    };
    desk::RunOptions o = Options(R"({"units":[{"slave":1,"data_id":1}]})");
    o.command_slave = 1;
    // Commands are queued in the order of the cases, and result i is later read as the answer to
    // case i.
    for (const Case& c : cases) o.commands.push_back(desk::ParseCommand(c.given));
    const auto commands = Only(Run(o), "command");
    // An assertion that ends the test, since the loop indexes `commands` by the size of `cases`.
    ASSERT_EQ(cases.size(), commands.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Json::Value& line = commands[i];
        // Guards the pairing by position: if the output came in another order, each later check
        // would compare a reason with the wrong command.
        ASSERT_EQ(c.given, line["command"].asString());
        // The driver's own doing, not the reason's: it wrote exactly when no
        // reason is given.
        EXPECT_EQ(c.why.empty(), !line["wire"].empty()) << c.given << ": " << line;
        EXPECT_EQ(c.why, line["nothing_written"].asString()) << c.given;
        // A missing JSON member also reads as "", so the line above cannot tell an absent key from
        // an empty one. This one requires the key to be left out when the command wrote.
        EXPECT_EQ(!c.why.empty(), line.isMember("nothing_written")) << c.given;
    }

    // The plain and table views give the same reason on the wire line.
    desk::CommandFacts f;
    f.slave = 1;
    f.given = "110:7000";
    // Only the reason is set and no wire entry is added, so the line looked for below can come
    // from nothing but `nothing_written`.
    f.nothing_written = cases[0].why;
    for (desk::ViewMode mode : {desk::ViewMode::Plain, desk::ViewMode::Table}) {
        const std::string text = Printed(mode, [&](desk::View& v) { v.Command(f); });
        // The newlines on both sides make this a match of a whole line, so text added after the
        // reason would fail it too.
        EXPECT_NE(std::string::npos, text.find("\n  wire: nothing written: " + cases[0].why + "\n")) << text;
    }
}

// A unit's record with the given inputs on; `reported` as the driver's mode
// has it: -1 none (the states are the inputs), else each point's report
// follows its input.
desk::UnitCycle WithInputs(std::initializer_list<int> on, int reported)
{
    desk::UnitCycle u;
    u.slave = 1;
    u.data_id = 258;
    // Register a of this record holds 234 + a, which is where the expected values further down
    // come from: register 1 is 235, register 8 is 242.
    const std::vector<unsigned char> bytes = kelvra::MakeRecord(258, 234, on);
    // The copy has no bounds check, so `published` must have room for the whole record that
    // MakeRecord returns.
    std::copy(bytes.begin(), bytes.end(), u.published.begin());
    u.have_published = true;
    u.record = kelvra::Decode(u.published.data(), u.published.size());
    // `reported` is indexed by position in kAlarmPoints, not by input number; the table's `input`
    // member leads from one to the other.
    for (std::size_t i = 0; i < u.reported.size(); ++i)
        u.reported[i] = static_cast<signed char>(reported < 0 ? -1 : u.record.Input(kelvra::kAlarmPoints[i].input));
    u.reported_count = reported < 0 ? 0 : static_cast<int>(u.reported.size());
    return u;
}

// Keeps the order of the text and returns an empty list when nothing matches. Comparing the result
// with a full list therefore also shows that no further line holds `part`.
std::vector<std::string> Containing(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(text))
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

// Changes can only be told against an earlier record, so the three cycles of a case go to the same
// view. An alarm that is on in the first record is listed as on but gets no "came on" line, and
// the repeat in the second cycle brings no change line either.
TEST(DeskViewTest, AlarmPointsTakeOneLineACycleAndALineForEachChange)
{
    // Three cycles of one unit: 60 on, the same again, then 60 off and 77 on.
    struct Case {
        const char* name;
        desk::ViewMode mode;
        int reported;
        std::vector<std::vector<std::string>> lines;  // per cycle, the alarm lines
    };
    // These spellings are for the plain view, which puts the English name in brackets; the table
    // writes the same name without them, so its expected lines are spelled out in full.
    const std::string high = "60 高温报警 (high temperature alarm)", floor = "77 地板溢水 (water on the floor)";
    const std::string unreported = " (not reported to the host in this mode)";
    const Case cases[] = {
        {"plain, reported",
         desk::ViewMode::Plain,
         1,
         {{"unit 1 alarms on: " + high},
          {"unit 1 alarms on: " + high},
          {"unit 1 alarm " + high + " went off", "unit 1 alarm " + floor + " came on", "unit 1 alarms on: " + floor}}},
        {"plain, the mode reports none",
         desk::ViewMode::Plain,
         -1,
         {{"unit 1 alarms on: " + high + unreported},
          {"unit 1 alarms on: " + high + unreported},
          {"unit 1 alarm " + high + " went off", "unit 1 alarm " + floor + " came on",
           "unit 1 alarms on: " + floor + unreported}}},
        {"table",
         desk::ViewMode::Table,
         1,
         {{"  alarms: 1 of 29 on: 60 高温报警 high temperature alarm"},
          {"  alarms: 1 of 29 on: 60 高温报警 high temperature alarm"},
          {"  alarms: 1 of 29 on: *77 地板溢水 water on the floor; went off: 60 高温报警 high temperature alarm"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines of each cycle start at its heading.
        const std::string text = Printed(c.mode, [&](desk::View& v) {
            // The type is written out on the first element because a list made of bare braces
            // gives the compiler nothing to deduce the loop's range from.
            for (const auto& on : {std::initializer_list<int>{60}, {60}, {77}})
                v.Record(WithInputs(on, c.reported), desk::CycleFacts{});
        });
        // One entry for each cycle, opened by the unit's heading line. An alarm line is added to
        // the latest entry, so a heading has to come before the first of them.
        std::vector<std::vector<std::string>> got;
        for (const std::string& line : Lines(text)) {
            if (line.rfind("unit 1 data id", 0) == 0) got.emplace_back();
            else if (line.find("alarm") != std::string::npos) got.back().push_back(line);
        }
        EXPECT_EQ(c.lines, got);
    }
    // None on, with no record before.
    const std::string none = Printed(desk::ViewMode::Plain, [](desk::View& v) {
        v.Record(WithInputs({}, 0), desk::CycleFacts{});
    });
    // The whole list is compared, so a first record with nothing on must bring this one line and
    // no line about a change.
    EXPECT_EQ(std::vector<std::string>{"unit 1 alarms on: none"}, Containing(none, "alarm"));
    // All 29 stay for the raw table, two to a row.
    const std::string table = Printed(
        desk::ViewMode::Table, [](desk::View& v) { v.Record(WithInputs({60}, 1), desk::CycleFacts{}); }, {true});
    // 29 points at two to a row make 14 full rows and one with a single point, 15 in all.
    // Containing counts lines, so a row with two points counts once.
    EXPECT_EQ(15u, Containing(table, "] ").size()) << table;
    EXPECT_EQ(1u, Containing(table, "[ON] 60 高温报警").size()) << table;
}

TEST(DeskViewTest, NamedValuesShowWithTheirUnitsAndTheRawTablesOnlyWhenAsked)
{
    // The scale is applied to the raw register: 235 × 0.1 shows as 23.5 °C in the first record,
    // and 240 × 0.1 as 24.0 °C in the second. The last value is named for an input, not a
    // register, and shows as on or off.
    const kelvra::Profile profile = kelvra::ParseProfile(R"({"values": [
        {"name": "return_air_temperature", "register": 1, "type": "int16", "scale": 0.1, "unit": "celsius"},
        {"name": "return_air_humidity", "register": 2, "scale": 0.1, "unit": "percent"},
        {"name": "run", "register": 8},
        {"name": "high_temperature", "input": 60}]})",
                                                         "test profile");
    // Register a holds 234 + a, then 239 + a; input 60 goes off.
    desk::UnitCycle first = WithInputs({60}, 1), second = WithInputs({}, 1);
    // Starting from the first record's bytes leaves anything the new record does not cover
    // unchanged, so only the intended differences are marked.
    second.published = first.published;
    const std::vector<unsigned char> next = kelvra::MakeRecord(258, 239, {});
    std::copy(next.begin(), next.end(), second.published.begin());
    second.record = kelvra::Decode(second.published.data(), second.published.size());
    // Both cycles point at the local profile, which has to stay alive for as long as they are
    // shown.
    first.profile = second.profile = &profile;
    struct Case {
        const char* name;
        desk::ViewMode mode;
        bool raw;
        std::vector<std::string> shown;  // lines of the two records, in order
        const char* raw_line;            // the start of a raw line; shown only with raw
    };
    // In the table a star after the value marks a change from the record before: `run` goes from
    // 242 to 247*, and the first record has no stars. The lists need not name every line printed,
    // only lines that must appear in this order.
    const Case cases[] = {
        {"plain",
         desk::ViewMode::Plain,
         false,
         {"unit 1 return_air_temperature 23.5 °C", "unit 1 return_air_humidity 23.6 %", "unit 1 run 242",
          "unit 1 high_temperature on", "unit 1 return_air_temperature 24.0 °C", "unit 1 high_temperature off"},
         "unit 1 registers 0=234 1=235 2=236 "},
        {"plain, raw too", desk::ViewMode::Plain, true, {"unit 1 return_air_temperature 23.5 °C"},
         "unit 1 registers 0=234 1=235 2=236 "},
        {"table",
         desk::ViewMode::Table,
         false,
         {"  return_air_temperature       23.5 °C", "  return_air_humidity          23.6 %",
          "  run                           242", "  high_temperature               on",
          "  return_air_temperature       24.0 °C*", "  run                           247*",
          "  high_temperature              off*"},
         "    0    234    235    236"},
        {"table, raw too", desk::ViewMode::Table, true, {"  return_air_temperature       23.5 °C"},
         "    0    234    235    236"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desk::TextOptions options;
        options.raw = c.raw;
        const std::vector<std::string> lines = Lines(Printed(
            c.mode,
            [&](desk::View& v) {
                v.Record(first, desk::CycleFacts{});
                v.Record(second, desk::CycleFacts{});
            },
            options));
        // Each search starts where the last one ended, which is what checks the order. Once a line
        // is not found, `at` stays at the end and the lines after it are reported missing as well.
        auto at = lines.begin();
        for (const std::string& want : c.shown) {
            at = std::find(at, lines.end(), want);
            EXPECT_NE(lines.end(), at) << "no line \"" << want << "\" in its place";
        }
        // Two records are shown but one raw line is expected, because the prefix holds the first
        // record's numbers; the second starts at 239.
        std::size_t raw_lines = 0;
        for (const std::string& line : lines) raw_lines += line.rfind(c.raw_line, 0) == 0 ? 1 : 0;
        EXPECT_EQ(c.raw ? 1u : 0u, raw_lines);
    }
}

TEST(DeskViewTest, ALostLinesRoundsAreSaidOnceInWordsAndOneByOneInJson)
{
    // The line's note says it is gone and the summary how long; in JSON a
    // reader counts the misses, so each unit's round is a line of its own.
    desk::LineFacts lost;
    lost.where = "/dev/ttyUSB0";
    lost.error = EIO;
    lost.retry_ms = 1000;
    const std::string text = "line /dev/ttyUSB0 lost: Input/output error; reopening every 1 s";
    const desk::UnitCycle u = Unit(-1);
    // Rounds 7 and 8 fall to the lost line, one with a request under way and one with none; round
    // 9 is an ordinary time-out. The text views must drop the first two and still print the third,
    // so silence about a lost line cannot hide a real miss.
    const auto events = [&](desk::View& v) {
        v.Line(lost);
        v.Missed(u, 7, "read of registers 0..19", {master::Fault::LineLost, EIO, 0});
        v.Missed(u, 8, "", {master::Fault::LineLost, EIO, 0});
        v.Missed(u, 9, "read of registers 0..19", {master::Fault::NoAnswer, ETIMEDOUT, 500});
    };
    struct Case {
        desk::ViewMode mode;
        std::vector<std::string> printed;
    };
    // The first entry for JSON stops inside the "since" value on purpose, as the time after it
    // differs from run to run. The others are whole lines, so the order of their keys is checked
    // too.
    const Case cases[] = {
        {desk::ViewMode::Plain, {text, "unit 1: cycle 9 missed: read of registers 0..19: no answer (timeout 500 ms)"}},
        {desk::ViewMode::Table, {text, "unit 1: cycle 9 missed: read of registers 0..19: no answer (timeout 500 ms)"}},
        {desk::ViewMode::Json,
         {R"({"note":"line","text":")" + text + R"(","line":"/dev/ttyUSB0","state":"lost","since":")",
          R"j({"unit":1,"data_id":258,"cycle":7,"missed":true,"request":"read of registers 0..19","reason":"line lost","reason_kind":"line_lost"})j",
          R"j({"unit":1,"data_id":258,"cycle":8,"missed":true,"request":"","reason":"line lost","reason_kind":"line_lost"})j",
          R"j({"unit":1,"data_id":258,"cycle":9,"missed":true,"request":"read of registers 0..19","reason":"no answer (timeout 500 ms)","reason_kind":"no_answer"})j"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = Lines(Printed(c.mode, events));
        // Stops here on a wrong count, which keeps lines[0] and the paired indexing below in range
        // and also catches rounds 7 and 8 appearing in a text view.
        ASSERT_EQ(c.printed.size(), lines.size()) << static_cast<int>(c.mode);
        // The note's time is the local clock's; its start is enough here.
        EXPECT_EQ(0u, lines[0].find(c.printed[0])) << lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(c.printed[i], lines[i]);
    }
}

TEST(DeskViewTest, NoRowEndsInBlanks)
{
    const kelvra::Profile profile = kelvra::ParseProfile(R"({"values": [
        {"name": "t", "register": 1, "type": "int16", "scale": 0.1, "unit": "celsius"},
        {"name": "ratio_of_something", "register": 2, "unit": "ratio"}, {"name": "s", "input": 60}]})",
                                                         "test profile");
    struct Case {
        desk::ViewMode mode;
        bool raw;
        const kelvra::Profile* profile;
        std::size_t at_least;  // lines, so that the check sees the text it means to
    };
    const Case cases[] = {
        {desk::ViewMode::Table, false, nullptr, 40}, {desk::ViewMode::Table, true, &profile, 80},
        {desk::ViewMode::Table, false, &profile, 15}, {desk::ViewMode::Plain, false, nullptr, 15},
        {desk::ViewMode::Plain, true, &profile, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode == desk::ViewMode::Table ? "table" : "plain") + (c.raw ? ", raw" : "") +
                     (c.profile ? ", profile" : ""));
        // A first record, then one with changes marked, for a unit whose
        // alarms are reported and one whose are not.
        const std::string text = Printed(c.mode, [&](desk::View& v) {
            for (int reported : {-1, 1}) {
                desk::UnitCycle u = Unit(reported);
                // Gives slaves 1 and 3 for -1 and 1. With a shared id, the second unit's first
                // record would be taken for a follow-up of the other's.
                u.slave = 2 + reported;  // a unit of its own for each
                u.profile = c.profile;
                desk::CycleFacts f;
                f.cycle = 1;
                f.cycle_ms = 186.9;
                f.wire_floor_ms = 186.8;
                v.Record(u, f);
                // Flipping the low bit of every third byte changes part of the record and leaves
                // the rest, so the second showing has both marked and unmarked cells; the room
                // kept for a mark is a likely place for a trailing blank.
                for (std::size_t i = 0; i < u.published.size(); i += 3) u.published[i] ^= 1;
                // The bytes have changed, so the record is decoded again; the reported states stay
                // as Unit set them.
                u.record = kelvra::Decode(u.published.data(), u.published.size());
                f.cycle = 2;
                v.Record(u, f);
            }
            desk::CommandFacts command;
            command.given = "106:25";
            // A command with a wire entry is printed as well, so its lines come under the same
            // check as the records.
            command.wire.push_back({"write of register 26 := 250", true, "ok"});
            v.Command(command);
        }, {c.raw});
        const auto lines = Lines(text);
        // Without a lower bound a view that printed nothing would pass, as the loop would have no
        // line to object to.
        ASSERT_GE(lines.size(), c.at_least);
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.empty()) << "an empty line";
            // EXPECT_FALSE lets the test go on, and back() on an empty string is undefined, so the
            // empty case has to be kept out here.
            if (!line.empty()) {
                EXPECT_NE(' ', line.back()) << "[" << line << "]";
            }
        }
    }
}

// The rows are taken from Screen() as strings, so the layout is checked for a given height and
// width without a terminal; the stream handed to the overview only needs somewhere to write.
TEST(DeskViewTest, OverviewRowsSayWhatStandsOutAndWhatDoesNotFit)
{
    const kelvra::Profile profile = kelvra::ParseProfile(R"({"values": [
        {"name": "return_air_temperature", "register": 1, "type": "int16", "scale": 0.1, "unit": "celsius",
         "overview": true},
        {"name": "run", "register": 8}]})",
                                                         "test profile");
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(nullptr, sink);
    std::vector<desk::OverviewUnit> units;
    for (int slave = 1; slave <= 6; ++slave)
        units.push_back({slave, static_cast<std::uint32_t>(300 + slave), slave == 6 ? nullptr : &profile});
    desk::TerminalOverview overview(sink, units, "/dev/ttyUSB0");
    // Units 1 to 4 answer (2 with an alarm on), 5 misses its cycle, 6 has no
    // profile and has not answered yet.
    for (int slave = 1; slave <= 4; ++slave) {
        // Both arms name their type because a bare braced list cannot be an operand of the
        // conditional operator.
        desk::UnitCycle u = WithInputs(slave == 2 ? std::initializer_list<int>{60} : std::initializer_list<int>{}, 1);
        u.slave = slave;
        u.profile = &profile;
        desk::CycleFacts f;
        f.cycle = 1;
        overview.Record(u, f);
    }
    desk::UnitCycle five = WithInputs({}, 1);
    five.slave = 5;
    // The unit is found by its slave id, so `five` carries 5 and nothing else of it has to match
    // the list given to the overview.
    overview.Missed(five, 1, "read of registers 0..19", {master::Fault::NoAnswer, ETIMEDOUT, 500});

    struct Case {
        const char* name;
        int rows;
        bool line_up;
        std::vector<std::string> starts;  // each line's start, in order; "" for a line not checked
    };
    // The cases share one overview and run in order: the lost line must come last, since nothing
    // brings it back up. Above the units stand three lines, so with 8 rows there is space for two
    // units, the "more" line and the note, 7 in all. That "more" line covers units 3 to 6, of
    // which only 5 stands out; unit 6 is still waiting and counts as not reached only once the
    // line is lost.
    const Case cases[] = {
        {"every unit fits",
         24,
         true,
         {"orvane-host: 6 units on /dev/ttyUSB0, round 1; 1 in alarm, 1 not reached", "", "",
          "     1         301  live", "!    2         302  live", "     3         303  live", "     4         304  live",
          "!    5         305  missed", "     6         306  waiting", "unit 5: cycle 1 missed: read of registers 0..19"}},
        {"four lines for rows",
         8,
         true,
         {"orvane-host: 6 units", "", "", "     1 ", "!    2 ", "+ 4 more units, 1 of them in alarm or not reached",
          "unit 5: cycle 1 missed"}},
        {"the line lost",
         24,
         false,
         {"orvane-host: 6 units on /dev/ttyUSB0, round 1; 1 in alarm, 6 not reached", "", "",
          "!    1         301  line lost", "!    2         302  line lost", "!    3", "!    4", "!    5", "!    6",
          "unit 5: cycle 1 missed", "line /dev/ttyUSB0 lost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.line_up) {
            desk::LineFacts lost;
            lost.where = "/dev/ttyUSB0";
            lost.error = EIO;
            lost.retry_ms = 1000;
            overview.Line(lost);
        }
        const std::vector<std::string> screen = overview.Screen(c.rows, 120);
        // Ends the test on a wrong number of lines, because the loop reads `screen` and `starts`
        // with the same index.
        ASSERT_EQ(c.starts.size(), screen.size()) << testing::PrintToString(screen);
        EXPECT_LT(static_cast<int>(screen.size()), c.rows) << "the bottom line stays empty";
        for (std::size_t i = 0; i < screen.size(); ++i) {
            // Searching for "" matches at position 0, so the entries left empty accept whatever
            // the line holds.
            EXPECT_EQ(0u, screen[i].find(c.starts[i])) << screen[i];
            // Measured in terminal columns, not bytes: the Chinese alarm names and the degree sign
            // take more bytes than columns.
            EXPECT_LE(desk::DisplayWidth(screen[i]), 120) << screen[i];
        }
        // The overview column with its value and unit; none where no
        // profile names one.
        if (c.rows == 24) {
            // Reached only with 24 rows, as the 8-row screen has 7 lines and no screen[8]. Unit n
            // is at index n + 2. The case with the line lost passes here too, so the last known
            // values must stay on show.
            EXPECT_NE(std::string::npos, screen[3].find(" 23.5 °C")) << screen[3];
            EXPECT_EQ(std::string::npos, screen[3].find(" 242")) << "run is not an overview value";
            EXPECT_NE(std::string::npos, screen[4].find("  60 高温报警 high temperature alarm")) << screen[4];
            // Unit 6 has no profile, so a dash stands where the others show their temperature.
            EXPECT_NE(std::string::npos, screen[8].find("–  ")) << screen[8];
        }
    }
    std::fclose(sink);
}

}  // namespace
}  // namespace orvane_test
