// A serial line's settings as both desk tools take them: the speeds, data
// bits, parity and stop bits a Modbus line can run at, the usual short
// notation (19200,8N1), and how a line's settings are said back ("9600 8E1").
// One place, so that orvane-host and kelvra-sim accept the same lines.
#pragma once

#include <stdexcept>
#include <string>

#include "record/line_timing.h"

namespace kelvra {

// The speeds libmodbus can set on a serial line. It sets any other as 9600
// and says so only with its debug output on, so a tool asked for 14400 would
// run at 9600 without a word; both tools refuse it instead.
inline constexpr int kLineSpeeds[] = {110,     300,     600,     1200,    2400,    4800,    9600,   19200,
                                      38400,   57600,   115200,  230400,  460800,  500000,  576000, 921600,
                                      1000000, 1152000, 1500000, 2500000, 3000000, 3500000, 4000000};
// Modbus RTU frames bytes of 8 bits; 7 is for the odd device set up so.
inline constexpr int kFirstDataBits = 7;
inline constexpr int kLastDataBits = 8;
inline constexpr int kFirstStopBits = 1;
inline constexpr int kLastStopBits = 2;

class LineError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

bool IsLineSpeed(int baud);
// "{110,300,...,4000000}", for a message.
std::string LineSpeedList();

// N, E or O from "N", "none", "e", "Even", "odd" ...; throws LineError
// ("X: expected N, E or O (none, even, odd)").
char ParseParity(const std::string& text);

// The usual notation, "19200,8N1" (also "19200 8N1", "19200-8N1", "8E1" or
// "9600" alone, letters in either case); what it leaves out keeps the value
// in `line`. True when it names a speed. Throws LineError saying what to
// write.
bool ParseLineForm(const std::string& text, LineTiming& line);

// "9600 8E1".
std::string LineText(const LineTiming& line);

}  // namespace kelvra
