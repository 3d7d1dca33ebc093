#include <cstddef>
#include <cstdint>
#include <string>

#include "aircon/orvane_kelvra.h"
#include "kelvra/unit.h"

namespace {

using kelvra::unit::kAlarmKeyCount;
using kelvra::unit::kAlarmPointCount;
using kelvra::unit::kAlarmPoints;

// The host takes the texts by reference on every cycle, and most names are
// longer than a short-string buffer, so they are built once, when the plug-in
// is loaded, and never again: a cycle allocates nothing. Each distinct text
// exists once; the rows share their key and the code.
struct AlarmTexts {
    std::string keys[kAlarmKeyCount];
    std::string code;
    std::string names[kAlarmPointCount];

    AlarmTexts() : code(kelvra::unit::kAlarmCode)
    {
        for (std::size_t i = 0; i < kAlarmKeyCount; ++i) keys[i] = kelvra::unit::kAlarmKeys[i];
        for (std::size_t i = 0; i < kAlarmPointCount; ++i) names[i] = kAlarmPoints[i].name;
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
        const kelvra::unit::AlarmPoint& point = kAlarmPoints[i];
        const bool state = record[kelvra::unit::OffsetOfInput(point.input)] != 0;
        // The host may read alarm_seq during the call; it already holds the
        // next number by then.
        const std::uint16_t seq = alarm_seq;
        alarm_seq = static_cast<std::uint16_t>(seq + 1);
        const std::string& name = kAlarmTexts.names[i];
        CheckThresholdBool(kDiscreteAlarmKind, kAlarmTexts.keys[point.key], kAlarmTexts.code, name, name, state,
                           seq);
    }
}
