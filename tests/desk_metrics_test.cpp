// /metrics as a monitoring server's rules read it: every unit's counters,
// one per missed-cycle reason, there at 0 before anything happened (or
// increase() never sees the first miss); the reasons folded into a fixed
// set; the line's gauge; alarm points named in words.
#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "desk/metrics.h"
#include "record/profile.h"

namespace orvane_test {
namespace {

// One scrape as series name{labels, in order} -> value; labels are sorted
// so that a case names them as it likes.
std::map<std::string, double> Parse(const std::string& text)
{
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Skips the # HELP and # TYPE lines; tests about those search the raw text instead.
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space. The first would not do, because a label value may hold
        // spaces itself, as in name="high temperature alarm".
        const std::size_t space = line.rfind(' ');
        std::string series = line.substr(0, space);
        const std::size_t brace = series.find('{');
        if (brace != std::string::npos) {
            std::map<std::string, std::string> labels;
            // Takes what lies between the braces; the 2 counts the opening and the closing one.
            std::istringstream l(series.substr(brace + 1, series.size() - brace - 2));
            std::string pair;
            // Splitting at the quotes yields label and value by turns: slave="1",data_id="258"
            // comes apart as slave=, then 1, then ,data_id=, then 258. This relies on label values
            // that hold no quote.
            while (std::getline(l, pair, '"')) {
                std::string value;
                std::getline(l, value, '"');
                if (pair.front() == ',') pair.erase(0, 1);
                // Drops the = at the end of the piece, once any leading comma is gone.
                labels[pair.substr(0, pair.size() - 1)] = value;
            }
            series = series.substr(0, brace) + "{";
            for (const auto& [k, v] : labels) series += k + "=" + v + ",";
            // The loop leaves a comma after the last label, and the brace replaces it. With the
            // map's sorting the key becomes, for example,
            // orvane_unit_alarm{data_id=258,input=60,...,slave=1}, without quotes.
            series.back() = '}';
        }
        // A series printed twice would keep its last value here, and text that is no number makes
        // std::stod throw, which fails the test.
        out[series] = std::stod(line.substr(space + 1));
    }
    return out;
}

// A unit with its identity only and no alarm reported; -1 is the "not reported" mark, as 0 would
// mean reported off. Tests add a record or a profile where they need one.
desk::UnitCycle Unit(int slave, std::uint32_t data_id)
{
    desk::UnitCycle u;
    u.slave = slave;
    u.data_id = data_id;
    u.reported.fill(-1);
    return u;
}

TEST(Metrics, AMissedCyclesReasonCountsUnderItsFaultsNameAndReadsInWordsElsewhere)
{
    // The label is the fault's name, whatever the words of the failure say;
    // the words are made from the same values for the views that print them.
    struct Case {
        const char* name;
        // Holds the fault, the error number and the timeout in milliseconds. Words draws on
        // whichever suits the fault: NoAnswer shows the 500, BrokenAnswer the text of its error
        // number.
        master::Failure why;
        const char* label;
        const char* words;
    };
    // Exception answers carry libmodbus error numbers. MODBUS_ENOBASE + 9 has no text of its own,
    // so the words fall back to its distance from the base, "code 9".
    const Case cases[] = {
        {"no answer", {master::Fault::NoAnswer, ETIMEDOUT, 500}, "no_answer", "no answer (timeout 500 ms)"},
        {"exception", {master::Fault::ExceptionAnswer, EMBXILADD, 0}, "exception_answer",
         "exception answer (Illegal data address)"},
        {"exception without text", {master::Fault::ExceptionAnswer, MODBUS_ENOBASE + 9, 0}, "exception_answer",
         "exception answer (code 9)"},
        {"broken", {master::Fault::BrokenAnswer, EMBBADCRC, 0}, "broken_answer", "broken answer (Invalid CRC)"},
        {"not taken", {master::Fault::AnswerNotTaken, 0, 0}, "answer_not_taken", "an answer the driver did not take"},
        {"line lost", {master::Fault::LineLost, EIO, 0}, "line_lost", "line lost"},
        {"other", {master::Fault::Other, ECONNREFUSED, 0}, "other", "Connection refused"},
    };
    for (const Case& c : cases) {
        // A fresh Metrics for each case, so the one miss counted below is the only one in the
        // scrape.
        desk::Metrics m({{1, 258}}, "/dev/ttyUSB0", 1000);
        m.Missed(Unit(1, 258), c.why.fault);
        const auto scrape = Parse(m.Text());
        // Walks all fault names, not just the expected one: a single label must read 1 and the
        // rest 0. at() throws on a series that is absent, so this also proves each of them is
        // printed.
        for (const char* label : master::kFaultNames)
            EXPECT_EQ(std::string(label) == c.label ? 1 : 0,
                      scrape.at(std::string("orvane_unit_cycles_missed_total{data_id=258,reason=") + label + ",slave=1}"))
                << c.name << " " << label;
        EXPECT_EQ(c.words, master::Words(c.why)) << c.name;
    }
}

TEST(Metrics, EveryUnitsCountersAndTheLineAreThereFromTheFirstScrape)
{
    desk::Metrics m({{1, 258}, {7, 7}}, "/dev/ttyUSB0", 500);
    const auto first = Parse(m.Text());
    for (const auto& [data_id, slave] : {std::pair{"258", "1"}, std::pair{"7", "7"}}) {
        const std::string id = std::string("data_id=") + data_id;
        const std::string unit = std::string("slave=") + slave;
        EXPECT_EQ(0, first.at("orvane_unit_cycles_completed_total{" + id + "," + unit + "}")) << unit;
        for (const char* reason : master::kFaultNames)
            EXPECT_EQ(0, first.at("orvane_unit_cycles_missed_total{" + id + ",reason=" + reason + "," + unit + "}"))
                << unit << " " << reason;
    }
    EXPECT_EQ(1, first.at("orvane_line_up{line=/dev/ttyUSB0}"));
    // The constructor takes milliseconds and the series is in seconds: 500 becomes 0.5.
    EXPECT_EQ(0.5, first.at("orvane_poll_interval_seconds"));
    // No reading yet, so no value stands for one.
    for (const auto& [series, value] : first) {
        // Only the start of the name is given, so the check covers a register series of any
        // address and unit.
        EXPECT_EQ(std::string::npos, series.find("orvane_unit_register")) << series;
        EXPECT_EQ(std::string::npos, series.find("orvane_unit_last_record_")) << series;
    }
}

TEST(Metrics, ALostLineIsCountedPerUnitAndShownByTheGauge)
{
    desk::Metrics m({{1, 258}, {2, 2}}, "127.0.0.1:5020", 1000);
    const desk::UnitCycle one = Unit(1, 258), two = Unit(2, 2);
    // Its up member is not set here, and the gauge is expected to read 0, so a LineFacts starts
    // out as a line that is down.
    desk::LineFacts lost;
    lost.where = "127.0.0.1:5020";
    lost.error = ECONNRESET;
    m.Line(lost);
    // The gauge follows Line, while the counters follow Missed. Three rounds give each unit 3
    // under line_lost, and the extra NoAnswer for unit 2 must not touch unit 1, whose no_answer
    // stays 0.
    for (int round = 0; round < 3; ++round) {
        m.Missed(one, master::Fault::LineLost);
        m.Missed(two, master::Fault::LineLost);
    }
    m.Missed(two, master::Fault::NoAnswer);
    const auto during = Parse(m.Text());
    EXPECT_EQ(0, during.at("orvane_line_up{line=127.0.0.1:5020}"));
    EXPECT_EQ(3, during.at("orvane_unit_cycles_missed_total{data_id=258,reason=line_lost,slave=1}"));
    EXPECT_EQ(3, during.at("orvane_unit_cycles_missed_total{data_id=2,reason=line_lost,slave=2}"));
    EXPECT_EQ(1, during.at("orvane_unit_cycles_missed_total{data_id=2,reason=no_answer,slave=2}"));
    EXPECT_EQ(0, during.at("orvane_unit_cycles_missed_total{data_id=258,reason=no_answer,slave=1}"));

    desk::LineFacts back;
    back.where = lost.where;
    back.up = true;
    back.lost_cycles = 3;
    m.Line(back);
    EXPECT_EQ(1, Parse(m.Text()).at("orvane_line_up{line=127.0.0.1:5020}"));
}

TEST(Metrics, AnAlarmPointIsNamedInWordsBesideItsInputAndKey)
{
    desk::Metrics m({{1, 258}}, "/dev/ttyUSB0", 1000);
    desk::UnitCycle u = Unit(1, 258);
    // The driver reports point 60 itself; the others are read from their
    // inputs, and say so.
    u.reported[0] = 0;
    // reported is indexed by a point's position in kAlarmPoints, not by its input address, so the
    // position of input 60 has to be looked up first.
    const std::size_t at60 = static_cast<std::size_t>(
        std::find_if(kelvra::kAlarmPoints.begin(), kelvra::kAlarmPoints.end(),
                     [](const kelvra::AlarmPoint& p) { return p.input == 60; }) -
        kelvra::kAlarmPoints.begin());
    u.reported[at60] = 1;
    // Every register holds 100 plus its address, which is why register 26 is expected at 126
    // below, and input 60 is the one input that is on.
    const auto bytes = kelvra::MakeRecord(258, 100, {60});
    std::copy(bytes.begin(), bytes.end(), u.published.begin());
    u.have_published = true;
    desk::CycleFacts f;
    f.cycle = 1;
    f.cycle_ms = 120;
    m.Record(u, f, kelvra::Decode(u.published.data(), u.published.size()));
    const auto scrape = Parse(m.Text());
    for (const kelvra::AlarmPoint& p : kelvra::kAlarmPoints) {
        // Recovers the index from the element's address. This works only because the loop binds p
        // by reference; a copy would have an address outside the array.
        const std::size_t i = static_cast<std::size_t>(&p - kelvra::kAlarmPoints.data());
        const bool reported = i == 0 || i == at60;
        // The name label carries the point's gloss, and the labels stand in alphabetical order
        // because Parse sorts them. Only the first point and input 60 were given a reported state,
        // so the others must say reported=false.
        const std::string series = "orvane_unit_alarm{data_id=258,input=" + std::to_string(p.input) + ",key=" + p.key +
                                   ",name=" + p.gloss + ",reported=" + (reported ? "true" : "false") + ",slave=1}";
        ASSERT_EQ(1u, scrape.count(series)) << series;
        EXPECT_EQ(p.input == 60 ? 1 : 0, scrape.at(series)) << series;
    }
    EXPECT_EQ(1u, scrape.count(
                      "orvane_unit_alarm{data_id=258,input=60,key=OrvaneKelvra_1,name=high temperature alarm,reported=true,slave=1}"));
    EXPECT_EQ(1, scrape.at("orvane_unit_cycles_completed_total{data_id=258,slave=1}"));
    EXPECT_EQ(0.12, scrape.at("orvane_unit_last_cycle_seconds{data_id=258,slave=1}"));
    EXPECT_EQ(126, scrape.at("orvane_unit_register{address=26,data_id=258,slave=1}"));
    // The age depends on the clock at the time of the scrape, so the test can only ask that it is
    // there and not negative.
    EXPECT_LE(0, scrape.at("orvane_unit_last_record_age_seconds{data_id=258,slave=1}"));
}

// Two units on one line, the first with a profile, the second without: each
// keeps its own kind of series, and --metrics-raw gives the first both.
TEST(Metrics, AUnitWithAProfileHasItsNamedValuesInPlaceOfRawSeries)
{
    const kelvra::Profile profile = kelvra::ParseProfile(R"({"values": [
        {"name": "return_air_temperature", "register": 1, "type": "int16", "scale": 0.1, "unit": "celsius"},
        {"name": "high_temperature", "input": 60}]})",
                                                         "p.json");
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--metrics-raw" : "named values only");
        desk::Metrics m({{1, 258}, {2, 259}}, "/dev/ttyUSB0", 1000, raw);
        desk::CycleFacts f;
        f.cycle = 1;
        // Register 1 at 65286, -250 as int16, and input 60 on.
        const auto bytes = kelvra::MakeRecord(258, 65285, {60});
        // Both units get this one record, whose own id is 258. The second unit's series still read
        // data_id=259, so the labels come from the unit and not from the record.
        const kelvra::Record record = kelvra::Decode(bytes.data(), bytes.size());
        desk::UnitCycle named = Unit(1, 258), plain = Unit(2, 259);
        // The unit is given the address of the profile, so the profile has to outlive it; here it
        // is declared outside the loop.
        named.profile = &profile;
        m.Record(named, f, record);
        m.Record(plain, f, record);
        const std::string text = m.Text();
        const auto scrape = Parse(text);

        // Register 1 is 65285 + 1 = 65286, which is -250 as int16, and times 0.1 gives -25. The
        // unit is appended to the name, hence the _celsius ending.
        EXPECT_EQ(-25, scrape.at("orvane_return_air_temperature_celsius{data_id=258,slave=1}"));
        EXPECT_EQ(1, scrape.at("orvane_high_temperature{data_id=258,slave=1}"));
        EXPECT_EQ(0u, scrape.count("orvane_return_air_temperature_celsius{data_id=259,slave=2}"));
        EXPECT_EQ(1u, scrape.count("orvane_unit_register{address=1,data_id=259,slave=2}"));
        EXPECT_EQ(1u, scrape.count("orvane_unit_input{address=60,data_id=259,slave=2}"));
        EXPECT_EQ(raw, scrape.count("orvane_unit_register{address=1,data_id=258,slave=1}") == 1);
        EXPECT_EQ(raw, scrape.count("orvane_unit_input{address=60,data_id=258,slave=1}") == 1);
        // A profile does not replace the alarm series: both units have one, and with nothing
        // reported the state of 1 comes from input 60. The literal "25" is completed to 258 or
        // 259.
        for (const char* slave : {"1", "2"})
            EXPECT_EQ(1, scrape.at(std::string("orvane_unit_alarm{data_id=25") + (slave[0] == '1' ? "8" : "9") +
                                   ",input=60,key=OrvaneKelvra_1,name=high temperature alarm,reported=false,slave=" + slave + "}"));
        // A help the profile does not give says where the value comes from.
        EXPECT_NE(std::string::npos, text.find("# HELP orvane_high_temperature Discrete input 60, 0 or 1\n"));
        EXPECT_NE(std::string::npos, text.find("# TYPE orvane_return_air_temperature_celsius gauge\n"));
    }
}

}  // namespace
}  // namespace orvane_test
