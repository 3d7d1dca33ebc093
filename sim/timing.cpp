#include <algorithm>

#include "sim/simulator.h"

namespace kelvra_sim {

namespace {
// Below about 19200 bit/s the 3.5 characters exceed this anyway; above, the
// Modbus serial line guide fixes the gap at 1.75 ms, and a pty or USB adapter
// cannot keep finer time than a couple of milliseconds.
constexpr double kLeastEndOfFrameSeconds = 0.002;
}  // namespace

double EndOfFrameSeconds(const LineTiming& line)
{
    // An empty frame is just the 3.5-character silence.
    return std::max(FrameSeconds(0, line), kLeastEndOfFrameSeconds);
}

}  // namespace kelvra_sim
