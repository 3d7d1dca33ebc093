// The desk tools' command table held against the plug-in: what each code
// and signal of the table writes on the wire through the real driver, which
// codes the driver takes as its own, and the table as the page will read it.
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "desk/command.h"
#include "driver_fixture.h"
#include "record/command_table.h"

namespace orvane_test {
namespace {

using kelvra::CommandTarget;
using kelvra::CommandValue;
using kelvra::CommandWrite;

// The driver's answer in `out` for a code it leaves to the host's base.
constexpr std::int32_t kOutUnknownCode = 2;
constexpr std::int32_t kOutFill = 0x5A5A5A5A;

struct Wire {
    std::string op;
    long long address = 0;
    long long value = 0;
};

// What the table says `write` puts on the wire when its argument is `n`.
Wire Expected(const CommandWrite& write, long long n)
{
    Wire w;
    w.op = write.target == CommandTarget::kCoil ? "modbus_write_bit" : "modbus_write_register";
    w.address = write.address;
    // The driver hands a set point from SetValue over as a signed 16-bit number.
    if (write.value == CommandValue::kFixed)
        w.value = write.fixed;
    else if (write.value == CommandValue::kTenfoldArgument)
        w.value = n * kelvra::kSetPointScale;
    else
        w.value = static_cast<std::int16_t>(n * kelvra::kSetPointScale);
    return w;
}

class CommandTableTest : public DriverTest {
protected:
    // Sends `given` as the desk host does and returns every write the driver
    // made; `out` receives the driver's answer.
    std::vector<Wire> Send(const std::string& given, std::int32_t& out)
    {
        FreshDriver();
        const desk::Command command = desk::ParseCommand(given);
        out = kOutFill;
        int written = 0;
        dev().DeviceIoControl(command.code, command.in.empty() ? nullptr : command.in.data(),
                              static_cast<int>(command.in.size()), &out, sizeof out, written);
        std::vector<Wire> wires;
        for (const auto& call : hostsim::host().calls)
            if (call.op == "modbus_write_register" || call.op == "modbus_write_bit")
                wires.push_back({call.op, call.ints.at(0), call.ints.at(1)});
        return wires;
    }

    void ExpectOneWrite(const std::string& given, const Wire& expected)
    {
        SCOPED_TRACE(given);
        std::int32_t out = 0;
        const std::vector<Wire> wires = Send(given, out);
        ASSERT_EQ(1u, wires.size());
        EXPECT_EQ(expected.op, wires[0].op);
        EXPECT_EQ(expected.address, wires[0].address);
        EXPECT_EQ(expected.value, wires[0].value);
    }
};

TEST_F(CommandTableTest, EachCodesExampleWritesWhatTheTableSays)
{
    for (const kelvra::CommandCode& code : kelvra::kCommandCodes) {
        const std::string example = code.example;
        const std::string given = std::to_string(code.code) + (example.empty() ? "" : ":" + example);
        const CommandWrite* write = nullptr;
        long long n = 0;
        if (code.arg == kelvra::CommandArg::kJson) {
            const Json::Value root = ParseJson(example);
            write = kelvra::FindCommandWrite(code.code, root["signal_id"].asCString());
            if (root.isMember("SetValue")) n = std::stoll(root["SetValue"].asString());
        } else {
            write = kelvra::FindCommandWrite(code.code);
            if (!example.empty()) n = std::stoll(example);
        }
        ASSERT_NE(nullptr, write) << given << ": the example selects no row of the table";
        ExpectOneWrite(given, Expected(*write, n));
    }
}

// Every row, the signals no example names among them, with an argument of
// its own kind.
TEST_F(CommandTableTest, EachWriteOfTheTableIsTheDriversWrite)
{
    constexpr long long kDegrees = 23;
    for (const CommandWrite& write : kelvra::kCommandWrites) {
        std::string given = std::to_string(write.code);
        if (write.signal_id != nullptr)
            given += std::string(R"(:{"signal_id":")") + write.signal_id + R"(","SetValue":")" +
                     std::to_string(kDegrees) + R"("})";
        else if (write.value == CommandValue::kTenfoldArgument)
            given += ":" + std::to_string(kDegrees);
        ExpectOneWrite(given, Expected(write, kDegrees));
    }
}

