// The simulated unit's pure parts: line timing, fault options and scenario
// files, good and bad.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "temp_dir.h"

namespace {

using kelvra_sim::FaultKind;
using kelvra_sim::LineTiming;

// The fields are baud rate, parity letter, data bits and stop bits, in that order. Parity costs
// one bit per character, so 8E1 takes 11 bits (start, eight data, parity, stop) and 8N1 takes 10;
// the pair lets the tests show that the timing depends on the format and not on the baud rate
// alone.
constexpr LineTiming k9600_8E1{9600, 'E', 8, 1};
constexpr LineTiming k9600_8N1{9600, 'N', 8, 1};

// One poll cycle of the unit: reads of registers 0..19, 20..29, 47..53 and
// inputs 34..98; four 8-byte requests and answers of 45, 25, 19 and 14 bytes.
constexpr int kCycleRequests[] = {8, 8, 8, 8};
// Entry i answers entry i of the requests. A read answer carries five bytes besides its data
// (slave, function, byte count, two of CRC): 20 registers give 5 + 40 = 45, 10 give 25, 7 give 19,
// and 65 inputs packed eight to a byte give 5 + 9 = 14.
constexpr int kCycleAnswers[] = {45, 25, 19, 14};

// Adds up the line time of the four exchanges, with no allowance for anything between them. The
// loop bound is written out as 4, so a read added to the cycle has to go into both arrays and into
// the bound.
double CycleSeconds(const LineTiming& line) {
    double s = 0;
    for (int i = 0; i < 4; ++i) s += kelvra_sim::ExchangeSeconds(kCycleRequests[i], kCycleAnswers[i], line);
    return s;
}

// Works from the smallest unit up: bits per character, then one frame, then an exchange, then the
// whole cycle. A wrong bit count therefore shows in the first lines before it spoils the sums
// below.
TEST(SimTiming, CharacterAndFrameTimes) {
    EXPECT_EQ(kelvra_sim::CharacterBits(k9600_8E1), 11);
    EXPECT_EQ(kelvra_sim::CharacterBits(k9600_8N1), 10);
    EXPECT_EQ(kelvra_sim::CharacterBits({9600, 'O', 7, 2}), 11);
    // 8 request bytes and the closing silence: 11.5 characters of 11 bits.
    EXPECT_NEAR(kelvra_sim::FrameSeconds(8, k9600_8E1), 11.5 * 11 / 9600, 1e-12);
    // An exchange holds two frames, each closed by 3.5 characters of silence, hence the 7 on top
    // of the bytes: 60 characters of 11 bits at 9600 baud, or 0.06875 s.
    EXPECT_NEAR(kelvra_sim::ExchangeSeconds(8, 45, k9600_8E1), (8 + 45 + 7) * 11.0 / 9600, 1e-12);
    // The cycle comes to 32 request bytes, 103 answer bytes and 4 x 7 characters of silence, 163
    // characters in all. 163 x 11 / 9600 is 0.18677 s; with 10-bit characters on the next line it
    // is 0.16979 s.
    EXPECT_NEAR(CycleSeconds(k9600_8E1), 0.18677, 0.000005);
    EXPECT_NEAR(CycleSeconds(k9600_8N1), 0.16979, 0.000005);
    // Halving is exact here because the 2 ms floor on the closing silence does not yet bite: 3.5 x
    // 11 / 19200 is about 2.005 ms. At a higher rate the silences would stop shrinking and the
    // cycle would take more than its proportional share.
    EXPECT_NEAR(CycleSeconds({19200, 'E', 8, 1}), 0.18677 / 2, 0.000005);
}

TEST(SimTiming, EndOfFrameIsThreeAndAHalfCharactersButNotBelowTwoMs) {
    EXPECT_NEAR(kelvra_sim::EndOfFrameSeconds(k9600_8E1), 3.5 * 11 / 9600, 1e-12);
    // At 115200 baud 3.5 characters last only about 0.33 ms, so the floor of 2 ms decides. At 9600
    // baud, in the line above, they last about 4 ms and the floor plays no part.
    EXPECT_DOUBLE_EQ(kelvra_sim::EndOfFrameSeconds({115200, 'E', 8, 1}), 0.002);
}

// Checks all the fields of a parsed fault, including those its text does not mention. A fault has
// one of two triggers: a row with every=N expects from and to at 0, and a row with a span expects
// every at 0.
TEST(SimFaults, OptionForms) {
    struct Case {
        const char* text;
        FaultKind kind;
        int every;
        double from, to;
        int code, delay_ms;
    };
    // Code 4 and a delay of 1500 ms are the defaults, expected even for kinds that have no use for
    // them. Only the rows that spell out code= or ms= expect something else, so a changed default
    // shows up in nearly the whole table.
    const Case cases[] = {
        {"no-answer:every=5", FaultKind::NoAnswer, 5, 0, 0, 4, 1500},
        {"delay:from=3,to=6,ms=1500", FaultKind::Delay, 0, 3, 6, 4, 1500},
        {"delay:every=2,ms=400", FaultKind::Delay, 2, 0, 0, 4, 400},
        {"exception:every=4,code=2", FaultKind::Exception, 4, 0, 0, 2, 1500},
        {"exception:from=0.5,to=1.25", FaultKind::Exception, 0, 0.5, 1.25, 4, 1500},
        {"bad-crc:every=1", FaultKind::BadCrc, 1, 0, 0, 4, 1500},
        {"short:every=3", FaultKind::Short, 3, 0, 0, 4, 1500},
        {"wrong-slave:every=7", FaultKind::WrongSlave, 7, 0, 0, 4, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto f = kelvra_sim::ParseFault(c.text);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.every, c.every);
        EXPECT_DOUBLE_EQ(f.from, c.from);
        EXPECT_DOUBLE_EQ(f.to, c.to);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.delay_ms, c.delay_ms);
    }
}

