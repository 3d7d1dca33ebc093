// The air-conditioner's device record: what one poll cycle reads from the
// unit, as the host publishes it, saves it in its history and hands it back
// from its cache. The layout is shared with stored records and must not move;
// kelvra/unit.h describes it for the desk tools too, and the struct is held
// to that description field by field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_types.h"
#include "kelvra/unit.h"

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

namespace orvane::record_layout {
using namespace kelvra::unit;
static_assert(sizeof(OrvaneKelvra_Data_t) == kRecordSize, "the record is 150 bytes");
static_assert(offsetof(OrvaneKelvra_Data_t, data_id) == kDataIdOffset, "data_id first");
static_assert(offsetof(OrvaneKelvra_Data_t, reg_0_19) == kRegisterBlocks[0].offset &&
                  sizeof(OrvaneKelvra_Data_t::reg_0_19) == 2 * kRegisterBlocks[0].count,
              "registers 0..19 where the description puts the first block");
static_assert(offsetof(OrvaneKelvra_Data_t, reg_20_29) == kRegisterBlocks[1].offset &&
                  sizeof(OrvaneKelvra_Data_t::reg_20_29) == 2 * kRegisterBlocks[1].count,
              "registers 20..29 where the description puts the second block");
static_assert(offsetof(OrvaneKelvra_Data_t, reg_47_53) == kRegisterBlocks[2].offset &&
                  sizeof(OrvaneKelvra_Data_t::reg_47_53) == 2 * kRegisterBlocks[2].count,
              "registers 47..53 where the description puts the third block");
static_assert(offsetof(OrvaneKelvra_Data_t, di_34_98) == kInputsOffset &&
                  sizeof(OrvaneKelvra_Data_t::di_34_98) == kInputCount,
              "inputs 34..98 where the description puts them");
static_assert(offsetof(OrvaneKelvra_Data_t, stamp) == kStampOffset && sizeof(ttime) == kStampSize,
              "the stamp at the odd offset 143");
}  // namespace orvane::record_layout
