// The simulated unit's pure parts: line timing, fault options and scenario
// files, good and bad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

using kelvra_sim::FaultKind;
using kelvra_sim::LineTiming;

constexpr LineTiming k9600_8E1{9600, 'E', 8, 1};
constexpr LineTiming k9600_8N1{9600, 'N', 8, 1};

// One poll cycle of the unit: reads of registers 0..19, 20..29, 47..53 and
// inputs 34..98; four 8-byte requests and answers of 45, 25, 19 and 14 bytes.
constexpr int kCycleRequests[] = {8, 8, 8, 8};
constexpr int kCycleAnswers[] = {45, 25, 19, 14};

double CycleSeconds(const LineTiming& line) {
    double s = 0;
    for (int i = 0; i < 4; ++i) s += kelvra_sim::ExchangeSeconds(kCycleRequests[i], kCycleAnswers[i], line);
    return s;
}

TEST(SimTiming, CharacterAndFrameTimes) {
    EXPECT_EQ(kelvra_sim::CharacterBits(k9600_8E1), 11);
    EXPECT_EQ(kelvra_sim::CharacterBits(k9600_8N1), 10);
    EXPECT_EQ(kelvra_sim::CharacterBits({9600, 'O', 7, 2}), 11);
    // 8 request bytes and the closing silence: 11.5 characters of 11 bits.
    EXPECT_NEAR(kelvra_sim::FrameSeconds(8, k9600_8E1), 11.5 * 11 / 9600, 1e-12);
    EXPECT_NEAR(kelvra_sim::ExchangeSeconds(8, 45, k9600_8E1), (8 + 45 + 7) * 11.0 / 9600, 1e-12);
    EXPECT_NEAR(CycleSeconds(k9600_8E1), 0.18677, 0.000005);
    EXPECT_NEAR(CycleSeconds(k9600_8N1), 0.16979, 0.000005);
    EXPECT_NEAR(CycleSeconds({19200, 'E', 8, 1}), 0.18677 / 2, 0.000005);
}

TEST(SimTiming, EndOfFrameIsThreeAndAHalfCharactersButNotBelowTwoMs) {
    EXPECT_NEAR(kelvra_sim::EndOfFrameSeconds(k9600_8E1), 3.5 * 11 / 9600, 1e-12);
    EXPECT_DOUBLE_EQ(kelvra_sim::EndOfFrameSeconds({115200, 'E', 8, 1}), 0.002);
}

TEST(SimFaults, OptionForms) {
    struct Case {
        const char* text;
        FaultKind kind;
        int every;
        double from, to;
        int code, delay_ms;
    };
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

TEST(SimFaults, BadOptionFormsSayWhy) {
    struct Case {
        const char* text;
        const char* why;
    };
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
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.why);
        }
    }
}

TEST(SimFaults, EveryNthRequestOrWithinTheSpan) {
    const auto every3 = kelvra_sim::ParseFault("short:every=3");
    const auto span = kelvra_sim::ParseFault("short:from=1,to=2");
    const bool hits[] = {every3.Applies(1, 0), every3.Applies(3, 0), every3.Applies(6, 0), every3.Applies(7, 0)};
    EXPECT_EQ(std::vector<bool>(std::begin(hits), std::end(hits)), (std::vector<bool>{false, true, true, false}));
    EXPECT_FALSE(span.Applies(1, 0.999));
    EXPECT_TRUE(span.Applies(1, 1.0));
    EXPECT_TRUE(span.Applies(1, 1.999));
    EXPECT_FALSE(span.Applies(1, 2.0));
}