// ParseFault reports a bad option as std::invalid_argument, with a text that names the fault or
// the key but no place in a file. The scenario parser puts file, line and column in front of the
// same texts, so a change of wording here also breaks rows of BadFilesSayWhereAndWhy.
TEST(SimFaults, BadOptionFormsSayWhy) {
    struct Case {
        const char* text;
        const char* why;
    };
    // The number rows keep apart three failures: text that is no number (x), a number that is not
    // whole (1.5), and a whole number outside the range (0). The key rows show that code is
    // refused for a delay, where it would have no effect.
    const Case cases[] = {
        {"bogus:every=1", "unknown fault 'bogus' (no-answer, exception, delay, bad-crc, short, wrong-slave)"},
        {"no-answer", "no-answer: give either every=N or from=S,to=S"},
        {"no-answer:every=2,from=1,to=2", "no-answer: give either every=N or from=S,to=S"},
        {"no-answer:every=0", "no-answer: every must be 1 or more"},
        {"no-answer:every=1.5", "every=1.5: not a whole number"},
        {"no-answer:every=x", "every=x: not a number of 0 or more"},
        {"delay:from=6,to=3", "delay: from and to must both be given, from before to"},
        {"delay:from=3", "delay: from and to must both be given, from before to"},
        {"delay:every=1,code=2", "unknown key 'code' for delay"},
        {"exception:every=1,code=12", "exception: code must be 1..11"},
        {"exception:every=1,code=0", "exception: code must be 1..11"},
        {"delay:every=1,ms=100000", "delay: ms must be 0..60000"},
        {"short:every", "'every': expected key=value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            kelvra_sim::ParseFault(c.text);
            // Reached only if the parser did not throw; without it a wrongly accepted text would
            // pass unnoticed. ADD_FAILURE does not leave the function, so the remaining rows are
            // still tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.why);
        }
    }
}

