// The unit's description (kelvra/unit.h) against what the real plug-in does
// on the wire and what the desk's views name: each alarm row's input, key and
// name as the driver reports them and as --json and /metrics show them, each
// register block as the driver reads it and as the views decode it. A row
// swapped in the description, or a gloss swapped beside it, fails here.
#include <string>
#include <vector>

#include "desk/cycle_listener.h"
#include "desk/json_lines.h"
#include "desk/metrics.h"
#include "driver_fixture.h"
#include "kelvra/unit.h"

namespace orvane_test {
namespace {

namespace unit = kelvra::unit;

// What each alarm point's name says, as the unit's documentation words it:
// the views' glosses must be these, row for row.
const std::vector<std::pair<int, const char*>> kGlossOfInput = {
    {59, "remote temperature fault"},
    {60, "high temperature alarm"},
    {61, "low temperature alarm"},
    {62, "high humidity alarm"},
    {63, "low humidity alarm"},
    {64, "high pressure alarm"},
    {65, "high pressure lockout"},
    {68, "low pressure alarm"},
    {69, "low pressure lockout"},
    {70, "lightning protection alarm"},
    {71, "remote alarm"},
    {72, "discharge alarm"},
    {73, "discharge lockout"},
    {74, "humidifier over-current"},
    {76, "indoor fan fault"},
    {77, "water on the floor"},
    {78, "loss of airflow"},
    {79, "filter clogged"},
    {80, "humidifier fault"},
    {81, "heater fault"},
    {83, "return-air temperature fault"},
    {84, "return-air humidity fault"},
    {87, "condensing pressure fault"},
    {89, "smoke detector alarm"},
    {90, "phase loss alarm"},
    {91, "phase sequence error"},
    {96, "remote shutdown alarm"},
    {97, "power loss alarm"},
    {98, "networking failure alarm"},
};

// The recorder for the test's assertions and the desk's listener for its
// views, both hearing every host call as orvane-host's runner would.
class Both final : public hostsim::Listener {
public:
    explicit Both(desk::CycleListener& desk) : desk_(desk) {}
    void OnHostCall(const hostsim::Event& e) override
    {
        hostsim::Recorder().OnHostCall(e);
        desk_.OnHostCall(e);
    }

private:
    desk::CycleListener& desk_;
};

class UnitDescription : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        hostsim::host().listener = &both_;
        unit_ = &listener_.Add(driver_.get(), 1, 258);
        testing::internal::CaptureStdout();
        dev().InitSetting(ParseJson(R"({"appSetting":{"b_mode":"0"}})"));
        testing::internal::GetCapturedStdout();
        hostsim::host().calls.clear();
    }
    void TearDown() override
    {
        hostsim::host().listener = &hostsim::Recorder();
        DriverTest::TearDown();
    }

    static Json::Value Parsed(const std::string& line) { return ParseJson(line); }

    desk::CycleListener listener_;
    Both both_{listener_};
    desk::UnitCycle* unit_ = nullptr;
};