// The scaled forms at the edges the table gives: the last value written and
// the first refused.
TEST_F(CommandTableTest, TheTablesRangesAreTheDriversRanges)
{
    const long long top = kelvra::kTenfoldArgumentMax / kelvra::kSetPointScale;
    const long long set_top = kelvra::kTenfoldSetValueMax / kelvra::kSetPointScale;
    const long long set_bottom = kelvra::kTenfoldSetValueMin / kelvra::kSetPointScale;
    const auto set_point = [](long long n) {
        return R"(310:{"signal_id":"6016A2101001","SetValue":")" + std::to_string(n) + R"("})";
    };
    const std::vector<std::pair<std::string, bool>> cases = {
        {"106:" + std::to_string(top), true},
        {"106:" + std::to_string(top + 1), false},
        {"110:0", true},
        {"110:" + std::to_string(top + 1), false},
        {set_point(set_top), true},
        {set_point(set_top + 1), false},
        {set_point(set_bottom), true},
        {set_point(set_bottom - 1), false},
    };
    for (const auto& [given, writes] : cases) {
        std::int32_t out = 0;
        const std::size_t wires = Send(given, out).size();
        EXPECT_EQ(writes ? 1u : 0u, wires) << given;
        if (!writes) {
            const desk::Command command = desk::ParseCommand(given);
            EXPECT_NE(std::string::npos, desk::WhyNothingWritten(command, 0).find("does not fit the 16-bit register"))
                << given;
        }
    }
}

// The driver answers 2 in `out` for a code it passes on; any other answer,
// or any call but the base's, is a code it takes as its own.
TEST_F(CommandTableTest, EveryCodeTheDriverTakesIsInTheTable)
{
    std::vector<int> codes = {INT_MIN, INT_MIN + 1, -65536, INT_MAX - 1, INT_MAX};
    for (int code = -1024; code <= 0xFFFF; ++code) codes.push_back(code);
    for (long long code = 0x10000; code <= INT_MAX; code += 0x10001) codes.push_back(static_cast<int>(code));

    std::set<int> taken;
    for (int code : codes) {
        hostsim::host().calls.clear();
        std::int32_t out = kOutFill;
        int written = 0;
        dev().DeviceIoControl(code, nullptr, 0, &out, sizeof out, written);
        const bool base_only = hostsim::host().Ops() == std::vector<std::string>{"DeviceIoControl"};
        if (out != kOutUnknownCode || !base_only) taken.insert(code);
    }
    std::set<int> table;
    for (const kelvra::CommandCode& c : kelvra::kCommandCodes) table.insert(c.code);
    EXPECT_EQ(table, taken);
}

TEST(CommandTableJson, OneObjectPerCodeWithItsWordsAndWrites)
{
    // The page's words as its form shows them today.
    const char* expected[] = {
        R"j({"code":100,"label":"stop (register 8 := 0)","example":"","argument":"none",
            "writes":[{"target":"register","address":8,"value":0}]})j",
        R"j({"code":102,"label":"start (coil 41 := 1)","example":"","argument":"none",
            "writes":[{"target":"coil","address":41,"value":1}]})j",
        R"j({"code":106,"label":"set point 26 := n × 10","example":"25","argument":"number",
            "writes":[{"target":"register","address":26,"scale":10,"from":"argument"}]})j",
        R"j({"code":110,"label":"set point 29 := n × 10","example":"27","argument":"number",
            "writes":[{"target":"register","address":29,"scale":10,"from":"argument"}]})j",
        R"j({"code":310,"label":"set point by signal id",
            "example":"{\"signal_id\":\"6016A2101001\",\"SetValue\":\"21\"}","argument":"json",
            "writes":[{"signal_id":"6016A2101001","target":"register","address":26,"scale":10,"from":"SetValue"},
                      {"signal_id":"150800310010","target":"register","address":26,"scale":10,"from":"SetValue"},
                      {"signal_id":"150800340010","target":"register","address":29,"scale":10,"from":"SetValue"}]})j",
        R"j({"code":320,"label":"on/off by signal id","example":"{\"signal_id\":\"140800300010\"}",
            "argument":"json",
            "writes":[{"signal_id":"140800280010","target":"coil","address":41,"value":0},
                      {"signal_id":"140800300010","target":"coil","address":41,"value":1}]})j",
    };
    const Json::Value table = kelvra::CommandTableJson();
    ASSERT_TRUE(table.isArray());
    ASSERT_EQ(std::size(expected), table.size());
    for (Json::ArrayIndex i = 0; i < table.size(); ++i) {
        const Json::Value want = ParseJson(expected[i]);
        EXPECT_EQ(want, table[i]) << "row " << i << ":\n" << table[i] << "\nwanted:\n" << want;
    }
}

