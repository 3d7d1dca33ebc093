// The desk tools' one spelling of a time: ISO 8601 to the second with no
// zone, "2026-12-18T12:00:00", or a day alone, "2026-12-18", where a bound
// takes a whole day. Records' stamps, history rows, listings, replays and
// pages all read and write it here, and because every field has a fixed
// width, text order is time order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kelvra {

constexpr std::size_t kIsoDateLength = 10;  // 2026-12-18
constexpr std::size_t kIsoTimeLength = 19;  // 2026-12-18T12:00:00

// A time field by field, as a record's stamp or the desk's clock gives it.
struct CivilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Room for the text of any time a record can stamp: a year past four digits
// still fits.
constexpr std::size_t kIsoTextSize = 32;

// `t` as text into `buf`, without the heap, for views that write a time on
// every cycle; returns its length, 0 where it would not fit.
std::size_t WriteIso(const CivilTime& t, char (&buf)[kIsoTextSize]);
std::string IsoText(const CivilTime& t);

// True for "2026-12-18T12:00:00" and "2026-12-18", on days the calendar has
// (proleptic Gregorian, years 0000 to 9999); a second may be 60, a leap
// second. A day that no calendar has would only ever match nothing.
bool IsIsoTime(const std::string& text);
// The same for a time to the second only, as records are stamped.
bool IsIsoSecond(const std::string& text);
// "" for a text IsIsoTime takes, else what a bound's user is told of it.
std::string WhyNotIsoTime(const std::string& text);

// A bound as rows spell their times, so that a text comparison with a row's
// is a time comparison: a day alone from its first second or through its
// last, a time to the second as it is.
std::string FirstSecond(const std::string& bound);
std::string LastSecond(const std::string& bound);

// Seconds since 1970-01-01T00:00:00 of a time to the second, read as UTC:
// stamps carry no zone, so only differences between them mean anything, and
// a leap second is the next minute's first. False, leaving `seconds` as it
// was, for a text IsIsoSecond refuses.
bool IsoSeconds(const std::string& text, std::int64_t& seconds);
// The time to the second those seconds are, for seconds within the span
// below.
std::string IsoOfSeconds(std::int64_t seconds);

// The span of times that text of four-digit years spells, as IsoSeconds
// reads them.
constexpr std::int64_t kFirstIsoSecond = -62135596800;  // 0001-01-01T00:00:00
constexpr std::int64_t kLastIsoSecond = 253402300799;   // 9999-12-31T23:59:59

// The desk's local time of `t`, as history rows are stamped; 0 and "" where
// the system cannot give one.
std::size_t WriteLocalIso(std::time_t t, char (&buf)[kIsoTextSize]);
std::string LocalIso(std::time_t t);
std::string LocalIsoNow();

}  // namespace kelvra
