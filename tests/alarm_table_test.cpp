// The unit's 29 alarm points, reported to the host at every completed cycle.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

// Runs the driver through whole cycles against a recording host and checks the CheckThresholdBool
// calls that come out. The rows below repeat the driver's own alarm table by hand, so a change to
// a key, name, input or position on one side alone fails here. A test completes a cycle in one of
// two ways: RunCycle delivers the inputs as poll answers, while AlarmsFromRecord hands over a
// finished record through LoadFromCache. A new driver reports no alarm points, so a test that
// expects calls must configure a reporting mode first. Recorded calls pile up in the shared host
// until they are cleared, and the helpers clear them at the points the counts rely on.
struct AlarmRow {
    const char* key;
    const char* name;
    int input;  // discrete-input address
};

// In the order of the calls. The names are what the host's users read, so
// they must arrive byte for byte as these UTF-8 texts.
const std::vector<AlarmRow> kAlarmRows = {
    {"OrvaneKelvra_0", "远程温度故障", 59},
    {"OrvaneKelvra_1", "高温报警", 60},
    {"OrvaneKelvra_2", "低温报警", 61},
    {"OrvaneKelvra_2", "高湿报警", 62},
    {"OrvaneKelvra_2", "低湿报警", 63},
    {"OrvaneKelvra_2", "高压报警", 64},
    {"OrvaneKelvra_2", "高压锁定", 65},
    {"OrvaneKelvra_2", "低压报警", 68},
    {"OrvaneKelvra_2", "低压锁定", 69},
    {"OrvaneKelvra_2", "防雷告警", 70},
    {"OrvaneKelvra_2", "远程告警", 71},
    {"OrvaneKelvra_2", "排气报警", 72},
    {"OrvaneKelvra_2", "排气锁定", 73},
    {"OrvaneKelvra_2", "加湿过流", 74},
    {"OrvaneKelvra_2", "内风机故障", 76},
    {"OrvaneKelvra_2", "地板溢水", 77},
    {"OrvaneKelvra_0", "气流丢失", 78},
    {"OrvaneKelvra_1", "过滤网堵", 79},
    {"OrvaneKelvra_2", "加湿器故障", 80},
    {"OrvaneKelvra_2", "加热器故障", 81},
    {"OrvaneKelvra_2", "回风温度故障", 83},
    {"OrvaneKelvra_2", "回风湿度故障", 84},
    {"OrvaneKelvra_2", "冷凝压力故障", 87},
    {"OrvaneKelvra_2", "烟感告警", 89},
    {"OrvaneKelvra_2", "缺相告警", 90},
    {"OrvaneKelvra_2", "相序错误", 91},
    {"OrvaneKelvra_2", "远程关机报警", 96},
    {"OrvaneKelvra_2", "电源丢失报警", 97},
    {"OrvaneKelvra_2", "组网失败报警", 98},
};

// The discrete inputs that the cycle reads but no alarm point reports.
std::vector<int> UncoveredInputs()
{
    // The complement of kAlarmRows within inputs 34..98: 25 addresses from the loop plus 11 gaps
    // make 36, and with the 29 alarm inputs that is all 65. An input that gains an alarm row must
    // leave this list.
    std::vector<int> v;
    for (int a = 34; a <= 58; ++a) v.push_back(a);
    for (int a : {66, 67, 75, 82, 85, 86, 88, 92, 93, 94, 95}) v.push_back(a);
    return v;
}

// Written out here instead of calling the driver's RecordOffsetOfInput, so that the two check each
// other: input 59 lies at byte 103, input 98 at byte 142, just before the stamp at 143.
std::size_t OffsetOfInput(int input) { return static_cast<std::size_t>(input) + 44; }

// Adds to the driver fixture the ways to set the mode, to complete a cycle from a cached record,
// and to compare the reported states as one vector in call order.
class AlarmTable : public DriverTest {
protected:
    void SetMode(const std::string& config_json)
    {
        // Whatever InitSetting prints is captured and thrown away, which keeps it out of the test
        // log. The capture must be ended below before another one can begin.
        testing::internal::CaptureStdout();
        dev().InitSetting(ParseJson(config_json));
        testing::internal::GetCapturedStdout();
        // Host calls made while configuring must not count among those of the cycle under test.
        hostsim::host().calls.clear();
    }

    // Mode 0 lies outside 1 to 3, the modes in which RunCheckThreshold returns before its first
    // row.
    void ReportingMode() { SetMode(R"({"appSetting":{"b_mode":"0"}})"); }

