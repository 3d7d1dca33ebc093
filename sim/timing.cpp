#include <algorithm>

#include "sim/simulator.h"

namespace kelvra_sim {

namespace {
// An RTU frame ends with a silence of at least 3.5 character times.
constexpr double kFrameGapCharacters = 3.5;
// Below about 19200 bit/s the 3.5 characters exceed this anyway; above, the
// Modbus serial line guide fixes the gap at 1.75 ms, and a pty or USB adapter
// cannot keep finer time than a couple of milliseconds.
constexpr double kLeastEndOfFrameSeconds = 0.002;
}  // namespace

int CharacterBits(const LineTiming& line) { return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits; }

double CharacterSeconds(const LineTiming& line) { return static_cast<double>(CharacterBits(line)) / line.baud; }

double FrameSeconds(int bytes, const LineTiming& line)
{
    return (bytes + kFrameGapCharacters) * CharacterSeconds(line);
}

double ExchangeSeconds(int request_bytes, int answer_bytes, const LineTiming& line)
{
    return FrameSeconds(request_bytes, line) + FrameSeconds(answer_bytes, line);
}

double EndOfFrameSeconds(const LineTiming& line)
{
    return std::max(kFrameGapCharacters * CharacterSeconds(line), kLeastEndOfFrameSeconds);
}

}  // namespace kelvra_sim
