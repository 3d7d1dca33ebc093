// Profiles as a site writes them: orvane-host refuses one it cannot use with
// one line before anything is polled, and shows the values of one it can,
// read from the simulated unit through the plug-in, in --json beside the
// raw tables.
#include <fstream>

#include "child_process.h"
#include "desk_fixture.h"
#include "temp_dir.h"

namespace orvane_test {
namespace {

using std::chrono::seconds;

// Runs the real orvane-host program as a child process on files written for the test, and judges
// it by its exit code, its output and its error text.
class DeskProfileTest : public ::testing::Test {
protected:
    // Returns the full path for use on a command line. The stream is a temporary that closes at
    // the end of its statement, so the text is written out before any child starts; a name used
    // again replaces the earlier file.
    std::string File(const std::string& name, const std::string& text)
    {
        const std::string path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    // Takes the arguments without the program, whose path is put in front; args is a copy, so the
    // caller's list is left alone. Thirty seconds is the limit handed to RunChild.
    static ChildResult Host(std::vector<std::string> args)
    {
        args.insert(args.begin(), ORVANE_HOST_PATH);
        return RunChild(args, seconds(30));
    }

    // GoogleTest builds a new fixture for each test, so files of the same name, such as
    // units.json, do not meet between tests.
    TempDir dir_;
};

TEST_F(DeskProfileTest, ProfileThatCannotBeUsedIsRefusedInOneLineBeforeAnyPoll)
{
    struct Case {
        const char* name;
        std::string values;  // the "values" list
        std::string says;    // after "FILE: "
    };
    // Entries are counted from 1 in the messages. A text may stop short of the whole message,
    // since only its start is compared. In the case of two names and one metric, "t" in celsius
    // and "t_celsius" in celsius both come to orvane_t_celsius, as a unit already in the name is
    // not added twice.
    const Case cases[] = {
        {"a register the record does not hold", R"([{"name": "supply_air", "register": 35}])",
         "entry 1 (supply_air): register 35 is not in the record (0..19, 20..29, 47..53)"},
        {"a register past the record's last", R"([{"name": "a", "register": 1}, {"name": "b", "register": 54}])",
         "entry 2 (b): register 54 is not in the record"},
        {"an input outside 34..98", R"([{"name": "door", "input": 33}])",
         "entry 1 (door): input 33 is not in the record (34..98)"},
        {"a name given twice", R"([{"name": "t", "register": 1}, {"name": "t", "register": 2}])",
         "entry 2 (t): name given twice (entry 1)"},
        {"two names, one metric",
         R"([{"name": "t", "register": 1, "unit": "celsius"}, {"name": "t_celsius", "register": 2, "unit": "celsius"}])",
         "entry 2 (t_celsius): metric orvane_t_celsius is also entry 1's (t)"},
        {"a bad type", R"([{"name": "t", "register": 1, "type": "float32"}])",
         "entry 1 (t): type \"float32\" is neither \"uint16\" nor \"int16\""},
        {"a scale that is not finite", R"([{"name": "t", "register": 1, "scale": Infinity}])",
         "entry 1 (t): scale inf is not finite"},
        {"a scale of NaN", R"([{"name": "t", "register": 1, "scale": NaN}])", "entry 1 (t): scale nan is not finite"},
        {"a scale of 0", R"([{"name": "t", "register": 1, "scale": 0}])", "entry 1 (t): scale 0 would show"},
        {"a name that is not snake_case", R"([{"name": "ReturnAir", "register": 1}])",
         "entry 1 (ReturnAir): name \"ReturnAir\" is not snake_case"},
        {"a name in the host's own metrics", R"([{"name": "unit_register", "register": 1}])",
         "entry 1 (unit_register): names starting unit_, line_, poll_ or http_ are the host's own metrics"},
        {"a name of a counter", R"([{"name": "starts_total", "register": 1}])",
         "entry 1 (starts_total): a name ending _total reads as a counter's"},
        {"both a register and an input", R"([{"name": "t", "register": 1, "input": 60}])",
         "entry 1 (t): needs exactly one of \"register\" and \"input\""},
        {"neither", R"([{"name": "t"}])", "entry 1 (t): needs exactly one of \"register\" and \"input\""},
        {"an input with a scale", R"([{"name": "hot", "input": 60, "scale": 0.1}])",
         "entry 1 (hot): an input is a state; it takes no \"scale\""},
        {"a unit that is no base unit", R"([{"name": "t", "register": 1, "unit": "°C"}])",
         "entry 1 (t): unit \"°C\" is not a base unit (celsius, kelvin, percent"},
        {"a member misspelt", R"([{"name": "t", "register": 1, "scael": 0.1}])",
         "entry 1 (t): unknown member \"scael\""},
        {"help over two lines", R"([{"name": "t", "register": 1, "help": "one\ntwo"}])",
         "entry 1 (t): help is one line of words"},
        {"no name", R"([{"register": 1}])", "entry 1: \"name\" is missing"},
        {"an empty list", "[]", "names no value"},
    };
    for (const Case& c : cases) {
        const std::string path = File("profile.json", R"({"values": )" + c.values + "}");
        // One cycle and no interval make the run end by itself should a profile be accepted after
        // all, and --json would then put records on the output, which the check for an empty r.out
        // would catch.
        const ChildResult r = Host({"--profile", path, "--json", "--cycles", "1", "--interval", "0"});
        EXPECT_EQ(2, r.exit_code) << c.name << ": " << r.err;
        EXPECT_EQ("", r.out) << c.name << ": nothing is polled";
        // Exactly one line break means one line of error. It matters most for entries that
        // themselves hold a break, such as the help "one\ntwo", where the \n is a JSON escape and
        // becomes a real one on parsing.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.name << ": " << r.err;
        // Position 0 is asked for, not just a match: the error has to begin with the program, the
        // file and the entry.
        EXPECT_EQ(0u, r.err.find("orvane-host: " + path + ": " + c.says)) << c.name << ": " << r.err;
    }
}

// Registers the simulated unit serves as a site's unit would: a negative
// temperature in two's complement, a pressure in hundredths, a valve whose
// register counts down, a counter past the signed range.
constexpr const char* kScenario = R"({"units": [
  {"slave": 1, "registers": {"5": 65286, "6": 12345, "7": 200, "50": 40000, "51": 32768},
   "inputs": {"60": 1, "61": 0}},
  {"slave": 2}
]})";

