// How long the unit's traffic takes on an RTU line: characters at the line's
// bits per character, and the 3.5-character silence that ends every frame.
// The master reports a cycle's floor with it and the simulated unit paces
// its answers by it, so both count the same way.
#pragma once

namespace kelvra {

struct LineTiming {
    int baud = 9600;
    char parity = 'E';  // N, E or O
    int data_bits = 8;
    int stop_bits = 1;
};

// Start bit, data bits, parity bit and stop bits: 11 for 8E1, 10 for 8N1.
int CharacterBits(const LineTiming& line);
double CharacterSeconds(const LineTiming& line);
// A frame of `bytes` characters followed by the 3.5-character silence that
// ends an RTU frame.
double FrameSeconds(int bytes, const LineTiming& line);
// A request and its answer, each with its closing silence.
double ExchangeSeconds(int request_bytes, int answer_bytes, const LineTiming& line);
// The least a whole poll cycle takes: the four reads of the record's blocks
// (32 request and 103 answer bytes in all), eight frames.
double PollCycleSeconds(const LineTiming& line);

}  // namespace kelvra