    // A cached record with the given input bytes completes a cycle.
    std::vector<hostsim::Call> AlarmsFromRecord(const std::vector<unsigned char>& record)
    {
        // Without this, calls from an earlier cycle would be returned along with the new ones.
        hostsim::host().calls.clear();
        EXPECT_EQ(1, dev().LoadFromCache(record.data(), static_cast<int>(record.size())));
        return Calls("CheckThresholdBool");
    }

    std::vector<hostsim::Call> AlarmsFromInputs(const std::vector<int>& set, std::uint8_t on = 1)
    {
        std::vector<unsigned char> record(kRecordSize, 0);
        // at() throws for an address beyond the record, so a mistyped input fails the test instead
        // of writing past the buffer.
        for (int a : set) record.at(OffsetOfInput(a)) = on;
        return AlarmsFromRecord(record);
    }

    static std::vector<bool> States(const std::vector<hostsim::Call>& calls)
    {
        std::vector<bool> v;
        for (const auto& c : calls) v.push_back(c.flag);
        return v;
    }

    // The states when exactly the rows at `on_rows` (0-based) are set.
    static std::vector<bool> Expected(const std::vector<std::size_t>& on_rows)
    {
        // Starts with every row off and turns on the named ones, so a comparison with States also
        // fails on a row that is on by mistake or on a missing call.
        std::vector<bool> v(kAlarmRows.size(), false);
        for (std::size_t r : on_rows) v.at(r) = true;
        return v;
    }
};

TEST(AlarmRows, NamesAreUtf8)
{
    const std::string name = kAlarmRows[0].name;
    const std::vector<unsigned char> bytes(name.begin(), name.end());
    // Six characters of three bytes each, 18 in all. If the compiler took the source for another
    // encoding, the name comparisons in the other tests would prove nothing about the bytes the
    // host receives.
    EXPECT_EQ((std::vector<unsigned char>{0xe8, 0xbf, 0x9c, 0xe7, 0xa8, 0x8b, 0xe6, 0xb8, 0xa9, 0xe5, 0xba, 0xa6,
                                          0xe6, 0x95, 0x85, 0xe9, 0x9a, 0x9c}),
              bytes)
        << "the test source is not read as UTF-8";
}

TEST_F(AlarmTable, EveryCycleReportsTheTwentyNineRowsInOrder)
{
    ReportingMode();
    // A value far from 1, so the expected numbers appear only if completing the cycle resets the
    // counter; otherwise the first call would carry 700.
    dev().alarm_seq = 700;
    RunCycle(100, Inputs({}));

    const auto calls = Calls("CheckThresholdBool");
    ASSERT_EQ(kAlarmRows.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const AlarmRow& row = kAlarmRows[i];
        const long long seq = static_cast<long long>(i) + 1;
        // The first row gives {2, 1, 2} and the last {2, 29, 30}. The third number is the counter
        // as read during the call, which fixes that the driver advances it before calling the
        // host.
        EXPECT_EQ((std::vector<long long>{2, seq, seq + 1}), calls[i].ints)
            << "kind, number, and alarm_seq already advanced while the host runs";
        // The name is expected twice because the driver passes the same text for two parameters of
        // the call.
        EXPECT_EQ((std::vector<std::string>{row.key, "12017", row.name, row.name}), calls[i].texts);
        EXPECT_FALSE(calls[i].flag);
        EXPECT_EQ(driver_.get(), calls[i].device);
    }
    // Starting from 1, the 29 calls leave the counter at 30.
    EXPECT_EQ(30, dev().alarm_seq);

    // Reported after the record has gone out and the host has reset, before
    // the batch check and the history.
    const auto ops = hostsim::host().Ops();
    const auto first = std::find(ops.begin(), ops.end(), "CheckThresholdBool") - ops.begin();
    // Searching backwards finds the last call, and the subtraction turns the reverse position into
    // a forward index: with 40 operations and the last call at index 35, rend minus the iterator
    // is 36, less one is 35.
    const auto last = ops.rend() - std::find(ops.rbegin(), ops.rend(), "CheckThresholdBool") - 1;
    const auto reset = std::find(ops.begin(), ops.end(), "Reset") - ops.begin();
    const auto batch = std::find(ops.begin(), ops.end(), "DoBatchCheckThreshold") - ops.begin();
    const auto saved = std::find(ops.begin(), ops.end(), "SaveDeviceHistory") - ops.begin();
    EXPECT_LT(reset, first);
    EXPECT_LT(last, batch);
    EXPECT_LT(last, saved);
    // With exactly 29 calls asserted above, a distance of 28 between first and last leaves no room
    // for another operation among them.
    EXPECT_EQ(28, last - first) << "the 29 calls come one after the other";
}