// Applies takes the request's number, counted from 1, and the time in seconds. With every=3
// requests 3 and 6 are hit and 1 and 7 are not, whatever the time; with a span the time decides.
TEST(SimFaults, EveryNthRequestOrWithinTheSpan) {
    const auto every3 = kelvra_sim::ParseFault("short:every=3");
    const auto span = kelvra_sim::ParseFault("short:from=1,to=2");
    const bool hits[] = {every3.Applies(1, 0), every3.Applies(3, 0), every3.Applies(6, 0), every3.Applies(7, 0)};
    EXPECT_EQ(std::vector<bool>(std::begin(hits), std::end(hits)), (std::vector<bool>{false, true, true, false}));
    // The span is half open: from belongs to it and to does not. Two spans that share an end
    // point, such as 1..2 and 2..3, would therefore not both hit a request at 2.0 s.
    EXPECT_FALSE(span.Applies(1, 0.999));
    EXPECT_TRUE(span.Applies(1, 1.0));
    EXPECT_TRUE(span.Applies(1, 1.999));
    EXPECT_FALSE(span.Applies(1, 2.0));
}

// Ties the shipped demo file to what the demo depends on, without fixing its exact times. The
// folder is a macro that has to expand to a string literal, since it is joined to the file name by
// literal concatenation.
TEST(SimScenario, ExampleFileGivesTheDemoUnits) {
    const auto s = kelvra_sim::LoadScenario(KELVRA_SIM_SCENARIOS "/alarm-demo.json");
    ASSERT_EQ(s.units.size(), 2u);
    const auto& u = s.units[0];
    EXPECT_EQ(u.slave, 1);
    EXPECT_TRUE(u.coil);
    EXPECT_EQ(u.registers[26], 230);
    EXPECT_EQ(u.registers[29], 250);
    // Inputs are stored from index 0 while the line numbers them from kFirstInput, which is 34, so
    // input 60 sits at index 26. Registers need no such shift.
    EXPECT_FALSE(u.inputs[60 - kelvra_sim::kFirstInput]);
    // The order of the changes in the file is left open: each flag collects over the whole list,
    // and one matching change is enough to set it.
    bool alarm_goes_on = false, temperature_climbs = false;
    for (const auto& c : u.changes) {
        // The bounds are strict. An alarm at exactly 1 s or 2 s would fall close to the start of a
        // poll cycle, and the cycle that first shows it would depend on how late the polling
        // began.
        alarm_goes_on |= c.target == kelvra_sim::Change::Target::Input && c.address == 60 && c.value == 1 &&
                         c.at > 1 && c.at < 2;
        temperature_climbs |= c.target == kelvra_sim::Change::Target::Register && c.step > 0 && c.every > 0;
    }
    EXPECT_TRUE(alarm_goes_on);
    EXPECT_TRUE(temperature_climbs);
    EXPECT_EQ(s.units[1].slave, 2);
}

// A unit is first filled with the defaults for its slave id and then changed key by key, so
// register 1, which the text leaves out, must still equal the default. The overrides sit on the
// first and last register and input to catch a shift at either end.
TEST(SimScenario, UnitsStartFromDefaultsAndTakeOverrides) {
    const auto s = kelvra_sim::ParseScenario(R"({"units": [{"slave": 9,
        "registers": {"0": 7, "53": 65535}, "inputs": {"34": 1, "98": true}, "coil": false,
        "changes": [{"at": 0.5, "coil": 41, "value": 1},
                    {"at": 1, "register": 3, "step": -1, "every": 0.25, "until": 2}],
        "faults": [{"kind": "delay", "every": 3, "delay_ms": 700},
                   {"kind": "exception", "from": 1, "to": 2},
                   {"kind": "delay", "every": 4, "ms": 900}]}]})",
                                             "t.json");
    ASSERT_EQ(s.units.size(), 1u);
    const auto& u = s.units[0];
    const auto defaults = kelvra_sim::DefaultUnit(9);
    EXPECT_EQ(u.registers[0], 7);
    EXPECT_EQ(u.registers[53], 65535);
    EXPECT_EQ(u.registers[1], defaults.registers[1]);
    // Input 34 is given as 1 and input 98 as true; both spellings count as on. They land in the
    // first and the last element of the array, indices 0 and 64.
    EXPECT_TRUE(u.inputs[0]);
    EXPECT_TRUE(u.inputs[kelvra_sim::kInputCount - 1]);
    EXPECT_FALSE(u.coil);
    ASSERT_EQ(u.changes.size(), 2u);
    EXPECT_EQ(u.changes[0].target, kelvra_sim::Change::Target::Coil);
    // A drift may fall as well as rise, so the step is signed although the register it acts on is
    // not.
    EXPECT_EQ(u.changes[1].step, -1);
    EXPECT_DOUBLE_EQ(u.changes[1].every, 0.25);
    ASSERT_EQ(u.faults.size(), 3u);
    EXPECT_EQ(u.faults[0].kind, FaultKind::Delay);
    EXPECT_EQ(u.faults[0].delay_ms, 700) << "the old name of ms";
    EXPECT_EQ(u.faults[1].code, kelvra_sim::kDefaultExceptionCode);
    // The key --fault takes (delay:every=4,ms=900).
    EXPECT_EQ(u.faults[2].delay_ms, 900);
}

