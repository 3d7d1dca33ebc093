#include "record/line_timing.h"

#include "record/kelvra_record.h"

namespace kelvra {
namespace {

// An RTU frame ends with a silence of at least 3.5 character times.
constexpr double kFrameGapCharacters = 3.5;

// Slave id, function code and CRC around every PDU; a read's request carries
// its start and count, its answer a byte count and the values.
constexpr int kRtuOverhead = 1 + 1 + 2;
constexpr int kReadRequestBytes = kRtuOverhead + 4;
constexpr int RegisterAnswerBytes(int count) { return kRtuOverhead + 1 + 2 * count; }
constexpr int InputAnswerBytes(int count) { return kRtuOverhead + 1 + (count + 7) / 8; }

constexpr int CycleAnswerBytes()
{
    int bytes = InputAnswerBytes(kInputCount);
    for (const RegisterBlock& b : kRegisterBlocks) bytes += RegisterAnswerBytes(b.count);
    return bytes;
}
constexpr int kCycleReads = static_cast<int>(sizeof kRegisterBlocks / sizeof kRegisterBlocks[0]) + 1;
static_assert(kCycleReads * kReadRequestBytes == 32 && CycleAnswerBytes() == 103, "frame sizes of one poll cycle");

}  // namespace

int CharacterBits(const LineTiming& line) { return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits; }

double CharacterSeconds(const LineTiming& line) { return static_cast<double>(CharacterBits(line)) / line.baud; }

double FrameSeconds(int bytes, const LineTiming& line) { return (bytes + kFrameGapCharacters) * CharacterSeconds(line); }

double ExchangeSeconds(int request_bytes, int answer_bytes, const LineTiming& line)
{
    return FrameSeconds(request_bytes, line) + FrameSeconds(answer_bytes, line);
}

double PollCycleSeconds(const LineTiming& line)
{
    return kCycleReads * FrameSeconds(kReadRequestBytes, line) +
           (CycleAnswerBytes() + kCycleReads * kFrameGapCharacters) * CharacterSeconds(line);
}

}  // namespace kelvra
