// The slave ids a line can address, for every tool that polls, plays or
// names a unit: 1..247 on a serial line (0 is its broadcast, 248..255 are
// reserved); a Modbus TCP unit id is a byte, and many TCP devices answer
// only 255 (or 0).
#pragma once

#include <string>

namespace kelvra {

struct SlaveIds {
    int first;
    int last;

    bool Holds(int id) const { return id >= first && id <= last; }
    // "1..247", or with `between` " to ": "1 to 247".
    std::string Range(const char* between = "..") const
    {
        return std::to_string(first) + between + std::to_string(last);
    }
};
inline constexpr SlaveIds kSerialSlaveIds{1, 247};
inline constexpr SlaveIds kTcpUnitIds{0, 255};

}  // namespace kelvra
