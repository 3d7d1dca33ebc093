// The template's part of the configuration: operating mode, threshold points
// and their diagnostic lines, and the hand-over to the protocol base.
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

using Levels = std::map<std::string, int>;
using Values = std::map<std::string, float>;

// Drives InitSetting with a table of JSON texts and checks the exact stdout text, the returned
// number, the call passed on to the base and the threshold maps left behind. An InitCase holds one
// row: the constructor takes what each row needs, and chained setters add the starting state and
// the expected changes. The parameterized test builds that state, calls InitSetting once through
// Run, then probes the resulting mode through RoundDone and a further InitSetting. Order matters
// there, since the probes record calls and print lines of their own. A separate test reads one
// configuration twice to show that existing thresholds survive.
struct InitCase {
    // Becomes part of the gtest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::string config;  // JSON text
    // Compared as a whole, so order, blanks and the final newline count. An empty text means
    // InitSetting must print nothing.
    std::string out;     // everything written to stdout
    int mode;            // b_mode_ afterwards

    // When not given, the driver stays in the mode it starts with, which the empty_config row
    // shows to behave as 1.
    std::optional<std::string> preset_mode;  // b_mode text of an earlier configuration
    std::uint32_t data_id = 258;
    Levels levels;
    Values values;
    // Optional, so that "must stay as it was" and "must end up empty" are different expectations;
    // an empty map alone could not tell them apart.
    std::optional<Levels> levels_after;  // unchanged when not given
    std::optional<Values> values_after;
    int base_result = 1;

    InitCase(std::string n, std::string c, std::string o, int m)
        : name(std::move(n)), config(std::move(c)), out(std::move(o)), mode(m)
    {
    }
    // The setters return a reference to the temporary row. That is enough for kCases, because each
    // array element is copied from it before the temporary is destroyed.
    InitCase& Preset(std::string m)
    {
        preset_mode = std::move(m);
        return *this;
    }
    InitCase& Id(std::uint32_t id)
    {
        data_id = id;
        return *this;
    }
    // Sets what the host holds before the call. Without MapsAfter the same maps are expected
    // afterwards, so the entry "other" with level 9 in preset_level_and_value must survive
    // although no point names it.
    InitCase& Maps(Levels l, Values v)
    {
        levels = std::move(l);
        values = std::move(v);
        return *this;
    }
    // Both maps must be given even if only one changes. In level_only_preset the level -3 is
    // repeated, while the value map goes from empty to k1 = 0, because reading a point adds the
    // entry that was lacking.
    InitCase& MapsAfter(Levels l, Values v)
    {
        levels_after = std::move(l);
        values_after = std::move(v);
        return *this;
    }
    InitCase& Result(int r)
    {
        base_result = r;
        return *this;
    }
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of InitCase.
// Without it a failing row would be shown as a dump of its bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitSettingCases : public DriverTest, public ::testing::WithParamInterface<InitCase> {
protected:
    // Runs InitSetting with stdout captured. An escaping exception would end
    // the host process, so it is turned into a failure here, after the
    // capture has been released.
    std::string Run(const Json::Value& config, int* result)
    {
        testing::internal::CaptureStdout();
        // Stays empty unless something is thrown, which is what the check after the capture relies
        // on.
        std::string escaped;
        try {
            *result = dev().InitSetting(config);
        } catch (const std::exception& e) {
            escaped = e.what();
        } catch (...) {
            // Catches what does not derive from std::exception, so that the capture is released on
            // this path too.
            escaped = "unknown exception";
        }
        // Reached after a normal return and after either catch. gtest allows one stdout capture at
        // a time, so one left open here would break the next.
        const std::string out = testing::internal::GetCapturedStdout();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ("", escaped) << "InitSetting threw";
        return out;
    }
};

