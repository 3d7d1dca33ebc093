#include <string>

#include "aircon/orvane_kelvra.h"

namespace {

// The unit's alarm points: each row reports one discrete input of the record
// to the host under a threshold key. The strings are built once, when the
// plug-in is loaded: the host takes them by reference on every cycle, and
// most names are longer than a short-string buffer.
struct AlarmPoint {
    std::string key;
    std::string code;
    std::string name;
    int input;  // discrete-input address, 59..98
};

const AlarmPoint kAlarmTable[] = {
    // key               code     name              input
    {"OrvaneKelvra_0", "12017", "远程温度故障", 59},  // remote temperature fault
    {"OrvaneKelvra_1", "12017", "高温报警", 60},      // high temperature
    {"OrvaneKelvra_2", "12017", "低温报警", 61},      // low temperature
    {"OrvaneKelvra_2", "12017", "高湿报警", 62},      // high humidity
    {"OrvaneKelvra_2", "12017", "低湿报警", 63},      // low humidity
    {"OrvaneKelvra_2", "12017", "高压报警", 64},      // high pressure
    {"OrvaneKelvra_2", "12017", "高压锁定", 65},      // high pressure lockout
    {"OrvaneKelvra_2", "12017", "低压报警", 68},      // low pressure
    {"OrvaneKelvra_2", "12017", "低压锁定", 69},      // low pressure lockout
    {"OrvaneKelvra_2", "12017", "防雷告警", 70},      // lightning protection
    {"OrvaneKelvra_2", "12017", "远程告警", 71},      // remote alarm
    {"OrvaneKelvra_2", "12017", "排气报警", 72},      // discharge
    {"OrvaneKelvra_2", "12017", "排气锁定", 73},      // discharge lockout
    {"OrvaneKelvra_2", "12017", "加湿过流", 74},      // humidifier over-current
    {"OrvaneKelvra_2", "12017", "内风机故障", 76},    // indoor fan fault
    {"OrvaneKelvra_2", "12017", "地板溢水", 77},      // water on the floor
    {"OrvaneKelvra_0", "12017", "气流丢失", 78},      // loss of airflow
    {"OrvaneKelvra_1", "12017", "过滤网堵", 79},      // filter clogged
    {"OrvaneKelvra_2", "12017", "加湿器故障", 80},    // humidifier fault
    {"OrvaneKelvra_2", "12017", "加热器故障", 81},    // heater fault
    {"OrvaneKelvra_2", "12017", "回风温度故障", 83},  // return-air temperature fault
    {"OrvaneKelvra_2", "12017", "回风湿度故障", 84},  // return-air humidity fault
    {"OrvaneKelvra_2", "12017", "冷凝压力故障", 87},  // condensing pressure fault
    {"OrvaneKelvra_2", "12017", "烟感告警", 89},      // smoke detector
    {"OrvaneKelvra_2", "12017", "缺相告警", 90},      // phase loss
    {"OrvaneKelvra_2", "12017", "相序错误", 91},      // phase sequence error
    {"OrvaneKelvra_2", "12017", "远程关机报警", 96},  // remote shutdown
    {"OrvaneKelvra_2", "12017", "电源丢失报警", 97},  // power loss
    {"OrvaneKelvra_2", "12017", "组网失败报警", 98},  // networking failure
};
static_assert(sizeof kAlarmTable / sizeof kAlarmTable[0] == 29, "the unit has 29 alarm points");

// Alarm kind under which the host files discrete alarm points.
constexpr int kDiscreteAlarmKind = 2;

}  // namespace

void OrvaneKelvra::RunCheckThreshold()
{
    // Modes 1 to 3 (1 being the mode before any configuration) report no
    // alarm points of the unit's own.
    if (b_mode_ == 1 || b_mode_ == 2 || b_mode_ == 3) return;

    const unsigned char* record = RecordBytes();
    for (const AlarmPoint& point : kAlarmTable) {
        const bool state = record[orvane::RecordOffsetOfInput(point.input)] != 0;
        // The host may read alarm_seq during the call; it already holds the
        // next number by then.
        const std::uint16_t seq = alarm_seq;
        alarm_seq = static_cast<std::uint16_t>(seq + 1);
        CheckThresholdBool(kDiscreteAlarmKind, point.key, point.code, point.name, point.name, state, seq);
    }
}
