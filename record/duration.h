// How long, as both desk tools take it: a number with its unit (500ms, 2s,
// 1.5min, 1h, 1d), or a bare number in the option's own unit as before
// (orvane-host's --interval in ms, kelvra-sim's --duration in seconds).
#pragma once

#include <stdexcept>
#include <string>

namespace kelvra {

class DurationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Seconds in `text`; a bare number counts `bare_unit_seconds` each (0.001
// for an option in ms). Throws DurationError ("abc: not a duration; write
// e.g. 500ms, 2s, 5min or 1h").
double ParseSeconds(const std::string& text, double bare_unit_seconds);

}  // namespace kelvra
