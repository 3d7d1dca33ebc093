// A control command as the desk host's --command gives it: CODE[:ARG], its
// argument as the code's row of record/command_table.h takes it (a 16-bit
// number, none, or a JSON text). Any other code is sent as it is, with its
// argument's text if one is given.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace desk {

struct Command {
    std::string given;                // CODE[:ARG] as given
    int code = 0;
    std::string text;                 // as given after the colon
    std::vector<unsigned char> in;    // the bytes DeviceIoControl receives
};

class CommandError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws CommandError with one line saying what is wrong.
Command ParseCommand(const std::string& given);

// A non-empty run of decimal digits, as a number is given on the command
// line or in a query string.
bool AllDigits(const std::string& s);

// Why the driver put nothing on the wire for a command it was given, as its
// command table has it: "the tenfold of 7000, 70000, does not fit the 16-bit
// register 29". `result` is what DeviceIoControl returned.
std::string WhyNothingWritten(const Command& command, int result);

// The command lines of --help, one per code (codes with the same words share
// one), each ending in a newline.
std::string CommandHelp();

}  // namespace desk
