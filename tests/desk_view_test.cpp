// What the desk host's text views say: a command that put nothing on the
// wire says why (checked against what the real driver did), plain alarm
// lines say when the driver's mode reports no alarm points, and no row of
// the table or the plain lines ends in blanks.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "desk/command.h"
#include "desk_fixture.h"

namespace orvane_test {
namespace {

// Runs `events` against a view of `mode` and returns what it printed.
std::string Printed(desk::ViewMode mode, const std::function<void(desk::View&)>& events)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    {
        desk::View view(out, mode);
        events(view);
    }
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

desk::UnitCycle Unit(int reported_state)
{
    desk::UnitCycle u;
    u.slave = 1;
    u.data_id = 258;
    u.have_published = true;
    for (std::size_t i = 0; i < u.published.size(); ++i) u.published[i] = static_cast<unsigned char>(i % 2);
    u.record = kelvra::Decode(u.published.data(), u.published.size());
    u.reported.fill(static_cast<signed char>(reported_state));
    u.reported_count = reported_state < 0 ? 0 : static_cast<int>(u.reported.size());
    return u;
}

TEST_F(DeskTest, CommandsThatWriteNothingSayWhy)
{
    StartSim(R"({"units":[{"slave":1}]})");
    struct Case {
        const char* given;
        std::string why;  // empty: the command writes
    };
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
    for (const Case& c : cases) o.commands.push_back(desk::ParseCommand(c.given));
    const auto commands = Only(Run(o), "command");
    ASSERT_EQ(cases.size(), commands.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Json::Value& line = commands[i];
        ASSERT_EQ(c.given, line["command"].asString());
        // The driver's own doing, not the reason's: it wrote exactly when no
        // reason is given.
        EXPECT_EQ(c.why.empty(), !line["wire"].empty()) << c.given << ": " << line;
        EXPECT_EQ(c.why, line["nothing_written"].asString()) << c.given;
        EXPECT_EQ(!c.why.empty(), line.isMember("nothing_written")) << c.given;
    }

    // The plain and table views give the same reason on the wire line.
    desk::CommandFacts f;
    f.slave = 1;
    f.given = "110:7000";
    f.nothing_written = cases[0].why;
    for (desk::ViewMode mode : {desk::ViewMode::Plain, desk::ViewMode::Table}) {
        const std::string text = Printed(mode, [&](desk::View& v) { v.Command(f); });
        EXPECT_NE(std::string::npos, text.find("\n  wire: nothing written: " + cases[0].why + "\n")) << text;
    }
}

TEST(DeskViewTest, PlainAlarmLinesSayWhenTheDriverReportsNone)
{
    struct Case {
        const char* name;
        int reported;  // -1 none, 0 clear, 1 on
        const char* first_line;
    };
    const Case cases[] = {
        // Input 59 is on in this record; unreported, that is its state.
        {"mode without alarm points", -1, "unit 1 alarm 59 远程温度故障 (remote temperature fault) on, not reported"},
        {"every point reported clear", 0, "unit 1 alarm 59 远程温度故障 (remote temperature fault) off"},
        {"every point reported on", 1, "unit 1 alarm 59 远程温度故障 (remote temperature fault) on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const desk::UnitCycle u = Unit(c.reported);
        std::vector<std::string> alarms;
        for (const std::string& line :
             Lines(Printed(desk::ViewMode::Plain, [&](desk::View& v) { v.Record(u, desk::CycleFacts{}); })))
            if (line.find(" alarm ") != std::string::npos) alarms.push_back(line);
        ASSERT_EQ(kelvra::kAlarmPoints.size(), alarms.size());
        EXPECT_EQ(c.first_line, alarms[0]);
        const std::string mark = ", not reported";
        for (const std::string& line : alarms) {
            const bool marked =
                line.size() > mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0;
            EXPECT_EQ(c.reported < 0, marked) << line;
        }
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
        ASSERT_EQ(c.printed.size(), lines.size()) << static_cast<int>(c.mode);
        // The note's time is the local clock's; its start is enough here.
        EXPECT_EQ(0u, lines[0].find(c.printed[0])) << lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(c.printed[i], lines[i]);
    }
}

TEST(DeskViewTest, NoRowEndsInBlanks)
{
    for (desk::ViewMode mode : {desk::ViewMode::Table, desk::ViewMode::Plain}) {
        // A first record, then one with changes marked, for a unit whose
        // alarms are reported and one whose are not.
        const std::string text = Printed(mode, [](desk::View& v) {
            for (int reported : {-1, 1}) {
                desk::UnitCycle u = Unit(reported);
                desk::CycleFacts f;
                f.cycle = 1;
                f.cycle_ms = 186.9;
                f.wire_floor_ms = 186.8;
                v.Record(u, f);
                for (std::size_t i = 0; i < u.published.size(); i += 3) u.published[i] ^= 1;
                u.record = kelvra::Decode(u.published.data(), u.published.size());
                f.cycle = 2;
                v.Record(u, f);
            }
            desk::CommandFacts c;
            c.given = "106:25";
            c.wire.push_back({"write of register 26 := 250", true, "ok"});
            v.Command(c);
        });
        const auto lines = Lines(text);
        ASSERT_GT(lines.size(), 40u);
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.empty()) << "an empty line";
            if (!line.empty()) {
                EXPECT_NE(' ', line.back()) << "[" << line << "]";
            }
        }
    }
}

}  // namespace
}  // namespace orvane_test
