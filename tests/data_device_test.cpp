// The device record as the host receives it, the completion of every poll
// cycle, and records handed back from the host's cache.
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

using Bytes = std::vector<unsigned char>;
using boost::posix_time::ptime;
using boost::posix_time::second_clock;

// The host double lists this id as the first integer of a SendSP call, followed by the record
// length, so the RoundDone test expects the pair 5314 and kRecordSize.
constexpr int kPublishId = 5314;
// The stamp closes the record. The last input byte is at 142, so the stamp fills bytes 143 to 149
// and the record is 150 bytes long.
constexpr std::size_t kStampSize = 7;

// Builds the expected stamp with the same get_ttime conversion and keeps its first seven bytes, so
// ttime must be at least that long. Tests call it with last_update after the cycle, because
// completing a cycle sets that time.
Bytes StampOf(const ptime& t)
{
    const ttime stamp = get_ttime(t);
    Bytes out(kStampSize);
    std::memcpy(out.data(), &stamp, kStampSize);
    return out;
}

// Takes everything from kStampOffset to the end, so a record of the wrong length gives a stamp
// that no longer equals StampOf. The record must reach at least kStampOffset, or the range is
// invalid.
Bytes StampBytes(const Bytes& record) { return Bytes(record.begin() + kStampOffset, record.end()); }

// Every byte non-zero and different from its neighbours, so a byte that moved
// or was overwritten shows; the stamp holds a time no clock gives.
Bytes PatternRecord()
{
    Bytes r(kRecordSize);
    // The values climb by 7 and wrap: byte 0 is 0x10, byte 1 is 0x17, and byte 32 is 0x10 again
    // because 224 % 0xE0 is 0. The highest is 0xE9, so the 0xEE of the stamp does not occur in the
    // body.
    for (std::size_t i = 0; i < kRecordSize; ++i) r[i] = static_cast<unsigned char>(0x10 + (i * 7) % 0xE0);
    for (std::size_t i = kStampOffset; i < kRecordSize; ++i) r[i] = 0xEE;
    return r;
}

