#include "record/iso_time.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <boost/date_time/c_time.hpp>
#include <boost/date_time/gregorian_calendar.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/year_month_day.hpp>

namespace kelvra {

namespace {

// Boost's calendar on plain numbers: boost::gregorian::date stops at the
// years 1400 to 9999, and a text of year 0000 to 1399 has always been a
// time here.
using Ymd = boost::date_time::year_month_day_base<int, int, int>;
using Calendar = boost::date_time::gregorian_calendar_base<Ymd, std::int64_t>;

constexpr std::int64_t kUnixDay = Calendar::day_number(Ymd(1970, 1, 1));
constexpr std::int64_t kSecondsPerDay = 86400;

// The shape every accepted text has, a digit where this holds '9'; a day
// alone is its first kIsoDateLength characters.
constexpr char kShape[] = "9999-99-99T99:99:99";
static_assert(sizeof kShape - 1 == kIsoTimeLength);

// Whether `t` is a day alone or a time to the second, digit by digit and
// separator by separator: the calendar's own readers take other forms too
// ("20261218"), and throw on some.
bool Shaped(const std::string& t)
{
    if (t.size() != kIsoDateLength && t.size() != kIsoTimeLength) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool digit = t[i] >= '0' && t[i] <= '9';
        if (kShape[i] == '9' ? !digit : t[i] != kShape[i]) return false;
    }
    return true;
}

// The field at [at, at + count) of a text Shaped takes.
int Field(const std::string& t, std::size_t at, std::size_t count)
{
    int value = 0;
    std::from_chars(t.data() + at, t.data() + at + count, value);
    return value;
}

CivilTime Fields(const std::string& t)
{
    CivilTime c;
    c.year = Field(t, 0, 4), c.month = Field(t, 5, 2), c.day = Field(t, 8, 2);
    if (t.size() == kIsoTimeLength) c.hour = Field(t, 11, 2), c.minute = Field(t, 14, 2), c.second = Field(t, 17, 2);
    return c;
}

bool OnTheCalendar(const CivilTime& c)
{
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= Calendar::end_of_month_day(c.year, c.month) &&
           c.hour <= 23 && c.minute <= 59 && c.second <= 60;
}

}  // namespace

std::size_t WriteIso(const CivilTime& t, char (&buf)[kIsoTextSize])
{
    const int n = std::snprintf(buf, kIsoTextSize, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
    if (n > 0 && static_cast<std::size_t>(n) < kIsoTextSize) return static_cast<std::size_t>(n);
    buf[0] = '\0';
    return 0;
}

std::string IsoText(const CivilTime& t)
{
    char buf[kIsoTextSize];
    return std::string(buf, WriteIso(t, buf));
}

bool IsIsoTime(const std::string& text) { return Shaped(text) && OnTheCalendar(Fields(text)); }

bool IsIsoSecond(const std::string& text) { return text.size() == kIsoTimeLength && IsIsoTime(text); }

std::string WhyNotIsoTime(const std::string& text)
{
    return IsIsoTime(text) ? "" : "\"" + text + "\" is not a time like 2026-12-18 or 2026-12-18T12:00:00";
}

std::string FirstSecond(const std::string& bound)
{
    return bound.size() == kIsoDateLength ? bound + "T00:00:00" : bound;
}

std::string LastSecond(const std::string& bound)
{
    return bound.size() == kIsoDateLength ? bound + "T23:59:59" : bound;
}

bool IsoSeconds(const std::string& text, std::int64_t& seconds)
{
    if (!IsIsoSecond(text)) return false;
    const CivilTime c = Fields(text);
    const std::int64_t days = Calendar::day_number(Ymd(c.year, c.month, c.day)) - kUnixDay;
    seconds = days * kSecondsPerDay + boost::posix_time::time_duration(c.hour, c.minute, c.second).total_seconds();
    return true;
}

std::string IsoOfSeconds(std::int64_t seconds)
{
    // Floor division: a time before 1970 is still a day and a time of it.
    std::int64_t days = seconds / kSecondsPerDay, rest = seconds % kSecondsPerDay;
    if (rest < 0) --days, rest += kSecondsPerDay;
    const Ymd d = Calendar::from_day_number(kUnixDay + days);
    const boost::posix_time::time_duration of_day = boost::posix_time::seconds(rest);
    return IsoText({d.year, d.month, d.day, static_cast<int>(of_day.hours()), static_cast<int>(of_day.minutes()),
                    static_cast<int>(of_day.seconds())});
}

std::size_t WriteLocalIso(std::time_t t, char (&buf)[kIsoTextSize])
{
    std::tm local{};
    try {
        boost::date_time::c_time::localtime(&t, &local);
    } catch (const std::runtime_error&) {
        buf[0] = '\0';
        return 0;
    }
    return WriteIso({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec},
                    buf);
}

std::string LocalIso(std::time_t t)
{
    char buf[kIsoTextSize];
    return std::string(buf, WriteLocalIso(t, buf));
}

std::string LocalIsoNow() { return LocalIso(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())); }

}  // namespace kelvra