TEST(SimScenario, ExampleFileGivesTheDemoUnits) {
    const auto s = kelvra_sim::LoadScenario(KELVRA_SIM_SCENARIOS "/alarm-demo.json");
    ASSERT_EQ(s.units.size(), 2u);
    const auto& u = s.units[0];
    EXPECT_EQ(u.slave, 1);
    EXPECT_TRUE(u.coil);
    EXPECT_EQ(u.registers[26], 230);
    EXPECT_EQ(u.registers[29], 250);
    EXPECT_FALSE(u.inputs[60 - kelvra_sim::kFirstInput]);
    bool alarm_goes_on = false, temperature_climbs = false;
    for (const auto& c : u.changes) {
        alarm_goes_on |= c.target == kelvra_sim::Change::Target::Input && c.address == 60 && c.value == 1 &&
                         c.at > 1.5 && c.at < 2.5;
        temperature_climbs |= c.target == kelvra_sim::Change::Target::Register && c.step > 0 && c.every > 0;
    }
    EXPECT_TRUE(alarm_goes_on);
    EXPECT_TRUE(temperature_climbs);
    EXPECT_EQ(s.units[1].slave, 2);
}

TEST(SimScenario, UnitsStartFromDefaultsAndTakeOverrides) {
    const auto s = kelvra_sim::ParseScenario(R"({"units": [{"slave": 9,
        "registers": {"0": 7, "53": 65535}, "inputs": {"34": 1, "98": true}, "coil": false,
        "changes": [{"at": 0.5, "coil": 41, "value": 1},
                    {"at": 1, "register": 3, "step": -1, "every": 0.25, "until": 2}],
        "faults": [{"kind": "delay", "every": 3, "delay_ms": 700},
                   {"kind": "exception", "from": 1, "to": 2}]}]})",
                                             "t.json");
    ASSERT_EQ(s.units.size(), 1u);
    const auto& u = s.units[0];
    const auto defaults = kelvra_sim::DefaultUnit(9);
    EXPECT_EQ(u.registers[0], 7);
    EXPECT_EQ(u.registers[53], 65535);
    EXPECT_EQ(u.registers[1], defaults.registers[1]);
    EXPECT_TRUE(u.inputs[0]);
    EXPECT_TRUE(u.inputs[kelvra_sim::kInputCount - 1]);
    EXPECT_FALSE(u.coil);
    ASSERT_EQ(u.changes.size(), 2u);
    EXPECT_EQ(u.changes[0].target, kelvra_sim::Change::Target::Coil);
    EXPECT_EQ(u.changes[1].step, -1);
    EXPECT_DOUBLE_EQ(u.changes[1].every, 0.25);
    ASSERT_EQ(u.faults.size(), 2u);
    EXPECT_EQ(u.faults[0].kind, FaultKind::Delay);
    EXPECT_EQ(u.faults[0].delay_ms, 700);
    EXPECT_EQ(u.faults[1].code, kelvra_sim::kDefaultExceptionCode);
}

TEST(SimScenario, DefaultUnitLooksLikeAQuietUnit) {
    const auto s = kelvra_sim::DefaultScenario({1, 2});
    ASSERT_EQ(s.units.size(), 2u);
    EXPECT_EQ(s.units[1].slave, 2);
    EXPECT_EQ(s.units[0].registers[1], 235);
    EXPECT_TRUE(s.units[0].coil);
    for (bool on : s.units[0].inputs) EXPECT_FALSE(on);
}

TEST(SimScenario, BadFilesSayWhereAndWhy) {
    struct Case {
        const char* name;
        const char* text;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            kelvra_sim::ParseScenario(c.text, "t.json");
            ADD_FAILURE() << "accepted";
        } catch (const kelvra_sim::ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(SimScenario, UnreadableFileAndBadSlaveListsAreErrors) {
    EXPECT_THROW(kelvra_sim::LoadScenario("/nonexistent/s.json"), kelvra_sim::ScenarioError);
    try {
        kelvra_sim::LoadScenario("/nonexistent/s.json");
    } catch (const kelvra_sim::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/s.json: No such file or directory");
    }
    EXPECT_THROW(kelvra_sim::DefaultScenario({1, 1}), kelvra_sim::ScenarioError);
    EXPECT_THROW(kelvra_sim::DefaultScenario({0}), kelvra_sim::ScenarioError);
    EXPECT_THROW(kelvra_sim::DefaultScenario({}), kelvra_sim::ScenarioError);
}

}  // namespace
