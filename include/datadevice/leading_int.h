// Whole numbers taken from configuration and command texts.
#pragma once

#include <climits>
#include <string>

namespace orvane {

struct LeadingInt {
    int value;      // saturated at INT_MIN / INT_MAX when the digits overflow
    bool in_range;  // false when the digits do not fit in an int
};

// Reads a text the way atoi does (leading blanks, one optional sign, decimal
// digits up to the first other character, 0 without digits), but defined for
// every text: atoi's result on overflow is undefined, so a number too large
// for an int saturates here and says so.
inline LeadingInt ParseLeadingInt(const std::string& text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

    // Accumulate the magnitude with a cap just above INT_MAX + 1, so that
    // any number of digits is read without overflowing the accumulator.
    constexpr long long kCap = static_cast<long long>(INT_MAX) + 2;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kCap) magnitude = kCap;
    }

    const long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT_MAX) return {INT_MAX, false};
    if (signed_value < INT_MIN) return {INT_MIN, false};
    return {static_cast<int>(signed_value), true};
}

}  // namespace orvane
