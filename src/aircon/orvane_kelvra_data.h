// The air-conditioner's device record: what one poll cycle reads from the
// unit, as the host publishes it, saves it in its history and hands it back
// from its cache. The layout is shared with stored records and must not move.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_types.h"

#pragma pack(push, 1)
struct OrvaneKelvra_Data_t {
    std::uint32_t data_id;       // the device's DataId()
    std::uint16_t reg_0_19[20];  // holding registers 0..19, as the host's table holds them
    std::uint16_t reg_20_29[10]; // holding registers 20..29
    std::uint16_t reg_47_53[7];  // holding registers 47..53
    std::uint8_t di_34_98[65];   // discrete inputs 34..98, one byte each, non-zero: on
    ttime stamp;                 // local time of the last completed cycle
};
#pragma pack(pop)

static_assert(sizeof(OrvaneKelvra_Data_t) == 150, "the record is 150 bytes");
static_assert(offsetof(OrvaneKelvra_Data_t, data_id) == 0, "data_id at 0");
static_assert(offsetof(OrvaneKelvra_Data_t, reg_0_19) == 4, "registers 0..19 at 4");
static_assert(offsetof(OrvaneKelvra_Data_t, reg_20_29) == 44, "registers 20..29 at 44");
static_assert(offsetof(OrvaneKelvra_Data_t, reg_47_53) == 64, "registers 47..53 at 64");
static_assert(offsetof(OrvaneKelvra_Data_t, di_34_98) == 78, "discrete inputs 34..98 at 78");
static_assert(offsetof(OrvaneKelvra_Data_t, stamp) == 143, "stamp at the odd offset 143");

namespace orvane {

// First discrete input of the record's input block.
constexpr int kFirstRecordInput = 34;

// Record offset of discrete input `input` (34..98).
constexpr std::size_t RecordOffsetOfInput(int input)
{
    return offsetof(OrvaneKelvra_Data_t, di_34_98) + static_cast<std::size_t>(input - kFirstRecordInput);
}
static_assert(RecordOffsetOfInput(34) == 78 && RecordOffsetOfInput(98) == 142, "input a lies at a + 44");

}  // namespace orvane