// The units come out in the order of the list given, so units[1] is slave 2. The value 235 in
// register 1 is also what the broadcast test on the line expects of a default unit.
TEST(SimScenario, DefaultUnitLooksLikeAQuietUnit) {
    const auto s = kelvra_sim::DefaultScenario({1, 2});
    ASSERT_EQ(s.units.size(), 2u);
    EXPECT_EQ(s.units[1].slave, 2);
    EXPECT_EQ(s.units[0].registers[1], 235);
    EXPECT_TRUE(s.units[0].coil);
    for (bool on : s.units[0].inputs) EXPECT_FALSE(on);
}

// {"units": [[[...]]]}, `depth` values deep counting the outer object.
std::string Nested(std::size_t depth) {
    // The outer object counts as one level, so depth - 1 arrays go inside it: depth 3 gives
    // {"units": [[]]}. The depth must be at least 1, because 0 - 1 wraps round in an unsigned
    // size.
    return "{\"units\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Compares whole messages, so file name, position and wording are all fixed. Lines and columns
// count from 1, and the name in front is whatever the caller passed as the second argument.
TEST(SimScenario, BadFilesSayWhereAndWhy) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, because some rows hold a zero byte: a C string
        // would end there, and the junk behind it would never reach the parser.
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"syntax", "{\"units\": [\n  {\"slave\": 1,,}\n]}",
         "t.json: line 2, column 15: Missing '}' or object member name"},
        {"empty", "", "t.json: line 1, column 1: Syntax error: value, object or array expected."},
        {"no units", "{}", "t.json: line 1, column 1: \"units\" must be a non-empty array"},
        {"unknown key", "{\"units\": [{\"slave\": 1,\n \"registres\": {}}]}",
         "t.json: line 2, column 15: unknown key \"registres\""},
        {"slave 0", "{\"units\": [{\"slave\": 0}]}", "t.json: line 1, column 22: slave must be a whole number in 1..247"},
        {"slave 248", "{\"units\": [{\"slave\": 248}]}",
         "t.json: line 1, column 22: slave must be a whole number in 1..247"},
        {"a delay's ms under both its names",
         "{\"units\": [{\"slave\": 1, \"faults\": [{\"kind\": \"delay\", \"every\": 1, \"ms\": 5, \"delay_ms\": 5}]}]}",
         "t.json: line 1, column 87: give \"ms\" alone (\"delay_ms\" is its old name)"},
        {"slave twice", "{\"units\": [{\"slave\": 3},\n {\"slave\": 3}]}", "t.json: line 2, column 12: slave 3 appears twice"},
        {"register 54", "{\"units\": [{\"slave\": 1, \"registers\": {\"54\": 1}}]}",
         "t.json: line 1, column 45: register \"54\" outside 0..53"},
        {"input 33", "{\"units\": [{\"slave\": 1, \"inputs\": {\"33\": 1}}]}",
         "t.json: line 1, column 42: input \"33\" outside 34..98"},
        {"value too big", "{\"units\": [{\"slave\": 1, \"registers\": {\"5\": 65536}}]}",
         "t.json: line 1, column 44: a register value must be a whole number in 0..65535"},
        {"change without target", "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 1, \"value\": 1}]}]}",
         "t.json: line 1, column 37: a change names exactly one of \"register\", \"input\", \"coil\""},
        {"negative time", "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": -1, \"input\": 60, \"value\": 1}]}]}",
         "t.json: line 1, column 44: \"at\" must be a number of seconds, 0 or more"},
        {"drift of an input",
         "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 1, \"input\": 60, \"step\": 1, \"every\": 1, \"until\": 2}]}]}",
         "t.json: line 1, column 37: only a register drifts"},
        {"unknown fault", "{\"units\": [{\"slave\": 1, \"faults\": [{\"kind\": \"gremlin\", \"every\": 1}]}]}",
         "t.json: line 1, column 36: unknown fault 'gremlin' (no-answer, exception, delay, bad-crc, short, "
         "wrong-slave)"},
        {"fault without trigger", "{\"units\": [{\"slave\": 1, \"faults\": [{\"kind\": \"short\"}]}]}",
         "t.json: line 1, column 36: short: give either every=N or from=S,to=S"},
        {"at a googol", "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 1e300, \"input\": 60, \"value\": 1}]}]}",
         "t.json: line 1, column 44: \"at\" must be at most 31536000 seconds (a year)"},
        {"at beyond a year", "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 9.3e9, \"input\": 60, \"value\": 1}]}]}",
         "t.json: line 1, column 44: \"at\" must be at most 31536000 seconds (a year)"},
        {"every a googol",
         "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 0, \"register\": 1, \"step\": 1, \"every\": 1e300, "
         "\"until\": 2}]}]}",
         "t.json: line 1, column 82: \"every\" must be at most 31536000 seconds (a year)"},
        {"every a nanosecond",
         "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 0, \"register\": 1, \"step\": 1, \"every\": 1e-9, "
         "\"until\": 2}]}]}",
         "t.json: line 1, column 82: \"every\" must be 0.001 seconds or more"},
        {"every almost nothing",
         "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 0, \"register\": 1, \"step\": 1, \"every\": 1e-300, "
         "\"until\": 2}]}]}",
         "t.json: line 1, column 82: \"every\" must be 0.001 seconds or more"},
        {"until a googol",
         "{\"units\": [{\"slave\": 1, \"changes\": [{\"at\": 0, \"register\": 1, \"step\": 1, \"every\": 1, "
         "\"until\": 1e300}]}]}",
         "t.json: line 1, column 94: \"until\" must be at most 31536000 seconds (a year)"},
        {"slave past 64 bits", "{\"units\": [{\"slave\": 9223372036854775808}]}",
         "t.json: line 1, column 22: slave must be a whole number in 1..247"},
        {"register value past 64 bits", "{\"units\": [{\"slave\": 1, \"registers\": {\"5\": 18446744073709551615}}]}",
         "t.json: line 1, column 44: a register value must be a whole number in 0..65535"},
        {"fault every past 64 bits",
         "{\"units\": [{\"slave\": 1, \"faults\": [{\"kind\": \"short\", \"every\": 9223372036854775808}]}]}",
         "t.json: line 1, column 36: every=9223372036854775808: above 1000000000"},
        {"nesting 64 deep", Nested(64), "t.json: line 1, column 12: a unit must be an object"},
        {"nesting 65 deep", Nested(65), "t.json: nesting deeper than 64"},
        {"nesting 1001 deep", Nested(1001), "t.json: nesting deeper than 64"},
        // Control characters from the text are spelled out: a message is one line.
        {"a line break in a key", "{\"units\": [{\"slave\": 1, \"re\\ngisters\": {}}]}",
         "t.json: line 1, column 40: unknown key \"re\\ngisters\""},
        {"a key twice, with control characters", "{\"units\": [{\"slave\": 1, \"a\\u0001\\t\": 1, \"a\\u0001\\t\": 2}]}",
         "t.json: line 1, column 41: Duplicate key: 'a\\x01\\t'"},
        {"a register key with a line break", "{\"units\": [{\"slave\": 1, \"registers\": {\"5\\n\": 1}}]}",
         "t.json: line 1, column 46: register \"5\\n\" outside 0..53"},
        {"a fault kind with a line break", "{\"units\": [{\"slave\": 1, \"faults\": [{\"kind\": \"gr\\nem\", \"every\": 1}]}]}",
         "t.json: line 1, column 36: unknown fault 'gr\\nem' (no-answer, exception, delay, bad-crc, short, wrong-slave)"},
        // JsonCpp's reader takes a zero byte for the end of the text.
        {"zero byte then junk", std::string("{\"units\": [{\"slave\": 1}]}") + '\0' + "junk",
         "t.json: line 1, column 26: a zero byte; a JSON text holds none"},
        {"zero byte on a later line", std::string("{\"units\": [{\"slave\": 1}]}\n\n  ") + '\0',
         "t.json: line 3, column 3: a zero byte; a JSON text holds none"},
        {"zero byte in a key", std::string("{\"units\": [{\"slave\": 1, \"in") + '\0' + "puts\": {}}]}",
         "t.json: line 1, column 28: a zero byte; a JSON text holds none"},
        {"a byte that is not UTF-8 in a key", "{\"units\": [{\"slave\": 1,\n \"in\xffputs\": {}}]}",
         "t.json: line 2, column 5 (byte offset 28): byte \\xff is not UTF-8, and a JSON text is UTF-8 throughout"},
        {"a fault kind cut short of its character", "{\"units\": [{\"slave\": 1, \"faults\": [{\"kind\": \"\xe4\"}]}]}",
         "t.json: line 1, column 46 (byte offset 45): byte \\xe4 is not UTF-8, and a JSON text is UTF-8 throughout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            kelvra_sim::ParseScenario(c.text, "t.json");
            ADD_FAILURE() << "accepted";
        } catch (const kelvra_sim::ScenarioError& e) {
            // ScenarioError is the one type caught here. Any other exception, such as one let
            // through from the JSON library, leaves the loop and fails the test instead of being
            // compared.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The first check proves that an unreadable file throws the right type, which is why the try block
// after it needs no failure of its own for a call that returns. The second call is there for the
// text, which ends in the system's wording for ENOENT.
TEST(SimScenario, UnreadableFileAndBadSlaveListsAreErrors) {
    EXPECT_THROW(kelvra_sim::LoadScenario("/nonexistent/s.json"), kelvra_sim::ScenarioError);
    try {
        kelvra_sim::LoadScenario("/nonexistent/s.json");
    } catch (const kelvra_sim::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/s.json: No such file or directory");
    }
    // Three ways a slave list can be wrong: an id given twice, an id outside 1..247, and no id at
    // all. They match the rules for units in a file.
    EXPECT_THROW(kelvra_sim::DefaultScenario({1, 1}), kelvra_sim::ScenarioError);
    EXPECT_THROW(kelvra_sim::DefaultScenario({0}), kelvra_sim::ScenarioError);
    EXPECT_THROW(kelvra_sim::DefaultScenario({}), kelvra_sim::ScenarioError);
}

TEST(SimScenario, OnlyARegularFileOfBoundedSizeIsRead) {
    orvane_test::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // One byte over the limit. The stream is a temporary that is destroyed at the end of the
    // statement, which flushes and closes the file before LoadScenario looks at it.
    std::ofstream(dir / "big.json") << std::string(1024 * 1024 + 1, ' ');
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {dir / "fifo", dir / "fifo" + ": not a regular file"},  // would wait for a writer
        {"/dev/zero", "/dev/zero: not a regular file"},        // would never end
        {dir.path().string(), dir.path().string() + ": is a folder, not a file"},
        {dir / "big.json", dir / "big.json" + ": larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            kelvra_sim::LoadScenario(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const kelvra_sim::ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The scenario's feed driven by hand: a drift is a function of the time
// asked, so a late or skipped wake-up costs nothing and a year is one call.
class ScenarioFeedTest : public ::testing::Test {
protected:
    // Wraps the given changes in a unit whose register 1 starts at 235, the base for the drift
    // sums below. Several changes can be passed as one text, separated by commas.
    void Load(const char* changes) {
        Load(kelvra_sim::ParseScenario(
            std::string(R"({"units": [{"slave": 1, "registers": {"1": 235}, "changes": [)") + changes + "]}]}",
            "t.json"));
    }
    // Copies the unit's starting registers into the arrays and clears the inputs before making a
    // new feed. Register values thus match the scenario at time 0, and a test may load again to
    // start over.
    void Load(kelvra_sim::Scenario s) {
        scenario = std::move(s);
        std::copy(scenario.units[0].registers.begin(), scenario.units[0].registers.end(), registers.begin());
        std::fill(inputs.begin(), inputs.end(), 0);
        feed = kelvra_sim::MakeScenarioFeed(scenario);
    }
    // Builds maps over the fixture's own arrays and runs the feed up to the given second, so its
    // writes can be read from registers, inputs and coil afterwards. The result is the time of the
    // next change due, or kNever. Load must have run first, since feed is null until then.
    double Apply(double seconds) {
        kelvra_sim::UnitMaps maps({kelvra_sim::UnitMap(1, registers.data(), inputs.data(), &coil,
                                                        kelvra_sim::kFirstInput)});
        return feed->Apply(seconds, maps);
    }

    kelvra_sim::Scenario scenario;
    std::array<std::uint16_t, kelvra_sim::kRegisterCount> registers{};
    std::array<std::uint8_t, kelvra_sim::kInputCount> inputs{};
    // On from the start, so that a change that switches the coil off can be seen.
    std::uint8_t coil = 1;
    std::unique_ptr<kelvra_sim::UnitFeed> feed;
};

// The first step falls at the start time itself, so step n comes at 1.0 + (n - 1). At 1.0 the
// register is 240; at 7.25 seven steps have passed, giving 270; the last one at 30 is the
// thirtieth, giving 385.
TEST_F(ScenarioFeedTest, DriftIsComputedFromItsStartAndStopsAtUntil) {
    Load(R"({"at": 1.0, "register": 1, "step": 5, "every": 1.0, "until": 30})");
    EXPECT_DOUBLE_EQ(Apply(0.5), 1.0);
    EXPECT_EQ(registers[1], 235);
    EXPECT_DOUBLE_EQ(Apply(1.0), 2.0);
    EXPECT_EQ(registers[1], 240);
    registers[1] = 1000;  // a master's write is overwritten at the next step
    // The jump from 1.0 to 7.25 skips five wake-ups, and 1000 was written in between. The result
    // still counts from 235, which shows that the feed computes the value anew and does not add to
    // what it finds.
    EXPECT_DOUBLE_EQ(Apply(7.25), 8.0);
    EXPECT_EQ(registers[1], 235 + 7 * 5);
    EXPECT_EQ(Apply(1e6), kelvra_sim::UnitFeed::kNever);
    EXPECT_EQ(registers[1], 235 + 30 * 5);
}

TEST_F(ScenarioFeedTest, FinestDriftOverAYearIsOneStepOfWork) {
    // 3.15e10 steps of 3 from 235, wrapped to 16 bits as the register is.
    Load(R"({"at": 0, "register": 1, "step": 3, "every": 0.001, "until": 31536000})");
    EXPECT_EQ(Apply(kelvra_sim::kMaxScenarioSeconds), kelvra_sim::UnitFeed::kNever);
    // Both ends count, hence the + 1. The step count is beyond 32 bits, so the LL suffix is needed
    // to multiply in 64. 235 + 3 x 31536000001 is 94608000238, which leaves 34030 in a 16-bit
    // register.
    const std::int64_t steps = 31536000LL * 1000 + 1;
    EXPECT_EQ(registers[1], static_cast<std::uint16_t>(235 + 3 * steps));
}

// Two changes in one list: each Apply carries out what has fallen due and returns the time of the
// next one, first 2.5, then 4. Once both are done there is nothing left to wait for.
TEST_F(ScenarioFeedTest, OneShotChangesFallDueOnce) {
    Load(R"({"at": 2.5, "input": 60, "value": 1}, {"at": 4, "coil": 41, "value": 0})");
    EXPECT_DOUBLE_EQ(Apply(0), 2.5);
    EXPECT_EQ(inputs[60 - kelvra_sim::kFirstInput], 0);
    EXPECT_DOUBLE_EQ(Apply(3), 4.0);
    EXPECT_EQ(inputs[60 - kelvra_sim::kFirstInput], 1);
    // Cleared by hand to tell a change that is spent from one that is applied again at each call.
    // A feed that repeated it would set the input back to 1 at 9 s.
    inputs[60 - kelvra_sim::kFirstInput] = 0;
    EXPECT_EQ(Apply(9), kelvra_sim::UnitFeed::kNever);
    EXPECT_EQ(inputs[60 - kelvra_sim::kFirstInput], 0);  // not set again
    EXPECT_EQ(coil, 0);
}

// The demo polls once a second from its start, reading register 1 early in
// each cycle and the inputs late in it; however late the first poll starts
// (within the cycle's slack), cycle 2 sees 235 and no alarm, cycle 3 sees 240
// and the alarm, as the README shows.
TEST_F(ScenarioFeedTest, DemoPollsSeeTheSameValuesHoweverLateTheyStart) {
    constexpr double kRegisterRead = 0.02, kInputRead = 0.16;  // into a paced cycle
    // The two ends fix the demo's times. With a start 0.3 s late, cycle 2 reads the register at
    // 1.32 and the inputs at 1.46 and must still see the old values; with no delay, cycle 3 reads
    // them at 2.02 and 2.16 and must see the new ones.
    for (double late : {0.0, 0.05, 0.1, 0.2, 0.3}) {
        SCOPED_TRACE(late);
        // Loaded anew for each start, because one-shot changes already made and registers already
        // raised would otherwise carry over into the next round.
        Load(kelvra_sim::LoadScenario(KELVRA_SIM_SCENARIOS "/alarm-demo.json"));
        const uint16_t want_register[] = {235, 235, 240, 245};
        const uint8_t want_alarm[] = {0, 0, 1, 1};
        for (int cycle = 1; cycle <= 4; ++cycle) {
            const double start = late + (cycle - 1);
            Apply(start + kRegisterRead);
            EXPECT_EQ(registers[1], want_register[cycle - 1]) << "cycle " << cycle;
            Apply(start + kInputRead);
            EXPECT_EQ(inputs[60 - kelvra_sim::kFirstInput], want_alarm[cycle - 1]) << "cycle " << cycle;
        }
    }
}

// A scenario built in code does not pass through the JSON parser, so the Simulator's constructor
// has to refuse bad times itself, and with the same exception type.
TEST(SimScenario, TimesOutOfRangeInACodedScenarioAreRefused) {
    kelvra_sim::Scenario s = kelvra_sim::DefaultScenario({1});
    kelvra_sim::Change c;
    c.address = 1;
    c.at = 0;
    c.step = 1;
    c.every = 1e-9;
    c.until = 1;
    s.units[0].changes.push_back(c);
    EXPECT_THROW(kelvra_sim::Simulator(s, {}), kelvra_sim::ScenarioError);
    // The first fault is mended before the second is made, so this refusal cannot be owed to the
    // tiny interval again. The new start of 9.3e9 s lies far beyond the limit of a year.
    s.units[0].changes[0].every = 1;
    s.units[0].changes[0].at = 9.3e9;
    EXPECT_THROW(kelvra_sim::Simulator(s, {}), kelvra_sim::ScenarioError);
}

}  // namespace
