/*
 * Splits the text at the first character that is neither digit nor point, checks the number, then
 * matches the rest exactly, case included, against the unit table. Failures all leave through one
 * lambda that throws.
 */
#include "record/duration.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kelvra {
namespace {

struct Unit {
    const char* name;
    double seconds;
};
constexpr Unit kUnits[] = {
    {"ms", 0.001}, {"s", 1}, {"min", 60}, {"m", 60}, {"h", 3600}, {"d", 86400},
};

}  // namespace

double ParseSeconds(const std::string& text, double bare_unit_seconds)
{
    const auto fail = [&text]() -> double {
        throw DurationError(text + ": not a duration; write e.g. 500ms, 2s, 5min or 1h");
    };
    // strtod alone would take "inf", "nan" and hexadecimal; a duration is
    // digits with at most one point.
    const std::size_t number_end = text.find_first_not_of("0123456789.");
    const std::string number = text.substr(0, number_end);
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return fail();
    // strtod never clears errno, so an ERANGE left by an earlier call would refuse a good number.
    errno = 0;
    const double value = std::strtod(number.c_str(), nullptr);
    if (errno == ERANGE || !std::isfinite(value)) return fail();
    std::string unit = number_end == std::string::npos ? "" : text.substr(number_end);
    // One blank is dropped: "5 min" gives 300, two blanks fail, and "5 " counts as a bare number.
    if (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    if (unit.empty()) return value * bare_unit_seconds;
    for (const Unit& u : kUnits)
        if (unit == u.name) return value * u.seconds;
    return fail();
}

}  // namespace kelvra
