// Plain types the host framework passes to and from device drivers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "host/host_api.h"

// Local calendar time to the second, as the host stores it in device records.
// Seven bytes, no padding, every field a single byte so that the value may sit
// at any offset of a packed record:
//   [0] year, low byte      [1] year, high byte (little-endian year, e.g. 2026)
//   [2] month 1..12         [3] day 1..31
//   [4] hour 0..23          [5] minute 0..59      [6] second 0..59
struct ttime {
    std::uint8_t year_lo;
    std::uint8_t year_hi;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
static_assert(sizeof(ttime) == 7, "ttime is seven packed bytes");

// Converts a local time to the host's record form.
HOST_API ttime get_ttime(boost::posix_time::ptime t);

// One threshold rule that the host's checks have collected and that its batch
// check evaluates. Drivers only count, pass on and clear these.
struct HOST_API rule_value {
    std::string key;
    int level = 0;
    float value = 0.0f;
};

// Parity of a raw serial transmission.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };

// The host's per-unit controller; drivers only hold a weak reference to it.
class HOST_API SMDController;
