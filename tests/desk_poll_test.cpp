// The plug-in polling the simulated unit over a real tty: what reaches the
// host is what the unit holds, alarms follow its inputs, commands land on the
// unit and come back in the next record, and a silent unit costs cycles, not
// the host.
#include <cstring>

#include "desk_fixture.h"
#include "record/kelvra_record.h"

namespace orvane_test {
namespace {

// Runs the polling host against a simulated unit and compares the JSON lines it prints with the
// simulator's own state. A test starts a simulator from a scenario, builds run options from a host
// configuration like the one below, calls Run and uses Only to pick the lines that hold a given
// key. The simulator outlives the run, so its registers, inputs and coil can be read back
// afterwards. Cycles, commands and line settings have to be set in the options before Run;
// diagnostics_ and retained_ are looked at after it.
constexpr const char* kOneUnit = R"({"units":[{"slave":1,"data_id":258,"config":{"appSetting":{"b_mode":"0"}}}]})";

// Register values that differ from each other and from their addresses.
std::string ScenarioWithValues(int slave)
{
    Json::Value unit;
    unit["slave"] = slave;
    // Register 26 becomes 1000 + 182 + 3 = 1185 on unit 1 and 2185 on unit 2, so a value taken
    // from a neighbouring address or from the other unit cannot pass for the right one.
    for (int a = 0; a < kelvra::kUnitRegisterCount; ++a) unit["registers"][std::to_string(a)] = 1000 * slave + 7 * a + 3;
    // 34 and 98 are the two ends of the input block, so a block shifted by one input loses one of
    // them.
    for (int a : {34, 41, 59, 77, 98}) unit["inputs"][std::to_string(a)] = 1;
    unit["coil"] = 1;
    Json::Value root;
    root["units"].append(unit);
    return kelvra::JsonLine(root);
}

TEST_F(DeskTest, PublishedRecordHoldsExactlyTheUnitsValues)
{
    StartSim(ScenarioWithValues(1));
    const auto records = Only(Run(Options(kOneUnit)), "registers");
    ASSERT_EQ(1u, records.size());
    const Json::Value& r = records[0];
    EXPECT_EQ(1, r["unit"].asInt());
    EXPECT_EQ(258u, r["data_id"].asUInt());
    EXPECT_EQ("poll", r["source"].asString());
    // 20 + 10 + 7 registers: blocks 0..19, 20..29 and 47..53.
    ASSERT_EQ(37u, r["registers"].size());
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks)
        for (int a = b.first; a < b.first + b.count; ++a)
            EXPECT_EQ(sim_->Register(1, a), r["registers"][std::to_string(a)].asUInt()) << "register " << a;
    // 30 is the first address of the gap between the second and third block; the unit has a value
    // there, but the record must not carry it.
    EXPECT_FALSE(r["registers"].isMember("30"));
    for (int a = kelvra::kFirstInput; a < kelvra::kFirstInput + kelvra::kInputCount; ++a)
        EXPECT_EQ(sim_->Input(1, a) ? 1 : 0, r["inputs"][std::to_string(a)].asInt()) << "input " << a;
    EXPECT_FALSE(r["time"].asString().empty());
    EXPECT_GT(r["cycle_ms"].asDouble(), 0.0);
    // Four requests of 8 characters and answers of 45, 25, 19 and 14 make 135 characters. Eight
    // frames with a gap of 3.5 characters each add 28. At 11 bits per character that is 163 * 11 /
    // 9600 s = 186.77 ms.
    EXPECT_NEAR(186.77, r["wire_floor_ms"].asDouble(), 0.01);  // 9600 bit/s, 8E1
    EXPECT_NE(std::string::npos, diagnostics_.find("rvSize is 0"));
}

TEST_F(DeskTest, AlarmStatesFollowTheUnitsInputs)
{
    StartSim(R"({"units":[{"slave":1}]})");
    struct Case {
        const char* name;
        std::vector<int> on;  // discrete inputs set on the unit
    };
    const Case cases[] = {
        {"all clear", {}},
        {"first and last alarm", {59, 98}},
        {"same key, other input", {78}},
        {"inputs without an alarm point", {34, 66, 75, 95}},
    };
    for (const Case& c : cases) {
        // One simulator serves all the cases, so inputs left on by the case before must be cleared
        // first; otherwise 59 and 98 would still be on in the third case.
        for (int a = kelvra::kFirstInput; a < kelvra::kFirstInput + kelvra::kInputCount; ++a) sim_->SetInput(1, a, false);
        for (int a : c.on) sim_->SetInput(1, a, true);
        const auto records = Only(Run(Options(kOneUnit)), "alarms");
        ASSERT_EQ(1u, records.size()) << c.name;
        const Json::Value& alarms = records[0]["alarms"];
        ASSERT_EQ(29u, alarms.size()) << c.name;
        for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
            const int input = alarms[i]["input"].asInt();
            // The expectation goes by input address. In the last case no listed alarm should have
            // one of the inputs set, so all 29 must be off.
            const bool expected = std::find(c.on.begin(), c.on.end(), input) != c.on.end();
            EXPECT_EQ(expected, alarms[i]["state"].asBool()) << c.name << ": input " << input;
            // A clear alarm has to be reported too, not just one that is on.
            EXPECT_TRUE(alarms[i]["reported"].asBool()) << c.name << ": input " << input;
            // Alarms are listed in the order of kAlarmPoints, which is why the index can be
            // shared.
            EXPECT_EQ(kelvra::kAlarmPoints[i].name, alarms[i]["name"].asString());
        }
    }
}

