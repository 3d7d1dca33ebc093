#include <cstddef>
#include <cstdint>
#include <string>

#include "aircon/orvane_kelvra.h"

namespace {

// The texts are held in place as character arrays rather than pointers: a
// table of pointers in a shared library costs a relocation per entry, and
// the gateway's flash pays for each.

// The threshold keys under which the host files the unit's alarm points, and
// the one alarm code they all carry.
constexpr char kAlarmKeys[][sizeof "OrvaneKelvra_0"] = {"OrvaneKelvra_0", "OrvaneKelvra_1", "OrvaneKelvra_2"};
constexpr char kAlarmCode[] = "12017";
constexpr std::size_t kAlarmKeyCount = sizeof kAlarmKeys / sizeof kAlarmKeys[0];

// The longest name has six characters of three UTF-8 bytes each; a longer one
// does not compile.
constexpr std::size_t kLongestName = 6 * 3;

// The unit's alarm points: each row reports one discrete input of the record
// to the host under one of the keys above.
struct AlarmPoint {
    std::uint8_t key;  // index into kAlarmKeys
    char name[kLongestName + 1];
    std::uint8_t input;  // discrete-input address, 59..98
};

constexpr AlarmPoint kAlarmTable[] = {
    // key  name              input
    {0, "远程温度故障", 59},  // remote temperature fault
    {1, "高温报警", 60},      // high temperature
    {2, "低温报警", 61},      // low temperature
    {2, "高湿报警", 62},      // high humidity
    {2, "低湿报警", 63},      // low humidity
    {2, "高压报警", 64},      // high pressure
    {2, "高压锁定", 65},      // high pressure lockout
    {2, "低压报警", 68},      // low pressure
    {2, "低压锁定", 69},      // low pressure lockout
    {2, "防雷告警", 70},      // lightning protection
    {2, "远程告警", 71},      // remote alarm
    {2, "排气报警", 72},      // discharge
    {2, "排气锁定", 73},      // discharge lockout
    {2, "加湿过流", 74},      // humidifier over-current
    {2, "内风机故障", 76},    // indoor fan fault
    {2, "地板溢水", 77},      // water on the floor
    {0, "气流丢失", 78},      // loss of airflow
    {1, "过滤网堵", 79},      // filter clogged
    {2, "加湿器故障", 80},    // humidifier fault
    {2, "加热器故障", 81},    // heater fault
    {2, "回风温度故障", 83},  // return-air temperature fault
    {2, "回风湿度故障", 84},  // return-air humidity fault
    {2, "冷凝压力故障", 87},  // condensing pressure fault
    {2, "烟感告警", 89},      // smoke detector
    {2, "缺相告警", 90},      // phase loss
    {2, "相序错误", 91},      // phase sequence error
    {2, "远程关机报警", 96},  // remote shutdown
    {2, "电源丢失报警", 97},  // power loss
    {2, "组网失败报警", 98},  // networking failure
};
constexpr std::size_t kAlarmPointCount = sizeof kAlarmTable / sizeof kAlarmTable[0];
static_assert(kAlarmPointCount == 29, "the unit has 29 alarm points");

constexpr bool RowsAreSound()
{
    for (const AlarmPoint& point : kAlarmTable) {
        if (point.key >= kAlarmKeyCount) return false;
        // An input of the record's input block, which the stamp follows.
        if (point.input < orvane::kFirstRecordInput) return false;
        if (orvane::RecordOffsetOfInput(point.input) >= offsetof(OrvaneKelvra_Data_t, stamp)) return false;
    }
    return true;
}
static_assert(RowsAreSound(), "every row names a known key and an input of the record");

// The host takes the texts by reference on every cycle, and most names are
// longer than a short-string buffer, so they are built once, when the plug-in
// is loaded, and never again: a cycle allocates nothing. Each distinct text
// exists once; the rows share their key and the code.
struct AlarmTexts {
    std::string keys[kAlarmKeyCount];
    std::string code;
    std::string names[kAlarmPointCount];

    AlarmTexts() : code(kAlarmCode)
    {
        for (std::size_t i = 0; i < kAlarmKeyCount; ++i) keys[i] = kAlarmKeys[i];
        for (std::size_t i = 0; i < kAlarmPointCount; ++i) names[i] = kAlarmTable[i].name;
    }
};

const AlarmTexts kAlarmTexts;

// Alarm kind under which the host files discrete alarm points.
constexpr int kDiscreteAlarmKind = 2;

}  // namespace

void OrvaneKelvra::RunCheckThreshold()
{
    // Modes 1 to 3 (1 being the mode before any configuration) report no
    // alarm points of the unit's own.
    if (b_mode_ == 1 || b_mode_ == 2 || b_mode_ == 3) return;

    const unsigned char* record = RecordBytes();
    for (std::size_t i = 0; i < kAlarmPointCount; ++i) {
        const AlarmPoint& point = kAlarmTable[i];
        const bool state = record[orvane::RecordOffsetOfInput(point.input)] != 0;
        // The host may read alarm_seq during the call; it already holds the
        // next number by then.
        const std::uint16_t seq = alarm_seq;
        alarm_seq = static_cast<std::uint16_t>(seq + 1);
        const std::string& name = kAlarmTexts.names[i];
        CheckThresholdBool(kDiscreteAlarmKind, kAlarmTexts.keys[point.key], kAlarmTexts.code, name, name, state,
                           seq);
    }
}
