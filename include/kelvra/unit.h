// The air-conditioning unit's fixed facts, written once: where a poll cycle's
// registers and inputs lie in the 150-byte record, the 29 alarm points the
// driver reports, and the writes its control commands make. The plug-in
// drives its poll, alarm check and commands from these tables; the desk tools
// decode, name and explain the same rows. Only constants live here: no heap,
// no function that runs at load, nothing either side would have to link.
//
// The tables are constexpr at namespace scope and so private to each file
// that includes them: a file that does not use one costs nothing for it, and
// the plug-in exports no symbol of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::unit {

// ---- The record: data id, three register blocks, the input block, stamp ----

constexpr std::size_t kRecordSize = 150;
constexpr std::size_t kDataIdOffset = 0;

// A block of holding registers that one read of the poll cycle fetches, with
// where the record keeps it, two bytes per register in address order.
struct RegisterBlock {
    int first;
    int count;
    std::size_t offset;
};
// Registers 30..46 and everything past 53 hold nothing the site reads.
// clang-format off
constexpr RegisterBlock kRegisterBlocks[] = {
//   first count offset
    {0,    20,   4},
    {20,   10,   44},
    {47,   7,    64},
};
// clang-format on
constexpr std::size_t kRegisterBlockCount = sizeof kRegisterBlocks / sizeof kRegisterBlocks[0];
constexpr int kRecordRegisterCount = 37;

// Discrete inputs 34..98, one byte each, non-zero for on.
constexpr int kFirstInput = 34;
constexpr int kInputCount = 65;
constexpr std::size_t kInputsOffset = 78;

// The host's 7-byte local time of the last completed cycle, at an odd offset.
constexpr std::size_t kStampOffset = 143;
constexpr std::size_t kStampSize = 7;

// Record offset of discrete input `input` (34..98).
constexpr std::size_t OffsetOfInput(int input) { return kInputsOffset + static_cast<std::size_t>(input - kFirstInput); }

// Record offset of holding register `address`; 0 (the data id's) for one the
// record does not hold.
constexpr std::size_t OffsetOfRegister(int address)
{
    for (const RegisterBlock& b : kRegisterBlocks)
        if (address >= b.first && address < b.first + b.count)
            return b.offset + 2 * static_cast<std::size_t>(address - b.first);
    return 0;
}

constexpr bool LayoutIsSound()
{
    std::size_t at = kDataIdOffset + 4;
    int registers = 0;
    for (const RegisterBlock& b : kRegisterBlocks) {
        if (b.offset != at) return false;
        at += 2 * static_cast<std::size_t>(b.count);
        registers += b.count;
    }
    return registers == kRecordRegisterCount && at == kInputsOffset && kInputsOffset + kInputCount == kStampOffset &&
           kStampOffset + kStampSize == kRecordSize;
}
static_assert(LayoutIsSound(), "the blocks follow one another from the data id to the stamp, 150 bytes in all");
static_assert(OffsetOfInput(34) == 78 && OffsetOfInput(98) == 142, "input a lies at a + 44");

// ---- The alarm points ----

// The threshold keys under which the host files the unit's alarm points, and
// the one alarm code they all carry. The texts are held in place as
// character arrays rather than pointers: a table of pointers in a shared
// library costs a relocation per entry, and the gateway's flash pays for each.
constexpr char kAlarmKeys[][sizeof "OrvaneKelvra_0"] = {"OrvaneKelvra_0", "OrvaneKelvra_1", "OrvaneKelvra_2"};
constexpr std::size_t kAlarmKeyCount = sizeof kAlarmKeys / sizeof kAlarmKeys[0];
constexpr char kAlarmCode[] = "12017";

// The longest name has six characters of three UTF-8 bytes each; a longer one
// does not compile.
constexpr std::size_t kLongestAlarmName = 6 * 3;

// One discrete input of the record, reported to the host under a key with
// the unit's own (Chinese, UTF-8) name, in the order of this table.
struct AlarmPoint {
    std::uint8_t key;  // index into kAlarmKeys
    char name[kLongestAlarmName + 1];
    std::uint8_t input;  // discrete-input address
};

// clang-format off
constexpr AlarmPoint kAlarmPoints[] = {
//   key name              input
    {0,  "远程温度故障",  59},
    {1,  "高温报警",      60},
    {2,  "低温报警",      61},
    {2,  "高湿报警",      62},
    {2,  "低湿报警",      63},
    {2,  "高压报警",      64},
    {2,  "高压锁定",      65},
    {2,  "低压报警",      68},
    {2,  "低压锁定",      69},
    {2,  "防雷告警",      70},
    {2,  "远程告警",      71},
    {2,  "排气报警",      72},
    {2,  "排气锁定",      73},
    {2,  "加湿过流",      74},
    {2,  "内风机故障",    76},
    {2,  "地板溢水",      77},
    {0,  "气流丢失",      78},
    {1,  "过滤网堵",      79},
    {2,  "加湿器故障",    80},
    {2,  "加热器故障",    81},
    {2,  "回风温度故障",  83},
    {2,  "回风湿度故障",  84},
    {2,  "冷凝压力故障",  87},
    {2,  "烟感告警",      89},
    {2,  "缺相告警",      90},
    {2,  "相序错误",      91},
    {2,  "远程关机报警",  96},
    {2,  "电源丢失报警",  97},
    {2,  "组网失败报警",  98},
};
// clang-format on
constexpr std::size_t kAlarmPointCount = sizeof kAlarmPoints / sizeof kAlarmPoints[0];
static_assert(kAlarmPointCount == 29, "the unit has 29 alarm points");