// Shifts make the byte order the same on any machine: 0x06070809 is stored as 09 08 07 06. The
// caller must leave four bytes of room from the given position.
void PutLe32(Bytes& record, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) record[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Low byte first, so 250 becomes FA 00. The full cycle test checks those two bytes again as plain
// numbers at 56 and 57.
void PutLe16(Bytes& record, std::size_t at, std::uint16_t v)
{
    record[at] = static_cast<unsigned char>(v & 0xff);
    record[at + 1] = static_cast<unsigned char>(v >> 8);
}

// The upcast has to come before the cast to void: if the SMDVDevice part does not start at the
// address of the SPModbus object, only the upcast adjusts the pointer to the one the host
// receives.
const void* AsHostDevice(SPModbus& d) { return static_cast<const void*>(static_cast<SMDVDevice*>(&d)); }

// Gives the exact bit pattern of a float, copied with memcpy because reading it through an integer
// pointer would be undefined. 1.5f gives 0x3FC00000, and a rounding difference that a tolerant
// comparison would accept shows up here.
std::uint32_t FloatBits(float f)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Shared base of the suites below. Its helpers drive the driver, then read back what the global
// host double recorded, so a test that counts calls must know which earlier steps have already
// added some.
class DataDeviceTest : public DriverTest {
protected:
    // Sets a mode through the configuration, the only way the host has.
    void SetMode(const std::string& mode)
    {
        // The mode is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
        // "0" yields {"appSetting":{"b_mode":"0"}}.
        InitSettingOutput(R"({"appSetting":{"b_mode":")" + mode + R"("}})");
        // The call list starts empty after this, so the counts and orders a test checks belong to
        // the cycle alone.
        hostsim::host().calls.clear();
    }

    // Runs one completion and returns what it printed. GoogleTest allows one stdout capture at a
    // time, so this must not be called between another CaptureStdout and its GetCapturedStdout.
    std::string RoundDoneOutput()
    {
        testing::internal::CaptureStdout();
        dev().RoundDone();
        return testing::internal::GetCapturedStdout();
    }

    static Bytes PublishedDataId()
    {
        const Bytes r = LastPublished();
        // A record too short to hold an id comes back whole, which avoids reading past its end and
        // lets the failed comparison print what was really sent.
        return r.size() < 4 ? r : Bytes(r.begin(), r.begin() + 4);
    }

    // The record bytes before the stamp, as last published.
    static Bytes PublishedBody()
    {
        const Bytes r = LastPublished();
        // A record of the wrong size is returned uncut, so the comparison fails with the real
        // bytes in view and no range runs past the end.
        if (r.size() != kRecordSize) return r;
        return Bytes(r.begin(), r.begin() + kStampOffset);
    }
};

// ---- record layout ---------------------------------------------------------

using RecordLayout = DataDeviceTest;

// No answer has arrived here, so the body shows the initial state of the record, while the stamp
// already comes from the last_update that this completion set.
TEST_F(RecordLayout, NewDriverPublishesAZeroRecordStampedWithItsLastUpdate)
{
    EXPECT_EQ("rvSize is 0\n", RoundDoneOutput());
    const Bytes r = LastPublished();
    ASSERT_EQ(kRecordSize, r.size());
    EXPECT_EQ(Bytes(kStampOffset, 0), Bytes(r.begin(), r.begin() + kStampOffset));
    EXPECT_EQ(StampOf(dev().last_update), StampBytes(r));
}

TEST_F(RecordLayout, LastAnswerOfACycleOnANewDriverLeavesTheRestZero)
{
    // State 4 stands for the last request of a cycle, the one answered with input bits. Starting
    // there lets a single answer complete the cycle, with the register blocks still untouched.
    dev().request_state = 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, AnswerBits(Inputs({})));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(1u, Calls("SendSP").size());
    EXPECT_EQ(Bytes(kStampOffset, 0), PublishedBody());
    EXPECT_EQ(StampOf(dev().last_update), StampBytes(LastPublished()));
}

// Feeds the four answers of a poll cycle in request order and compares the whole record. The
// blocks lie end to end: 4 id bytes, 40 for registers 0 to 19, 20 for 20 to 29, 14 for 47 to 53,
// 65 inputs and 7 stamp bytes make 150.
TEST_F(RecordLayout, FullCycleWritesEveryBlockAtItsOffsetInHostOrder)
{
    std::vector<std::uint8_t> inputs(65);
    // Inputs 34 to 98 make 65 values, 134 to 198. All differ and none is zero, so an input written
    // to its neighbour's place or left out changes the record.
    for (int a = 34; a <= 98; ++a) inputs[a - 34] = static_cast<std::uint8_t>(a + 100);

    testing::internal::CaptureStdout();
    dev().RefreshStatus();
    // Register r reads as 0x0A00 + r throughout, so the later blocks start at 0x0A14 for register
    // 20 and 0x0A2F for register 47. A block stored at the wrong offset then carries visibly wrong
    // numbers.
    AnswerRegisters(Sequence(0x0A00, 20));
    // Register 26 read as 250 is the set value the commands write.
    std::vector<std::uint16_t> second = Sequence(0x0A14, 10);
    // The second block starts at register 20, so index 6 is register 26.
    second[6] = 250;
    AnswerRegisters(second);
    AnswerRegisters(Sequence(0x0A2F, 7));
    EXPECT_EQ(0, AnswerBits(inputs));
    testing::internal::GetCapturedStdout();

    Bytes expected(kRecordSize, 0);
    for (int r = 0; r <= 19; ++r) PutLe16(expected, kRegs0Offset + 2 * r, static_cast<std::uint16_t>(0x0A00 + r));
    for (int r = 20; r <= 29; ++r)
        PutLe16(expected, kRegs20Offset + 2 * (r - 20), static_cast<std::uint16_t>(r == 26 ? 250 : 0x0A00 + r));
    for (int r = 47; r <= 53; ++r) PutLe16(expected, kRegs47Offset + 2 * (r - 47), static_cast<std::uint16_t>(0x0A00 + r));
    // One byte per input at address + 44: input 34 lands at byte 78 and input 98 at byte 142,
    // right before the stamp.
    for (int a = 34; a <= 98; ++a) expected[a + 44] = static_cast<unsigned char>(a + 100);
    const Bytes stamp = StampOf(dev().last_update);
    std::copy(stamp.begin(), stamp.end(), expected.begin() + kStampOffset);

    // One call after four answers also shows that the three register answers published nothing
    // themselves.
    ASSERT_EQ(1u, Calls("SendSP").size());
    EXPECT_EQ(expected, LastPublished());
    // Plain positions pin the layout down independently of the offset constants, which the
    // expected record above shares: register 26 is at 44 + 2 * 6 = 56.
    EXPECT_EQ(250, LastPublished().at(56));
    EXPECT_EQ(0, LastPublished().at(57));
    EXPECT_EQ(static_cast<unsigned char>(34 + 100), LastPublished().at(78));
    EXPECT_EQ(static_cast<unsigned char>(98 + 100), LastPublished().at(142));
    ASSERT_EQ(1u, Calls("SaveDeviceHistory").size());
    EXPECT_EQ(expected, Calls("SaveDeviceHistory")[0].bytes);
}