TEST_F(UnitDescription, EachAlarmRowIsWhatTheDriverReportsAndWhatTheViewsName)
{
    ASSERT_EQ(unit::kAlarmPointCount, kGlossOfInput.size());
    desk::Metrics metrics({{1, 258}}, "/dev/ttyUSB0", 1000);
    desk::JsonLines json;
    for (std::size_t row = 0; row < unit::kAlarmPointCount; ++row) {
        const unit::AlarmPoint& point = unit::kAlarmPoints[row];
        const std::string key = unit::kAlarmKeys[point.key];
        SCOPED_TRACE("row " + std::to_string(row + 1) + ", input " + std::to_string(point.input));
        ASSERT_EQ(kGlossOfInput[row].first, point.input);

        // Only this row's input on, through the driver's own cycle.
        hostsim::host().calls.clear();
        std::vector<unsigned char> record(unit::kRecordSize, 0);
        record[unit::OffsetOfInput(point.input)] = 1;
        testing::internal::CaptureStdout();
        const int loaded = dev().LoadFromCache(record.data(), static_cast<int>(record.size()));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(1, loaded);
        const auto calls = Calls("CheckThresholdBool");
        ASSERT_EQ(unit::kAlarmPointCount, calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(i == row, calls[i].flag) << "call " << i + 1;
        EXPECT_EQ((std::vector<std::string>{key, unit::kAlarmCode, point.name, point.name}), calls[row].texts);

        // The views of the same cycle.
        const desk::CycleFacts facts{1, "poll", 190, 187};
        const Json::Value line = Parsed(json.Record(*unit_, facts));
        const Json::Value& alarm = line["alarms"][static_cast<Json::ArrayIndex>(row)];
        EXPECT_EQ(point.input, alarm["input"].asInt());
        EXPECT_EQ(key, alarm["key"].asString());
        EXPECT_EQ(point.name, alarm["name"].asString());
        EXPECT_EQ(kGlossOfInput[row].second, alarm["gloss"].asString());
        EXPECT_TRUE(alarm["state"].asBool());
        EXPECT_TRUE(alarm["reported"].asBool());

        metrics.Record(*unit_, facts, unit_->record);
        const std::string series = "orvane_unit_alarm{data_id=\"258\",input=\"" + std::to_string(point.input) +
                                   "\",key=\"" + key + "\",name=\"" + kGlossOfInput[row].second +
                                   "\",reported=\"true\",slave=\"1\"} ";
        const std::string text = metrics.Text();
        EXPECT_NE(std::string::npos, text.find(series + "1\n")) << series;
    }
}

TEST_F(UnitDescription, EachRegisterBlockIsWhatTheDriverReadsAndWhereTheViewsFindIt)
{
    // Every register the record holds carries 1000 + its address, answered
    // to the reads the driver asks for, in the order it asks.
    dev().RefreshStatus();
    std::size_t block = 0;
    for (int step = 0; step < 4; ++step) {
        const hostsim::Call request = hostsim::host().calls.back();
        if (block < unit::kRegisterBlockCount) {
            const unit::RegisterBlock& b = unit::kRegisterBlocks[block++];
            ASSERT_EQ("modbus_read_registers", request.op) << "step " << step + 1;
            ASSERT_EQ((std::vector<long long>{b.first, b.count}), request.ints) << "step " << step + 1;
            AnswerRegisters(Sequence(static_cast<std::uint16_t>(1000 + b.first), b.count));
        } else {
            ASSERT_EQ("modbus_read_input_bits", request.op);
            ASSERT_EQ((std::vector<long long>{unit::kFirstInput, unit::kInputCount}), request.ints);
            AnswerBits(Inputs({unit::kFirstInput, 98}));
        }
    }
    const std::vector<unsigned char> published = LastPublished();
    ASSERT_EQ(unit::kRecordSize, published.size());

    const Json::Value line = Parsed(desk::JsonLines().Record(*unit_, desk::CycleFacts{1, "poll", 190, 187}));
    int held = 0;
    for (int address = 0; address <= 53; ++address) {
        const std::size_t at = unit::OffsetOfRegister(address);
        const bool in_record = (address <= 29) || (address >= 47);
        EXPECT_EQ(in_record, at != 0) << "register " << address;
        if (!in_record) {
            EXPECT_FALSE(line["registers"].isMember(std::to_string(address))) << address;
            continue;
        }
        ++held;
        const int on_wire = published[at] | published[at + 1] << 8;
        EXPECT_EQ(1000 + address, on_wire) << "register " << address << " at offset " << at;
        EXPECT_EQ(1000 + address, unit_->record.Register(address)) << "decoded register " << address;
        EXPECT_EQ(1000 + address, line["registers"][std::to_string(address)].asInt()) << "--json register " << address;
    }
    EXPECT_EQ(unit::kRecordRegisterCount, held);
    EXPECT_EQ(1, published[unit::OffsetOfInput(unit::kFirstInput)]);
    EXPECT_EQ(1, published[unit::OffsetOfInput(98)]);
    EXPECT_EQ(1, line["inputs"]["34"].asInt());
    EXPECT_EQ(1, line["inputs"]["98"].asInt());
    EXPECT_EQ(0, line["inputs"]["97"].asInt());
}

}  // namespace
}  // namespace orvane_test