constexpr bool AlarmRowsAreSound()
{
    int before = 0;
    for (const AlarmPoint& point : kAlarmPoints) {
        if (point.key >= kAlarmKeyCount) return false;
        if (point.input < kFirstInput || point.input >= kFirstInput + kInputCount) return false;
        // Each input once, in address order: a row moved or doubled fails here.
        if (point.input <= before) return false;
        before = point.input;
    }
    return true;
}
static_assert(AlarmRowsAreSound(), "every row names a known key and an input of the record, in address order");

// ---- The control commands' writes ----

// What the commands write. Registers 26 and 29 hold the unit's two set points
// in tenths, so both argument forms are scaled by kSetPointScale.
constexpr int kRegisterStop = 8;
constexpr int kRegisterSetPoint1 = 26;
constexpr int kRegisterSetPoint2 = 29;
constexpr int kCoilUnitSwitch = 41;  // a coil: never read, not in the record
constexpr int kSetPointScale = 10;

enum class Target { kHoldingRegister, kCoil };
enum class ValueFrom {
    kFixed,            // the row's own value
    kTenfoldArgument,  // ten times the 16-bit argument of a plain code
    kTenfoldSetValue,  // ten times the number the JSON "SetValue" text starts with
};

// The tenfold values each scaled form writes; any other writes nothing.
// The plain codes take an unsigned argument; the JSON form's register may
// be read as a signed or an unsigned 16-bit number.
constexpr long long kTenfoldArgumentMin = 0, kTenfoldArgumentMax = 0xFFFF;
constexpr long long kTenfoldSetValueMin = -32768, kTenfoldSetValueMax = 0xFFFF;

// The JSON commands, matched by code and "signal_id".
constexpr int kCodeJsonSetPoint = 310;
constexpr int kCodeJsonCoil = 320;

// One write a command makes. Plain codes carry no signal identifier.
struct CommandWrite {
    int code;
    const char* signal_id;  // nullptr for a plain code
    int state;              // what request_state records while the write is under way
    Target target;
    int address;
    ValueFrom value;
    int fixed;  // the value written when `value` is kFixed
};

// clang-format off
constexpr CommandWrite kCommandWrites[] = {
//   code signal_id       state target                    address             value                         fixed
    {100, nullptr,        100,  Target::kHoldingRegister, kRegisterStop,      ValueFrom::kFixed,            0},
    {102, nullptr,        102,  Target::kCoil,            kCoilUnitSwitch,    ValueFrom::kFixed,            1},
    {106, nullptr,        106,  Target::kHoldingRegister, kRegisterSetPoint1, ValueFrom::kTenfoldArgument,  0},
    {110, nullptr,        110,  Target::kHoldingRegister, kRegisterSetPoint2, ValueFrom::kTenfoldArgument,  0},
    {310, "6016A2101001", 106,  Target::kHoldingRegister, kRegisterSetPoint1, ValueFrom::kTenfoldSetValue,  0},
    {310, "150800310010", 106,  Target::kHoldingRegister, kRegisterSetPoint1, ValueFrom::kTenfoldSetValue,  0},
    {310, "150800340010", 110,  Target::kHoldingRegister, kRegisterSetPoint2, ValueFrom::kTenfoldSetValue,  0},
    {320, "140800280010", 100,  Target::kCoil,            kCoilUnitSwitch,    ValueFrom::kFixed,            0},
    {320, "140800300010", 102,  Target::kCoil,            kCoilUnitSwitch,    ValueFrom::kFixed,            1},
};
// clang-format on
constexpr std::size_t kCommandWriteCount = sizeof kCommandWrites / sizeof kCommandWrites[0];

constexpr bool CommandRowsAreSound()
{
    for (const CommandWrite& w : kCommandWrites) {
        const bool json = w.code == kCodeJsonSetPoint || w.code == kCodeJsonCoil;
        if (json != (w.signal_id != nullptr)) return false;
        // A register the commands write is one the record shows back.
        if (w.target == Target::kHoldingRegister && OffsetOfRegister(w.address) == 0) return false;
        if (w.target == Target::kCoil && w.value != ValueFrom::kFixed) return false;
        // The set-point forms write through the JSON path only where the code says so.
        if ((w.value == ValueFrom::kTenfoldSetValue) != (w.code == kCodeJsonSetPoint)) return false;
        // No command state is a poll step (1..4), so a command ends a cycle.
        if (w.state >= 1 && w.state <= 4) return false;
    }
    return true;
}
static_assert(CommandRowsAreSound(), "JSON rows carry a signal id, plain ones none; written registers are recorded");

}  // namespace kelvra::unit