// Opens with a // comment, so the host has to accept comments in a profile. Register 51 is listed
// twice under two names and types, which is allowed because the names and the metrics differ.
constexpr const char* kProfile = R"(// what slave 1's registers mean
{"values": [
  {"name": "coil_temperature", "register": 5, "type": "int16", "scale": 0.1, "unit": "celsius"},
  {"name": "suction_pressure", "register": 6, "scale": 0.01, "unit": "pascals"},
  {"name": "valve_closed", "register": 7, "scale": -0.5, "unit": "percent"},
  {"name": "valve_idle", "register": 9, "scale": -0.5, "unit": "percent"},
  {"name": "run_hours", "register": 50, "unit": "seconds"},
  {"name": "lowest", "register": 51, "type": "int16"},
  {"name": "lowest_unsigned", "register": 51},
  {"name": "high_temperature", "input": 60},
  {"name": "low_temperature", "input": 61}
]})";

TEST_F(DeskProfileTest, ValuesFollowTypeAndScaleOfWhatTheUnitServes)
{
    // Slave 1 names its profile beside the units file; slave 2 names none
    // and there is no --profile, so it shows raw registers only.
    File("site-profile.json", kProfile);
    // The profile is given by its bare name and is found beside units.json, whatever directory the
    // child runs in.
    const std::string units = File("units.json", R"({"units": [
      {"slave": 1, "data_id": 258, "config": {"appSetting": {"b_mode": "0"}}, "profile": "site-profile.json"},
      {"slave": 2, "data_id": 259}]})");
    const std::string scenario = File("scenario.json", kScenario);
    const ChildResult r =
        Host({"--config", units, "--scenario", scenario, "--json", "--cycles", "1", "--interval", "0"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    // Keeps the lines that have a "registers" member, one for each unit after a single cycle.
    const auto records = Only(JsonLines(r.out), "registers");
    ASSERT_EQ(2u, records.size()) << r.out;
    ASSERT_EQ(1, records[0]["unit"].asInt());
    const Json::Value& values = records[0]["values"];
    struct Case {
        const char* name;
        // The type held here picks the comparison below: a bool for an input, a number for a
        // register.
        Json::Value expected;
    };
    const Case cases[] = {
        {"coil_temperature", -25.0},   // 65286 is -250 as int16
        {"suction_pressure", 123.45},  // 12345 × 0.01
        {"valve_closed", -100.0},      // 200 × -0.5
        {"valve_idle", 0.0},           // 0 × -0.5: 0.0, never -0.0
        {"run_hours", 40000},          // uint16, whole
        {"lowest", -32768},            // bit 15 alone, signed
        {"lowest_unsigned", 32768},    // the same bits unsigned
        {"high_temperature", true},    // input 60 on
        {"low_temperature", false},    // input 61 off
    };
    // With equal sizes and every expected name present, the host cannot have shown a value the
    // profile does not name.
    ASSERT_EQ(std::size(cases), values.size()) << values;
    for (const Case& c : cases) {
        ASSERT_TRUE(values.isMember(c.name)) << c.name << " in " << values;
        // States must match as true or false and not as 1 or 0. Numbers are compared as doubles,
        // because a whole value like 40000 may be written without a decimal point and products
        // like 12345 * 0.01 may be off in the last binary digit.
        if (c.expected.isBool())
            EXPECT_EQ(c.expected, values[c.name]) << c.name;
        else
            EXPECT_DOUBLE_EQ(c.expected.asDouble(), values[c.name].asDouble()) << c.name;
    }
    // Looks at the raw text because 0.0 and -0.0 compare equal as doubles, so the loop above could
    // not tell them apart.
    EXPECT_NE(std::string::npos, r.out.find("\"valve_idle\":0.0,")) << r.out;
    EXPECT_EQ(40000, records[0]["registers"]["50"].asInt()) << "the raw tables stay";
    EXPECT_EQ(1, records[0]["inputs"]["60"].asInt());
    EXPECT_FALSE(records[1].isMember("values")) << "slave 2 has no profile: " << records[1];
}

TEST_F(DeskProfileTest, UnitsOwnProfileWinsOverTheCommandLinesAndAMissingOneIsNamed)
{
    File("a.json", R"({"values": [{"name": "a_temperature", "register": 1, "scale": 0.1}]})");
    const std::string b = File("b.json", R"({"values": [{"name": "b_temperature", "register": 1, "scale": 0.1}]})");
    const std::string units = File("units.json", R"({"units": [{"slave": 1, "data_id": 1, "profile": "a.json"},
                                                               {"slave": 2, "data_id": 2}]})");
    // Slave 1 names a.json itself, while slave 2 names nothing and falls back to the b.json given
    // on the command line.
    const ChildResult r = Host({"--config", units, "--profile", b, "--json", "--cycles", "1", "--interval", "0"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    const auto records = Only(JsonLines(r.out), "registers");
    ASSERT_EQ(2u, records.size());
    // Register 1 is served as 235, so a scale of 0.1 shows 23.5. Had the wrong profile been used,
    // the member would be missing and read as 0, which fails the comparison.
    EXPECT_EQ(23.5, records[0]["values"]["a_temperature"].asDouble()) << records[0]["values"];
    EXPECT_EQ(23.5, records[1]["values"]["b_temperature"].asDouble()) << records[1]["values"];

    // gone.json is never written. The units file names it without a directory, yet the message is
    // expected to show the full path beside that file, followed by the system's own words for the
    // error.
    const std::string lost = File("lost.json", R"({"units": [{"slave": 1, "data_id": 1, "profile": "gone.json"}]})");
    const ChildResult missing = Host({"--config", lost, "--cycles", "1"});
    EXPECT_EQ(2, missing.exit_code);
    EXPECT_EQ("orvane-host: " + (dir_ / "gone.json") + ": No such file or directory\n", missing.err);
}

}  // namespace
}  // namespace orvane_test