TEST_P(InitSettingCases, WritesItsLinesAndHandsTheConfigurationOn)
{
    const InitCase& c = GetParam();
    // Set before the call because the id is printed at the start of the InitSetting line and of
    // the "is missing" lines.
    dev().data_id_ = c.data_id;
    if (c.preset_mode) {
        // The earlier mode is reached through a real InitSetting call, not by setting a field.
        // Preset("3") yields {"appSetting":{"b_mode":"3"}}; the text this call prints is dropped
        // and is no part of c.out.
        InitSettingOutput(R"({"appSetting":{"b_mode":")" + *c.preset_mode + R"("}})");
    }
    // Filled after the preset call, so the run under test starts from exactly these entries.
    dev().threshold_levels = c.levels;
    dev().threshold_values = c.values;
    // Drops the call recorded by the preset run; otherwise the check for a single InitSetting call
    // would fail in the rows that use Preset.
    hostsim::host().calls.clear();
    hostsim::host().settings.init_setting_result = c.base_result;

    const Json::Value config = ParseJson(c.config);
    // A start value that no row expects as its result. If InitSetting throws before the
    // assignment, the comparison of the result fails as well.
    int result = 0x7eadbeef;
    // Run fills result while this statement is evaluated, so the check of the result has to follow
    // it.
    EXPECT_EQ(c.out, Run(config, &result));
    EXPECT_EQ(c.base_result, result);

    // The list must match exactly: one InitSetting and no other recorded operation. It is fatal
    // because the next lines index the first call.
    ASSERT_EQ(std::vector<std::string>{"InitSetting"}, hostsim::host().Ops());
    // The base must get the configuration unchanged, even where the driver reads it as empty: for
    // root_array it still receives the array.
    EXPECT_EQ(config, Calls("InitSetting")[0].config);
    EXPECT_EQ(static_cast<const void*>(&dev()), Calls("InitSetting")[0].device);

    // Also covers points that are no objects. In point_number the line "here k" is printed for the
    // value 5, yet no level may be added for k.
    EXPECT_EQ(c.levels_after.value_or(c.levels), dev().threshold_levels);
    EXPECT_EQ(c.values_after.value_or(c.values), dev().threshold_values);

    // The mode shows only in what later calls do: the alarm table runs
    // outside 1..3, and mode 3 reads threshold points on every InitSetting.
    hostsim::host().calls.clear();
    // Keeps the output of RoundDone out of the test log. It must be released before InitSetting is
    // run again below, as captures cannot be nested.
    testing::internal::CaptureStdout();
    dev().RoundDone();
    testing::internal::GetCapturedStdout();
    // For example, modes 0, 4 and -7 expect 29 checks, while 1, 2 and 3 expect none. This probe
    // cannot tell 1, 2 and 3 apart; the last check singles out 3, and the printed InitSetting
    // line, where there is one, gives the exact number.
    const bool alarms = c.mode < 1 || c.mode > 3;
    EXPECT_EQ(alarms ? 29u : 0u, Calls("CheckThresholdBool").size()) << "mode " << c.mode;
    const auto sent = Calls("SendSP");
    ASSERT_EQ(1u, sent.size());
    // Fatal, so that the copy below does not read from a record of another length.
    ASSERT_EQ(kRecordSize, sent[0].bytes.size());
    std::uint32_t id_in_record = 0;
    // Copied byte by byte because the offset need not be aligned for a 32-bit read; the id is
    // taken in the machine's own byte order.
    std::memcpy(&id_in_record, sent[0].bytes.data() + kDataIdOffset, sizeof id_in_record);
    EXPECT_EQ(c.data_id, id_in_record);

    // An empty configuration keeps the mode, so it can be used to ask for it: mode 3 prints "here
    // 1" and stops there, as there is no thresholdSetting. It comes last because it is itself
    // another recorded InitSetting.
    EXPECT_EQ(c.mode == 3 ? "here 1\n" : "", InitSettingOutput("{}")) << "mode " << c.mode;
}

// Printed as "A1;7;2;", that is NMAlarmID, ID, SignalNumber, with SignalName left out. It has to
// be defined above kCases, since objects in one source file are initialized in the order of their
// definitions and the table uses it while being built.
const std::string kFullPoint = R"({"SignalName":"温度","NMAlarmID":"A1","ID":"7","SignalNumber":"2"})";