struct DataIdCase {
    std::string name;
    std::uint32_t data_id;
    bool from_cache;  // start from a cached record instead of a new one
    Bytes id_bytes;
};

void PrintTo(const DataIdCase& c, std::ostream* os) { *os << c.name; }

class InitSettingDataId : public DataDeviceTest, public ::testing::WithParamInterface<DataIdCase> {};

// InitSetting changes the record without publishing it, so a completion follows to make the bytes
// visible. In the cached cases the load publishes once as well, and the comparison uses the later
// record.
TEST_P(InitSettingDataId, WritesOnlyTheLeadingFourBytes)
{
    const DataIdCase& c = GetParam();
    Bytes before(kRecordSize, 0);
    if (c.from_cache) {
        before = PatternRecord();
        testing::internal::CaptureStdout();
        ASSERT_EQ(1, dev().LoadFromCache(before.data(), static_cast<int>(before.size())));
        testing::internal::GetCapturedStdout();
    }
    // The id is set after the load, and the record takes it over when InitSetting runs.
    dev().data_id_ = c.data_id;
    InitSettingOutput("{}");
    RoundDoneOutput();

    Bytes expected(before.begin(), before.begin() + kStampOffset);
    std::copy(c.id_bytes.begin(), c.id_bytes.end(), expected.begin());
    EXPECT_EQ(expected, PublishedBody());
}

