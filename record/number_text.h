// A number as the desk tools' JSON writes measured times and a profile's
// values: to the thousandth, the trailing zeros dropped but one ("0.0",
// "186.9", "0.391", "23.5").
#pragma once

#include <cstddef>

namespace kelvra {

// Writes v into buf and returns its length; 0 for what JSON cannot hold (a
// NaN, and an infinity unless `infinity_as_number`, which writes it as
// JsonCpp did, "1e+9999" or "-1e+9999"). The largest double to three
// decimals takes 313 characters.
std::size_t ThousandthsText(double v, bool infinity_as_number, char (&buf)[400]);

}  // namespace kelvra