// The argument is pasted in as raw JSON, so a string must bring its own quotes: Mode3("null")
// gives a null, Mode3(R"("k")") the text k.
std::string Mode3(const std::string& threshold_setting)
{
    return R"({"appSetting":{"b_mode":"3"},"thresholdSetting":)" + threshold_setting + "}";
}

// "here 2" appears once thresholdSetting is present and not null, even for an array, a string or
// 0; points are then read only from an object. The text contains the default data id 258, so a row
// that uses Id must spell out its lines, as missing_lines_use_the_data_id does.
const char* const kMode3Lines = "InitSetting 258 b_mode_:3\nhere 1\nhere 2\n";
// The lines come in this fixed order, whichever members are absent. Like kMode3Lines this is a
// plain pointer, so a row that joins them has to start from a std::string.
const char* const kThreeMissing =
    "258 NMAlarmID is missing\n258 ID is missing\n258 SignalNumber is missing\n";

// clang-format off
const InitCase kCases[] = {
    // Mode from "appSetting".
    InitCase("empty_config", "{}", "", 1),
    InitCase("other_members_only", R"({"foo":{"b_mode":"3"},"b_mode":"3"})", "", 1),
    InitCase("app_setting_string", R"({"appSetting":"3"})", "", 1),
    InitCase("app_setting_array", R"({"appSetting":[{"b_mode":"3"}]})", "", 1),
    InitCase("app_setting_null", R"({"appSetting":null})", "", 1),
    InitCase("app_setting_number", R"({"appSetting":3})", "", 1),
    InitCase("b_mode_absent", R"({"appSetting":{"mode":"3"}})", "", 1),
    InitCase("b_mode_null", R"({"appSetting":{"b_mode":null}})", "", 1),
    InitCase("b_mode_array", R"({"appSetting":{"b_mode":["3"]}})", "", 1),
    InitCase("b_mode_object", R"({"appSetting":{"b_mode":{"v":"3"}}})", "", 1),
    InitCase("b_mode_3", R"({"appSetting":{"b_mode":"3"}})", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("b_mode_0", R"({"appSetting":{"b_mode":"0"}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("b_mode_2", R"({"appSetting":{"b_mode":"2"}})", "InitSetting 258 b_mode_:2\n", 2),
    InitCase("b_mode_1", R"({"appSetting":{"b_mode":"1"}})", "InitSetting 258 b_mode_:1\n", 1),
    InitCase("b_mode_4", R"({"appSetting":{"b_mode":"4"}})", "InitSetting 258 b_mode_:4\n", 4),
    InitCase("b_mode_no_digit", R"({"appSetting":{"b_mode":"abc"}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("b_mode_empty_text", R"({"appSetting":{"b_mode":""}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("b_mode_blanks_sign_trailing", R"({"appSetting":{"b_mode":"  -7xyz"}})", "InitSetting 258 b_mode_:-7\n", -7),
    InitCase("b_mode_all_blank_kinds", "{\"appSetting\":{\"b_mode\":\"\\t\\n\\u000b\\f\\r 3\"}}", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("b_mode_plus", R"({"appSetting":{"b_mode":"+4"}})", "InitSetting 258 b_mode_:4\n", 4),
    InitCase("b_mode_leading_zeros", R"({"appSetting":{"b_mode":"0003"}})", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("b_mode_fraction", R"({"appSetting":{"b_mode":"3.9"}})", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("b_mode_sign_then_blank", R"({"appSetting":{"b_mode":"- 3"}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("b_mode_two_signs", R"({"appSetting":{"b_mode":"--3"}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("b_mode_blank_inside", R"({"appSetting":{"b_mode":"3 4"}})", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("b_mode_int_max", R"({"appSetting":{"b_mode":"2147483647"}})", "InitSetting 258 b_mode_:2147483647\n", 2147483647),
    InitCase("b_mode_int_min", R"({"appSetting":{"b_mode":"-2147483648"}})", "InitSetting 258 b_mode_:-2147483648\n", INT_MIN),
    InitCase("b_mode_just_over", R"({"appSetting":{"b_mode":"2147483648"}})", "InitSetting 258 b_mode_:2147483647\n", 2147483647),
    InitCase("b_mode_far_over", R"({"appSetting":{"b_mode":"99999999999"}})", "InitSetting 258 b_mode_:2147483647\n", 2147483647),
    InitCase("b_mode_far_under", R"({"appSetting":{"b_mode":"-99999999999"}})", "InitSetting 258 b_mode_:-2147483648\n", INT_MIN),
    InitCase("b_mode_many_digits", R"({"appSetting":{"b_mode":"000000000000000000004294967299"}})", "InitSetting 258 b_mode_:2147483647\n", 2147483647),
    InitCase("b_mode_number", R"({"appSetting":{"b_mode":3}})", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("b_mode_negative_number", R"({"appSetting":{"b_mode":-2}})", "InitSetting 258 b_mode_:-2\n", -2),
    InitCase("b_mode_large_number", R"({"appSetting":{"b_mode":99999999999}})", "InitSetting 258 b_mode_:2147483647\n", 2147483647),
    InitCase("b_mode_true", R"({"appSetting":{"b_mode":true}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("b_mode_false", R"({"appSetting":{"b_mode":false}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("data_id_printed_unsigned", R"({"appSetting":{"b_mode":"0"}})", "InitSetting 4294967295 b_mode_:0\n", 0).Id(4294967295u),
    InitCase("data_id_zero", R"({"appSetting":{"b_mode":"5"}})", "InitSetting 0 b_mode_:5\n", 5).Id(0),

    // Root that is no object: read as an empty configuration.
    InitCase("root_array", R"([{"appSetting":{"b_mode":"0"}}])", "", 1),
    InitCase("root_string", R"("appSetting")", "", 1),
    InitCase("root_number", "3", "", 1),
    InitCase("root_null", "null", "", 1),
    InitCase("root_array_keeps_mode_3", R"([{"thresholdSetting":{"k":{}}}])", "here 1\n", 3).Preset("3"),
    InitCase("root_string_keeps_mode_0", R"("x")", "", 0).Preset("0"),

    // An earlier mode is kept without "b_mode" and replaced with it.
    InitCase("kept_mode_3", "{}", "here 1\n", 3).Preset("3"),
    InitCase("kept_mode_0_through_null", R"({"appSetting":{"b_mode":null}})", "", 0).Preset("0"),
    InitCase("kept_mode_2", R"({"appSetting":{}})", "", 2).Preset("2"),
    InitCase("mode_3_replaced_by_1", R"({"appSetting":{"b_mode":"1"},"thresholdSetting":{"k":{}}})", "InitSetting 258 b_mode_:1\n", 1).Preset("3"),
    InitCase("mode_3_replaced_by_0", R"({"appSetting":{"b_mode":"0"}})", "InitSetting 258 b_mode_:0\n", 0).Preset("3"),
    InitCase("kept_mode_3_reads_points_again", R"({"thresholdSetting":{"k":)" + kFullPoint + "}}",
             "here 1\nhere 2\nhere k\nmobile:k:A1;7;2; level:0 value:0\n", 3)
        .Preset("3").MapsAfter({{"k", 0}}, {{"k", 0.0f}}),

    // "thresholdSetting" in mode 3.
    InitCase("points_ignored_outside_mode_3", R"({"appSetting":{"b_mode":"0"},"thresholdSetting":{"k":{}}})", "InitSetting 258 b_mode_:0\n", 0),
    InitCase("points_ignored_in_default_mode", R"({"thresholdSetting":{"k":{}}})", "", 1),
    InitCase("points_absent", R"({"appSetting":{"b_mode":"3"}})", "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("points_null", Mode3("null"), "InitSetting 258 b_mode_:3\nhere 1\n", 3),
    InitCase("points_empty_object", Mode3("{}"), kMode3Lines, 3),
    InitCase("points_array", Mode3(R"([{"k":{}},"k"])"), kMode3Lines, 3),
    InitCase("points_string", Mode3(R"("k")"), kMode3Lines, 3),
    InitCase("points_number_zero", Mode3("0"), kMode3Lines, 3),
    InitCase("points_false", Mode3("false"), kMode3Lines, 3),
    InitCase("points_empty_string", Mode3(R"("")"), kMode3Lines, 3),
    InitCase("full_point", Mode3(R"({"k1":)" + kFullPoint + "}"),
             std::string(kMode3Lines) + "here k1\nmobile:k1:A1;7;2; level:0 value:0\n", 3)
        .MapsAfter({{"k1", 0}}, {{"k1", 0.0f}}),
    InitCase("preset_level_and_value", Mode3(R"({"k1":)" + kFullPoint + "}"),
             std::string(kMode3Lines) + "here k1\nmobile:k1:A1;7;2; level:2 value:1.5\n", 3)
        .Maps({{"k1", 2}, {"other", 9}}, {{"k1", 1.5f}}),
    InitCase("level_only_preset", Mode3(R"({"k1":)" + kFullPoint + "}"),
             std::string(kMode3Lines) + "here k1\nmobile:k1:A1;7;2; level:-3 value:0\n", 3)
        .Maps({{"k1", -3}}, {}).MapsAfter({{"k1", -3}}, {{"k1", 0.0f}}),
    InitCase("value_only_preset_default_notation", Mode3(R"({"k1":)" + kFullPoint + "}"),
             std::string(kMode3Lines) + "here k1\nmobile:k1:A1;7;2; level:0 value:1.23457e+06\n", 3)
        .Maps({}, {{"k1", 1234567.0f}}).MapsAfter({{"k1", 0}}, {{"k1", 1234567.0f}}),
    InitCase("negative_fractional_value", Mode3(R"({"k1":)" + kFullPoint + "}"),
             std::string(kMode3Lines) + "here k1\nmobile:k1:A1;7;2; level:1 value:-0.25\n", 3)
        .Maps({{"k1", 1}}, {{"k1", -0.25f}}),
    InitCase("empty_point", Mode3(R"({"k":{}})"),
             std::string(kMode3Lines) + "here k\n" + kThreeMissing + "mobile:k:;;; level:0 value:0\n", 3)
        .MapsAfter({{"k", 0}}, {{"k", 0.0f}}),
    InitCase("point_number", Mode3(R"({"k":5})"), std::string(kMode3Lines) + "here k\n", 3),
    InitCase("point_string", Mode3(R"({"k":"A1;7;2;"})"), std::string(kMode3Lines) + "here k\n", 3),
    InitCase("point_null", Mode3(R"({"k":null})"), std::string(kMode3Lines) + "here k\n", 3),
    InitCase("point_array", Mode3(R"({"k":[{"NMAlarmID":"A1"}]})"), std::string(kMode3Lines) + "here k\n", 3),
    InitCase("null_and_empty_identity_members",
             Mode3(R"({"k":{"NMAlarmID":null,"ID":"","SignalNumber":"9"}})"),
             std::string(kMode3Lines) + "here k\n258 NMAlarmID is missing\nmobile:k:;;9; level:0 value:0\n", 3)
        .MapsAfter({{"k", 0}}, {{"k", 0.0f}}),
    InitCase("identity_members_of_other_kinds",
             Mode3(R"({"k":{"NMAlarmID":12,"ID":true,"SignalNumber":0}})"),
             std::string(kMode3Lines) + "here k\nmobile:k:12;true;0; level:0 value:0\n", 3)
        .MapsAfter({{"k", 0}}, {{"k", 0.0f}}),
    InitCase("identity_members_without_text",
             Mode3(R"({"k":{"NMAlarmID":[1],"ID":{"a":"1"},"SignalNumber":"3"}})"),
             std::string(kMode3Lines) + "here k\n258 NMAlarmID is missing\n258 ID is missing\nmobile:k:;;3; level:0 value:0\n", 3)
        .MapsAfter({{"k", 0}}, {{"k", 0.0f}}),
    InitCase("only_signal_number_missing",
             Mode3(R"({"k":{"NMAlarmID":"x","ID":"y"}})"),
             std::string(kMode3Lines) + "here k\n258 SignalNumber is missing\nmobile:k:x;y;; level:0 value:0\n", 3)
        .MapsAfter({{"k", 0}}, {{"k", 0.0f}}),
    InitCase("signal_name_without_text",
             Mode3(R"({"k":{"SignalName":["a"],"NMAlarmID":"1","ID":"2","SignalNumber":"3"},)"
                   R"("m":{"SignalName":{"a":1},"NMAlarmID":"4","ID":"5","SignalNumber":"6"}})"),
             std::string(kMode3Lines) + "here k\nmobile:k:1;2;3; level:0 value:0\nhere m\nmobile:m:4;5;6; level:0 value:0\n", 3)
        .MapsAfter({{"k", 0}, {"m", 0}}, {{"k", 0.0f}, {"m", 0.0f}}),
    InitCase("points_in_name_order_mixed_kinds",
             Mode3(R"({"b":)" + kFullPoint + R"(,"a":7,"c":{}})"),
             std::string(kMode3Lines) + "here a\nhere b\nmobile:b:A1;7;2; level:0 value:0\nhere c\n" + kThreeMissing +
                 "mobile:c:;;; level:0 value:0\n", 3)
        .MapsAfter({{"b", 0}, {"c", 0}}, {{"b", 0.0f}, {"c", 0.0f}}),
    InitCase("utf8_key_and_texts",
             Mode3(R"({"回风温度":{"SignalName":"回风温度","NMAlarmID":"告警","ID":"温度","SignalNumber":"一"}})"),
             std::string(kMode3Lines) + "here 回风温度\nmobile:回风温度:告警;温度;一; level:0 value:0\n", 3)
        .MapsAfter({{"回风温度", 0}}, {{"回风温度", 0.0f}}),
    InitCase("missing_lines_use_the_data_id", Mode3(R"({"k":{"ID":"2"}})"),
             "InitSetting 4294967295 b_mode_:3\nhere 1\nhere 2\nhere k\n4294967295 NMAlarmID is missing\n"
             "4294967295 SignalNumber is missing\nmobile:k:;2;; level:0 value:0\n", 3)
        .Id(4294967295u).MapsAfter({{"k", 0}}, {{"k", 0.0f}}),

    // The protocol base's result is returned as it is.
    InitCase("base_refuses", "{}", "", 1).Result(0),
    InitCase("base_negative", Mode3("{}"), kMode3Lines, 3).Result(-5),
    InitCase("base_other_value", R"({"appSetting":"x"})", "", 1).Result(42),
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(InitSetting, InitSettingCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return info.param.name; });

using InitSettingMaps = DriverTest;

// Entries are replaced in place, never removed: a key read a second time
// shows the level and value the host holds by then.
TEST_F(InitSettingMaps, SecondReadingShowsTheHostsCurrentThresholds)
{
    dev().data_id_ = 258;
    // ID stands before NMAlarmID here, but the line below still reads "a;1;b;": the printed order
    // does not follow the order in the JSON text.
    const std::string config = R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"k":{"ID":"1","NMAlarmID":"a","SignalNumber":"b"}}})";
    // The first reading finds no entry for k, so it prints level 0 and value 0 and leaves both
    // entries in the maps.
    EXPECT_EQ("InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere k\nmobile:k:a;1;b; level:0 value:0\n", InitSettingOutput(config));
    dev().threshold_levels["k"] = 4;
    // 0.5 is exact in binary, so both the printed text and the comparison of floats below are
    // exact.
    dev().threshold_values["k"] = 0.5f;
    // The same configuration again: it must print 4 and 0.5, which fails if the second reading
    // puts the entries back to 0.
    EXPECT_EQ("InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere k\nmobile:k:a;1;b; level:4 value:0.5\n", InitSettingOutput(config));
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces. Comparing whole maps also shows that no second entry was added.
    EXPECT_EQ((Levels{{"k", 4}}), dev().threshold_levels);
    EXPECT_EQ((Values{{"k", 0.5f}}), dev().threshold_values);
}

}  // namespace
}  // namespace orvane_test