TEST_F(AlarmTable, NumbersStartAtOneInEveryCycle)
{
    ReportingMode();
    RunCycle(100, Inputs({}));
    // The counter is the host's; whatever it holds, the next cycle numbers
    // from one again, so a wrap past 65535 cannot happen inside a cycle.
    dev().alarm_seq = 65535;
    RunCycle(200, Inputs({}));
    dev().alarm_seq = 0;
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // throughout the call.
    ASSERT_EQ(1, dev().LoadFromCache(std::vector<unsigned char>(kRecordSize, 0).data(), 150));

    const auto calls = Calls("CheckThresholdBool");
    // Nothing clears the calls between the three cycles, so all 87 are still there.
    ASSERT_EQ(3 * kAlarmRows.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The remainder restarts the numbering at each cycle: call 28 expects 29, call 29 expects
        // 1 and call 86 expects 29 again.
        const long long seq = static_cast<long long>(i % kAlarmRows.size()) + 1;
        EXPECT_EQ(seq, calls[i].ints.at(1)) << "call " << i;
        EXPECT_EQ(seq + 1, calls[i].ints.at(2)) << "call " << i;
        EXPECT_EQ(kAlarmRows[i % kAlarmRows.size()].name, calls[i].texts.at(2)) << "call " << i;
    }
    EXPECT_EQ(30, dev().alarm_seq);
}

TEST_F(AlarmTable, OnlyModesOtherThanOneToThreeReport)
{
    struct Case {
        const char* name;
        const char* config;  // nullptr: no InitSetting at all
        bool reports;
    };
    const std::vector<Case> cases = {
        {"new driver", nullptr, false},
        {"mode 1", R"({"appSetting":{"b_mode":"1"}})", false},
        {"mode 2", R"({"appSetting":{"b_mode":"2"}})", false},
        {"mode 3", R"({"appSetting":{"b_mode":"3"}})", false},
        {"mode 2 as a number", R"({"appSetting":{"b_mode":2}})", false},
        {"mode 3 with trailing text", R"({"appSetting":{"b_mode":"3 rooms"}})", false},
        {"no appSetting", R"({"thresholdSetting":{}})", false},
        {"appSetting without a mode", R"({"appSetting":{}})", false},
        {"null mode", R"({"appSetting":{"b_mode":null}})", false},
        {"mode 0", R"({"appSetting":{"b_mode":"0"}})", true},
        {"mode 0 as a number", R"({"appSetting":{"b_mode":0}})", true},
        {"mode 4", R"({"appSetting":{"b_mode":"4"}})", true},
        {"mode -1", R"({"appSetting":{"b_mode":"-1"}})", true},
        {"mode without digits", R"({"appSetting":{"b_mode":"auto"}})", true},
        {"mode too large for an int", R"({"appSetting":{"b_mode":"99999999999"}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case keeps the previous mode from carrying over, which matters for
        // the cases whose settings name no mode.
        FreshDriver();
        if (c.config != nullptr) SetMode(c.config);
        dev().alarm_seq = 900;
        // The first, the seventeenth and the last row are on, so modes 1 to 3 have to stay silent
        // even while alarms are active.
        RunCycle(100, Inputs({59, 78, 98}));
        EXPECT_EQ(c.reports ? kAlarmRows.size() : 0u, Calls("CheckThresholdBool").size());
        // The cycle's completion sets the counter to 1 before the table runs.
        EXPECT_EQ(c.reports ? 30 : 1, dev().alarm_seq);
        // The mode holds back only the alarm calls; the record still goes out once in every case.
        EXPECT_EQ(1u, Calls("SendSP").size());
    }
}

TEST_F(AlarmTable, OnlyTheFirstInputSet)
{
    ReportingMode();
    RunCycle(100, Inputs({59}));
    const auto calls = Calls("CheckThresholdBool");
    ASSERT_EQ(kAlarmRows.size(), calls.size());
    EXPECT_EQ("OrvaneKelvra_0", calls[0].texts.at(0));
    EXPECT_EQ("远程温度故障", calls[0].texts.at(2));
    EXPECT_EQ(Expected({0}), States(calls));
}

TEST_F(AlarmTable, EachRowReportsItsOwnInput)
{
    for (std::size_t r = 0; r < kAlarmRows.size(); ++r) {
        SCOPED_TRACE(std::string("input ") + std::to_string(kAlarmRows[r].input) + " " + kAlarmRows[r].name);
        FreshDriver();
        ReportingMode();
        const auto calls = AlarmsFromInputs({kAlarmRows[r].input});
        ASSERT_EQ(kAlarmRows.size(), calls.size());
        // Exactly one row may be on, so two rows with swapped inputs, or one input feeding two
        // rows, would show up here.
        EXPECT_EQ(Expected({r}), States(calls));
        EXPECT_EQ(kAlarmRows[r].name, calls[r].texts.at(2));
    }
}

TEST_F(AlarmTable, AnyNonZeroByteCountsAsSet)
{
    std::vector<int> covered;
    std::vector<std::size_t> all_rows;
    for (std::size_t r = 0; r < kAlarmRows.size(); ++r) {
        covered.push_back(kAlarmRows[r].input);
        all_rows.push_back(r);
    }
    // A test of the lowest bit would miss 2 and 0x80, and a comparison with 1 would miss all but
    // the first value.
    for (std::uint8_t on : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0x80}, std::uint8_t{255}}) {
        SCOPED_TRACE("byte " + std::to_string(on));
        FreshDriver();
        ReportingMode();
        EXPECT_EQ(Expected(all_rows), States(AlarmsFromInputs(covered, on))) << "from a cached record";

        // The same bytes as the host's bit table holds them after a read.
        hostsim::host().calls.clear();
        // On this path process_payload copies the bytes from the bit table unchanged, so the
        // values other than 1 reach the alarm check as they are.
        RunCycle(100, Inputs(covered, on));
        EXPECT_EQ(Expected(all_rows), States(Calls("CheckThresholdBool"))) << "from the input answer";
    }
}