std::string U16(std::uint16_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); }

// The refusal's one line, or "" when the command is taken.
std::string ErrorOf(const std::string& given)
{
    try {
        desk::ParseCommand(given);
        return "";
    } catch (const desk::CommandError& e) {
        return e.what();
    }
}

TEST(CommandParse, EachArgumentRule)
{
    struct Case {
        const char* given;
        int code;
        std::string in;     // the bytes for DeviceIoControl, in the machine's order
        const char* error;  // the start of the refusal, or nullptr
    };
    const std::vector<Case> cases = {
        {"100", 100, "", nullptr},
        {"100:1", 0, "", "command 100 takes no argument"},
        {"102:", 0, "", "command 102 takes no argument"},
        {"106:25", 106, U16(25), nullptr},
        {"110:65535", 110, U16(65535), nullptr},
        {"110:65536", 0, "", "command 110 needs a number from 0 to 65535, as in 110:25"},
        {"106:-1", 0, "", "command 106 needs a number from 0 to 65535"},
        {"106:", 0, "", "command 106 needs a number from 0 to 65535"},
        {"106", 0, "", "command 106 needs a number from 0 to 65535"},
        {"106:025", 106, U16(25), nullptr},
        {"310", 0, "", "command 310 needs a JSON argument, as in 310:{\"signal_id\":\"...\"}"},
        {"320:", 0, "", "command 320 needs a JSON argument"},
        {"320:{\"signal_id\":", 0, "", "command 320: line 1, column"},
        {"320:{\"signal_id\":\"x\"}", 320, "{\"signal_id\":\"x\"}", nullptr},
        {"555:any text", 555, "any text", nullptr},
        {"-5", -5, "", nullptr},
        {"abc", 0, "", "command \"abc\": the code must be a number, as in 106:25"},
        {"2147483648", 0, "", "command \"2147483648\": code out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string error = ErrorOf(c.given);
        if (c.error != nullptr) {
            EXPECT_EQ(0u, error.rfind(c.error, 0)) << error;
            continue;
        }
        ASSERT_EQ("", error);
        const desk::Command command = desk::ParseCommand(c.given);
        EXPECT_EQ(c.code, command.code);
        EXPECT_EQ(c.in, std::string(command.in.begin(), command.in.end()));
    }
}

// The reasons that no command of the command line reaches: the driver's
// parser giving up, a text the desk would not have sent, a write that
// should have happened.
TEST(CommandWhy, ReasonsOnlyTheDriverCanCause)
{
    struct Case {
        int code;
        const char* text;
        int result;
        const char* why;
    };
    const Case cases[] = {
        {310, "{\"signal_id\":\"6016A2101001\"}", -1, "the driver could not read the JSON text (result -1)"},
        {320, "{", 0, "the driver took a text that is not JSON"},
        {320, "{\"signal_id\":\"140800300010\"}", 0, "the driver issued no write"},
        {100, "", 0, "the driver issued no write"},
        {106, "25", 0, "the driver issued no write"},
    };
    for (const Case& c : cases) {
        desk::Command command;
        command.code = c.code;
        command.text = c.text;
        EXPECT_EQ(c.why, desk::WhyNothingWritten(command, c.result)) << c.code << ":" << c.text;
    }
}

}  // namespace
}  // namespace orvane_test