TEST_F(DeskTest, CommandsReachTheUnitAndComeBackInTheNextRecord)
{
    // The unit starts with every target away from what the command writes.
    constexpr const char* kCoilOff = R"({"units":[{"slave":1,"registers":{"8":1,"26":230,"29":250},"coil":0}]})";
    // Starts with the coil on, so that a command switching it off makes a visible change.
    constexpr const char* kCoilOn = R"({"units":[{"slave":1,"coil":1}]})";
    struct Case {
        const char* given;
        const char* scenario;
        int target;            // register address, or -1 for coil 41
        int expected;          // value on the unit afterwards
        int out;               // what the driver put into out; 0: untouched
        const char* wire;
    };
    // Set points are written as their tenfold: 25 becomes 250. A negative one wraps into the
    // 16-bit register: -5 becomes -50, held as 65536 - 50 = 65486.
    const Case cases[] = {
        {"106:25", kCoilOff, 26, 250, 0, "write of register 26 := 250"},
        {"110:27", kCoilOff, 29, 270, 0, "write of register 29 := 270"},
        {"100", kCoilOff, 8, 0, 0, "write of register 8 := 0"},
        {"102", kCoilOff, -1, 1, 0, "write of coil 41 := 1"},
        {R"(310:{"signal_id":"6016A2101001","SetValue":"21"})", kCoilOff, 26, 210, 1, "write of register 26 := 210"},
        // Shown as it goes on the wire, the same for every command: 9C 40 for
        // 106:4000 and for this set point of 4000.0.
        {R"(310:{"signal_id":"6016A2101001","SetValue":"4000"})", kCoilOff, 26, 40000, 1, "write of register 26 := 40000"},
        {"106:4000", kCoilOff, 26, 40000, 0, "write of register 26 := 40000"},
        {R"(310:{"signal_id":"150800340010","SetValue":"-5"})", kCoilOff, 29, 65486, 1, "write of register 29 := 65486"},
        {R"(320:{"signal_id":"140800280010"})", kCoilOn, -1, 0, 1, "write of coil 41 := 0"},
        {R"(320:{"signal_id":"140800300010"})", kCoilOff, -1, 1, 1, "write of coil 41 := 1"},
    };
    for (const Case& c : cases) {
        // A new simulator for each case puts the targets back to their starting values, so a write
        // that never happened cannot be hidden by an earlier one.
        StartSim(c.scenario);
        desk::RunOptions o = Options(kOneUnit);
        // The second cycle supplies the record that must show the written value; the first record
        // is not checked for it.
        o.cycles = 2;
        o.commands = {desk::ParseCommand(c.given)};
        o.command_slave = 1;
        const auto lines = Run(o);
        const auto commands = Only(lines, "command");
        ASSERT_EQ(1u, commands.size()) << c.given;
        const Json::Value& cmd = commands[0];
        ASSERT_EQ(1u, cmd["wire"].size()) << c.given;
        EXPECT_EQ(c.wire, cmd["wire"][0]["request"].asString()) << c.given;
        EXPECT_TRUE(cmd["wire"][0]["ok"].asBool()) << c.given;
        // out_written tells an untouched out from one that was set to 0: 4 bytes when the driver
        // filled it, else 0.
        EXPECT_EQ(c.out != 0 ? 4 : 0, cmd["out_written"].asInt()) << c.given;
        if (c.out != 0) {
            EXPECT_EQ(c.out, cmd["out"].asInt()) << c.given;
        }
        if (c.target < 0) {
            EXPECT_EQ(c.expected != 0, sim_->Coil(1)) << c.given;
        } else {
            EXPECT_EQ(c.expected, sim_->Register(1, c.target)) << c.given;
            const auto records = Only(lines, "registers");
            ASSERT_EQ(2u, records.size()) << c.given;
            EXPECT_EQ(c.expected, records[1]["registers"][std::to_string(c.target)].asInt()) << c.given;
        }
        sim_->Stop();
    }
}