TEST_F(AlarmTable, BytesOutsideTheTwentyNineInputsChangeNoCall)
{
    ReportingMode();
    const auto clear = AlarmsFromRecord(std::vector<unsigned char>(kRecordSize, 0));

    // Every byte of the record except the 29 alarm inputs: the data id, all
    // registers, the uncovered inputs and the stamp.
    std::vector<unsigned char> record(kRecordSize, 0xFF);
    // Only the 29 alarm bytes are cleared; the other 121 of the record's 150 stay at 0xFF.
    for (const AlarmRow& row : kAlarmRows) record[OffsetOfInput(row.input)] = 0;
    const auto noisy = AlarmsFromRecord(record);

    ASSERT_EQ(kAlarmRows.size(), noisy.size());
    for (std::size_t i = 0; i < noisy.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_FALSE(noisy[i].flag);
        // The numbers can be equal across the two records because each completed cycle counts from
        // 1 again.
        EXPECT_EQ(clear[i].ints, noisy[i].ints);
        EXPECT_EQ(clear[i].texts, noisy[i].texts);
    }

    // The uncovered inputs as a poll cycle delivers them.
    hostsim::host().calls.clear();
    RunCycle(100, Inputs(UncoveredInputs(), 1));
    EXPECT_EQ(Expected({}), States(Calls("CheckThresholdBool")));
}

TEST_F(AlarmTable, RowsUnderOneKeyKeepTheirOwnStates)
{
    struct Case {
        const char* name;
        std::vector<int> set;
        // Positions in kAlarmRows counted from 0, so input 78, the seventeenth row, is 16.
        std::vector<std::size_t> on_rows;
    };
    // Rows 1 and 17 share "OrvaneKelvra_0", rows 2 and 18 "OrvaneKelvra_1".
    const std::vector<Case> cases = {
        {"loss of airflow only", {78}, {16}},
        {"remote temperature fault only", {59}, {0}},
        {"both under OrvaneKelvra_0", {59, 78}, {0, 16}},
        {"filter clogged only", {79}, {17}},
        {"high temperature only", {60}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDriver();
        ReportingMode();
        const auto calls = AlarmsFromInputs(c.set);
        ASSERT_EQ(kAlarmRows.size(), calls.size());
        // If states were merged by key, input 78 alone would also turn on row 0, which shares its
        // key.
        EXPECT_EQ(Expected(c.on_rows), States(calls));
        EXPECT_EQ("OrvaneKelvra_0", calls[0].texts.at(0));
        // The key is the same as in call 0, so only the name tells the host which of the two
        // points it is.
        EXPECT_EQ("OrvaneKelvra_0", calls[16].texts.at(0));
        EXPECT_EQ("气流丢失", calls[16].texts.at(2));
    }
}

}  // namespace
}  // namespace orvane_test