// 258 is 0x0102 and so goes out as 2, 1, 0, 0. The zero id on a patterned record shows that zero
// is written like any other id, since the old bytes there are not zero.
INSTANTIATE_TEST_SUITE_P(
    RecordLayout, InitSettingDataId,
    ::testing::Values(DataIdCase{"new_driver_258", 258, false, {2, 1, 0, 0}},
                      DataIdCase{"cached_record_258", 258, true, {2, 1, 0, 0}},
                      DataIdCase{"cached_record_all_bytes_differ", 0xA1B2C3D4u, true, {0xD4, 0xC3, 0xB2, 0xA1}},
                      DataIdCase{"cached_record_zero_id", 0, true, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<DataIdCase>& info) { return info.param.name; });

TEST_F(RecordLayout, CachedDataIdSurvivesPollCyclesUntilTheNextInitSetting)
{
    dev().data_id_ = 258;
    InitSettingOutput("{}");
    Bytes cached(kRecordSize, 0);
    PutLe32(cached, kDataIdOffset, 0x06070809u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, dev().LoadFromCache(cached.data(), static_cast<int>(cached.size())));
    RunCycle(300, Inputs({59}));
    testing::internal::GetCapturedStdout();
    // One publication comes from the load and one from the polled cycle; the InitSetting before
    // them adds none.
    ASSERT_EQ(2u, Calls("SendSP").size());
    EXPECT_EQ((Bytes{9, 8, 7, 6}), PublishedDataId());

    // data_id_ still holds 258, as the load replaced the id in the record and not the configured
    // one. This call writes it back into the record.
    InitSettingOutput("{}");
    RoundDoneOutput();
    EXPECT_EQ((Bytes{2, 1, 0, 0}), PublishedDataId());
}

// ---- RoundDone -------------------------------------------------------------

using RoundDone = DataDeviceTest;

// Every field a completion resets starts with a value that differs from the expected result, so a
// step that was left out cannot pass by luck. The two analog keys show that report and threshold
// checks alternate per key.
TEST_F(RoundDone, RunsEveryStepInOrderWithTheDefaultMode)
{
    dev().has_data = 0;
    dev().alarm_seq = 777;
    dev().need_report = true;
    dev().last_update = ptime(boost::gregorian::date(2001, 2, 3));
    dev().ao_keys = {"t1", "t2"};
    dev().ao_values = {{"t1", 21.5f}, {"t2", -3.25f}};
    dev().pending_rules = {rule_value{"r", 2, 4.5f}};

    // The two readings bracket the completion. They count whole seconds, so all three times may be
    // equal and the bounds are inclusive.
    const ptime before = second_clock::local_time();
    EXPECT_EQ("rvSize is 1\n", RoundDoneOutput());
    const ptime after = second_clock::local_time();

    EXPECT_EQ((std::vector<std::string>{"SendSP", "Reset", "CheckAOReport", "CheckThreshold", "CheckAOReport",
                                        "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}),
              hostsim::host().Ops());
    for (const hostsim::Call& call : hostsim::host().calls) EXPECT_EQ(AsHostDevice(dev()), call.device) << call.op;

    EXPECT_EQ(1, dev().has_data);
    EXPECT_EQ(1, dev().alarm_seq);
    EXPECT_FALSE(dev().need_report);
    EXPECT_TRUE(dev().pending_rules.empty());
    // Special values such as not-a-date-time are ruled out first, so the two comparisons below
    // deal with a real time.
    EXPECT_FALSE(dev().last_update.is_special());
    EXPECT_LE(before, dev().last_update);
    EXPECT_GE(after, dev().last_update);

    const hostsim::Call sent = Calls("SendSP").at(0);
    EXPECT_EQ((std::vector<long long>{kPublishId, static_cast<long long>(kRecordSize)}), sent.ints);
    EXPECT_FALSE(sent.flag);
    ASSERT_EQ(kRecordSize, sent.bytes.size());
    EXPECT_EQ(StampOf(dev().last_update), StampBytes(sent.bytes));

    const hostsim::Call saved = Calls("SaveDeviceHistory").at(0);
    EXPECT_EQ((std::vector<long long>{static_cast<long long>(kRecordSize)}), saved.ints);
    EXPECT_EQ(sent.bytes, saved.bytes) << "the checks between publishing and saving leave the record alone";
}

// Mode "0" switches on 29 boolean checks per cycle. Two rounds run because the first starts from
// 500 and the second from the 30 its predecessor left, and both must number alike.
TEST_F(RoundDone, AlarmTableRunsAfterResetAndBeforeTheAnalogChecks)
{
    SetMode("0");
    dev().alarm_seq = 500;
    dev().ao_keys = {"t"};
    dev().ao_values = {{"t", 1.0f}};

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        hostsim::host().calls.clear();
        EXPECT_EQ("rvSize is 0\n", RoundDoneOutput());

        std::vector<std::string> expected{"SendSP", "Reset"};
        expected.insert(expected.end(), 29, "CheckThresholdBool");
        expected.insert(expected.end(), {"CheckAOReport", "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"});
        EXPECT_EQ(expected, hostsim::host().Ops());

        // Numbering starts at 1 in every cycle, whatever the previous left.
        const auto alarms = Calls("CheckThresholdBool");
        ASSERT_EQ(29u, alarms.size());
        for (std::size_t i = 0; i < alarms.size(); ++i) {
            // The first alarm carries 1 and 2, the last 29 and 30, which is why the sequence
            // stands at 30 afterwards.
            EXPECT_EQ(static_cast<long long>(i + 1), alarms[i].ints.at(1));
            EXPECT_EQ(static_cast<long long>(i + 2), alarms[i].ints.at(2));
        }
        EXPECT_EQ(30, dev().alarm_seq);
    }
}

TEST_F(RoundDone, DefaultModeLeavesTheSequenceAtOne)
{
    dev().alarm_seq = 65535;
    RoundDoneOutput();
    EXPECT_TRUE(Calls("CheckThresholdBool").empty());
    EXPECT_EQ(1, dev().alarm_seq);
}

// One cycle's inputs and outcome. ao_report names the keys the host double reports as due, and
// batch is the answer of its batch check.
struct ReportCase {
    std::string name;
    std::vector<std::string> keys;
    std::map<std::string, float> values;
    std::map<std::string, bool> ao_report;
    bool batch;
    bool before;                        // need_report left by an earlier cycle
    std::vector<std::string> checked;   // keys that reach the host, in order
    bool after;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class NeedReport : public DataDeviceTest, public ::testing::WithParamInterface<ReportCase> {};

// need_report must come out true if a listed key or the batch check is due, and false otherwise,
// even when it was true before. Each listed key with a value is checked regardless of earlier
// results.
TEST_P(NeedReport, IsTheOrOfThisCyclesChecksOnly)
{
    const ReportCase& c = GetParam();
    dev().ao_keys = c.keys;
    dev().ao_values = c.values;
    dev().need_report = c.before;
    hostsim::host().settings.ao_report = c.ao_report;
    hostsim::host().settings.batch_result = c.batch;

    RoundDoneOutput();

    EXPECT_EQ(c.after, dev().need_report);
    // A lookup with operator[] would insert a zero for a key without a value, and the next cycle
    // would then check it.
    EXPECT_EQ(c.values, dev().ao_values) << "looking up a key adds nothing";

    std::vector<std::string> pairs;
    for (const std::string& op : hostsim::host().Ops())
        if (op == "CheckAOReport" || op == "CheckThreshold") pairs.push_back(op);
    std::vector<std::string> expected_pairs;
    for (std::size_t i = 0; i < c.checked.size(); ++i) expected_pairs.insert(expected_pairs.end(), {"CheckAOReport", "CheckThreshold"});
    EXPECT_EQ(expected_pairs, pairs);

    const auto reports = Calls("CheckAOReport");
    const auto thresholds = Calls("CheckThreshold");
    ASSERT_EQ(c.checked.size(), reports.size());
    ASSERT_EQ(c.checked.size(), thresholds.size());
    for (std::size_t i = 0; i < c.checked.size(); ++i) {
        const std::string& key = c.checked[i];
        SCOPED_TRACE(key);
        const auto element = dev().ao_values.find(key);
        ASSERT_NE(dev().ao_values.end(), element);
        EXPECT_EQ(std::vector<std::string>{key}, reports[i].texts);
        EXPECT_EQ(std::vector<long long>{FloatBits(element->second)}, reports[i].ints);
        EXPECT_EQ((std::vector<std::string>{key, ""}), thresholds[i].texts);
        EXPECT_EQ(std::vector<long long>{1}, thresholds[i].ints);
        // The address is compared, not the number: the threshold check must receive the element
        // inside the map, and a copy would have another address.
        EXPECT_EQ(static_cast<const void*>(&element->second), thresholds[i].ref) << "the stored value itself";
    }
    EXPECT_EQ(1u, Calls("DoBatchCheckThreshold").size());
}

// Two cases set traps: "gone" is due but has no value, so it must not reach the host or raise the
// flag, and "a" listed twice is checked twice, since keys are not made unique.
INSTANTIATE_TEST_SUITE_P(
    RoundDone, NeedReport,
    ::testing::Values(
        ReportCase{"no_keys_batch_quiet_clears_earlier_report", {}, {}, {}, false, true, {}, false},
        ReportCase{"no_keys_batch_due", {}, {}, {}, true, false, {}, true},
        ReportCase{"first_key_due_later_keys_still_checked",
                   {"a", "b", "c"}, {{"a", 1.5f}, {"b", -2.0f}, {"c", 0.0f}}, {{"a", true}}, false, false,
                   {"a", "b", "c"}, true},
        ReportCase{"only_last_key_due",
                   {"a", "b", "c"}, {{"a", 1.5f}, {"b", -2.0f}, {"c", 7.75f}}, {{"c", true}}, false, false,
                   {"a", "b", "c"}, true},
        ReportCase{"key_without_value_skipped",
                   {"a", "gone", "b"}, {{"a", 1.0f}, {"b", 2.0f}}, {{"gone", true}}, false, false, {"a", "b"}, false},
        ReportCase{"values_of_unlisted_keys_ignored",
                   {"x", "y"}, {{"z", 3.0f}}, {{"z", true}}, false, false, {}, false},
        ReportCase{"all_quiet_clears_earlier_report",
                   {"a", "b"}, {{"a", 1.0f}, {"b", 2.0f}}, {}, false, true, {"a", "b"}, false},
        ReportCase{"batch_due_with_quiet_keys", {"a"}, {{"a", 1.0f}}, {}, true, false, {"a"}, true},
        ReportCase{"key_and_batch_both_due", {"a"}, {{"a", 1.0f}}, {{"a", true}}, true, false, {"a"}, true},
        ReportCase{"listed_twice_checked_twice", {"a", "a"}, {{"a", 9.0f}}, {}, false, false, {"a", "a"}, false}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

struct RulesCase {
    std::string name;
    std::vector<rule_value> rules;
};

void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class PendingRules : public DataDeviceTest, public ::testing::WithParamInterface<RulesCase> {};

// The count is printed while the rules are still held, so three rules give "rvSize is 3". The host
// double's own copy is compared afterwards, when the driver's list is already empty.
TEST_P(PendingRules, AreCountedHandedToTheBatchCheckAndDropped)
{
    const auto& rules = GetParam().rules;
    dev().pending_rules = rules;

    EXPECT_EQ("rvSize is " + std::to_string(rules.size()) + "\n", RoundDoneOutput());

    const auto batch = Calls("DoBatchCheckThreshold");
    ASSERT_EQ(1u, batch.size());
    ASSERT_EQ(rules.size(), batch[0].rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].key, batch[0].rules[i].key);
        EXPECT_EQ(rules[i].level, batch[0].rules[i].level);
        EXPECT_EQ(rules[i].value, batch[0].rules[i].value);
    }
    EXPECT_TRUE(dev().pending_rules.empty());

    // Dropped rules are not handed over a second time.
    hostsim::host().calls.clear();
    EXPECT_EQ("rvSize is 0\n", RoundDoneOutput());
    ASSERT_EQ(1u, Calls("DoBatchCheckThreshold").size());
    EXPECT_TRUE(Calls("DoBatchCheckThreshold")[0].rules.empty());
}

// The keys of the last case are out of alphabetical order, so sorting them on the way would show,
// and one is not ASCII, so its bytes must pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    RoundDone, PendingRules,
    ::testing::Values(RulesCase{"none", {}}, RulesCase{"one", {rule_value{"k", 1, 2.5f}}},
                      RulesCase{"three_in_order",
                                {rule_value{"b", 3, -1.0f}, rule_value{"a", 1, 0.5f}, rule_value{"回风温度", 2, 30.0f}}}),
    [](const ::testing::TestParamInfo<RulesCase>& info) { return info.param.name; });

// ---- records from the cache ------------------------------------------------

using CacheLoad = DataDeviceTest;

// Configures id 258 first, so the cached bytes have something to override. A load runs the same
// completion as a polled cycle; with no analog keys and the default mode, just four host calls
// remain.
TEST_F(CacheLoad, ExactRecordCompletesACycleWithTheCurrentTime)
{
    dev().data_id_ = 258;
    InitSettingOutput("{}");
    hostsim::host().calls.clear();
    dev().has_data = 0;
    const Bytes cached = PatternRecord();

    testing::internal::CaptureStdout();
    const int result = dev().LoadFromCache(cached.data(), static_cast<int>(cached.size()));
    EXPECT_EQ("rvSize is 0\n", testing::internal::GetCapturedStdout());

    EXPECT_EQ(1, result);
    EXPECT_EQ(1, dev().has_data);
    EXPECT_EQ((std::vector<std::string>{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}),
              hostsim::host().Ops());
    // The cached data id and blocks go out as they were; only the time is new.
    EXPECT_EQ(Bytes(cached.begin(), cached.begin() + kStampOffset), PublishedBody());
    EXPECT_EQ(StampOf(dev().last_update), StampBytes(LastPublished()));
    // The cached stamp is all 0xEE, so a stamp carried over from the cache would be caught here.
    EXPECT_NE(StampBytes(cached), StampBytes(LastPublished()));
    EXPECT_EQ(LastPublished(), Calls("SaveDeviceHistory").at(0).bytes);
}

TEST_F(CacheLoad, CachedInputsFeedTheAlarmTable)
{
    SetMode("0");
    Bytes cached(kRecordSize, 0);
    // Inputs 59 and 60 sit at bytes 103 and 104 and feed the first two alarms. The values 255 and
    // 2 show that any non-zero byte counts as on, not just 1.
    cached[59 + 44] = 255;
    cached[60 + 44] = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dev().LoadFromCache(cached.data(), static_cast<int>(cached.size())));
    testing::internal::GetCapturedStdout();
    const auto alarms = Calls("CheckThresholdBool");
    ASSERT_EQ(29u, alarms.size());
    EXPECT_TRUE(alarms[0].flag);
    EXPECT_TRUE(alarms[1].flag);
    EXPECT_FALSE(alarms[2].flag);
}

struct RefusedCase {
    std::string name;
    int len;
    bool null_data;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CacheRefused : public DataDeviceTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CacheRefused, ChangesNothingAndCallsNoHost)
{
    const RefusedCase& c = GetParam();
    // Twice the record size keeps the length 151 inside real memory, and the non-zero fill makes
    // bytes copied by mistake visible in the record published below.
    Bytes buffer(2 * kRecordSize, 0x5A);
    const ptime last_update = dev().last_update;
    const auto has_data = dev().has_data;

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, dev().LoadFromCache(c.null_data ? nullptr : buffer.data(), c.len));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    EXPECT_TRUE(hostsim::host().calls.empty());
    EXPECT_EQ(has_data, dev().has_data);
    EXPECT_EQ(last_update, dev().last_update);
    // This completion records host calls and sets last_update itself, so it has to come after the
    // checks that nothing changed.
    RoundDoneOutput();
    EXPECT_EQ(Bytes(kStampOffset, 0), PublishedBody()) << "the record kept its zero bytes";
}

// The record length is 150, so 149 and 151 test both sides of an exact match. The negative lengths
// would become huge if converted to unsigned before the check, and a null pointer is refused even
// with the right length.
INSTANTIATE_TEST_SUITE_P(CacheLoad, CacheRefused,
                         ::testing::Values(RefusedCase{"empty", 0, false}, RefusedCase{"one_byte", 1, false},
                                           RefusedCase{"one_byte_short", 149, false},
                                           RefusedCase{"one_byte_over", 151, false},
                                           RefusedCase{"negative", -1, false},
                                           RefusedCase{"most_negative", INT_MIN, false},
                                           RefusedCase{"null_data_right_length", 150, true},
                                           RefusedCase{"null_data_no_length", 0, true}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane_test