TEST_F(DeskTest, SilentUnitMissesCyclesAndTheNextAnswerCompletesOneAgain)
{
    // Every fifth request goes unanswered: a cycle's four reads are requests
    // 1-4, so request 5, the next cycle's first, is the silent one.
    kelvra_sim::Options options;
    options.faults.push_back(kelvra_sim::ParseFault("no-answer:every=5"));
    StartSim(R"({"units":[{"slave":1}]})", options);
    desk::RunOptions o = Options(kOneUnit);
    // A short timeout keeps the two misses cheap; the same number appears in the expected reason
    // below.
    o.line.timeout_ms = 200;
    o.cycles = 4;
    const auto lines = Run(o);
    std::vector<std::string> kinds;
    for (const Json::Value& v : lines)
        if (v.isMember("missed") || v.isMember("registers")) kinds.push_back(v.isMember("missed") ? "missed" : "record");
    // A miss ends its cycle at once: cycle 1 uses requests 1-4, cycle 2 stops at 5, cycle 3 uses
    // 6-9 and cycle 4 stops at 10. Had cycle 2 gone on with its other reads, request 10 would have
    // fallen into cycle 3.
    EXPECT_EQ((std::vector<std::string>{"record", "missed", "record", "missed"}), kinds);
    const auto missed = Only(lines, "missed");
    ASSERT_FALSE(missed.empty());
    EXPECT_EQ("read of registers 0..19", missed[0]["request"].asString());
    EXPECT_EQ("no answer (timeout 200 ms)", missed[0]["reason"].asString());
    EXPECT_EQ(2u, missed[0]["cycle"].asUInt());
    EXPECT_NE(std::string::npos, diagnostics_.find("SPModbus get error"));
    const auto summary = Only(lines, "summary");
    ASSERT_EQ(1u, summary.size());
    EXPECT_EQ(2u, summary[0]["summary"]["completed"].asUInt());
    EXPECT_EQ(2u, summary[0]["summary"]["missed"].asUInt());
}

TEST_F(DeskTest, TwoUnitsOnOneLineEachGetTheirOwnRecord)
{
    Json::Value root;
    for (int slave : {1, 2}) {
        Json::Value scenario;
        Json::Reader().parse(ScenarioWithValues(slave), scenario);
        // Each generated scenario holds a single unit; its entry is moved into one shared list, so
        // both units answer on the same line.
        root["units"].append(scenario["units"][0]);
    }
    StartSim(kelvra::JsonLine(root));
    desk::RunOptions o = Options(R"({"units":[{"slave":1,"data_id":258},{"slave":2,"data_id":259}]})");
    o.cycles = 2;
    const auto records = Only(Run(o), "registers");
    ASSERT_EQ(4u, records.size());
    for (const Json::Value& r : records) {
        const int slave = r["unit"].asInt();
        // Unit 1 goes with data id 258 and unit 2 with 259, hence 257 + slave.
        EXPECT_EQ(257u + static_cast<unsigned>(slave), r["data_id"].asUInt());
        EXPECT_EQ(sim_->Register(slave, 0), r["registers"]["0"].asUInt());
        EXPECT_EQ(sim_->Register(slave, 53), r["registers"]["53"].asUInt());
    }
    EXPECT_EQ(1, records[0]["unit"].asInt());
    EXPECT_EQ(2, records[1]["unit"].asInt());
}

TEST_F(DeskTest, LongRunKeepsTheHostsStateFlat)
{
    StartSim(R"({"units":[{"slave":1}]})");
    desk::RunOptions o = Options(kOneUnit);
    o.cycles = 5;
    Run(o);
    const std::size_t after_few = retained_;
    o = Options(kOneUnit);
    o.cycles = 200;
    const auto records = Only(Run(o), "registers");
    EXPECT_EQ(200u, records.size());
    // Exact equality, not a limit: 195 more cycles must leave nothing behind.
    EXPECT_EQ(after_few, retained_);
    EXPECT_TRUE(hostsim::host().calls.empty());
}

TEST_F(DeskTest, PollsOverTcpOnLoopback)
{
    sim_ = std::make_unique<kelvra_sim::Simulator>(kelvra_sim::ParseScenario(ScenarioWithValues(3), "tcp"),
                                                   kelvra_sim::Options{});
    // Port 0 lets the system pick a free port; the returned address is what the host has to
    // connect to.
    const std::string where = sim_->ListenTcp(0);
    sim_->Start();
    desk::RunOptions o = Options(R"({"units":[{"slave":3,"data_id":77}]})");
    o.line.rtu.clear();
    o.line.tcp = where;
    const auto records = Only(Run(o), "registers");
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(sim_->Register(3, 26), records[0]["registers"]["26"].asUInt());
    // Over TCP there is no bit rate to derive a minimum time from, so the floor is 0.
    EXPECT_EQ(0.0, records[0]["wire_floor_ms"].asDouble());
}

}  // namespace
}  // namespace orvane_test
