// The one time format of the desk tools: which texts are times, the seconds
// a replay paces by, and the text a record's stamp and the desk's clock give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "record/iso_time.h"

namespace {

// A bare day passes the first check but not the second, so both answers are pinned for each text.
// The refused rows are mostly one slip away from a good text, which ties a failure to a single
// rule.
TEST(IsoTime, TextsAreTakenOnlyInTheirShapeOnRealDays)
{
    struct Case {
        const char* name;
        const char* text;
        bool time;    // IsIsoTime
        bool second;  // IsIsoSecond
    };
    // The century rows pin the full leap rule: 1900 divides by 100 but not by 400, so its 29
    // February is refused, while 2000 and year 0 divide by 400 and keep theirs. Second 60 is taken
    // as a leap second, 61 is not.
    const Case cases[] = {
        {"a day", "2026-12-18", true, false},
        {"a time to the second", "2026-12-18T12:00:00", true, true},
        {"the last second of a day", "2026-12-31T23:59:59", true, true},
        {"a leap second", "2016-12-31T23:59:60", true, true},
        {"29 February of a leap year", "2024-02-29", true, false},
        {"29 February of a common year", "2023-02-29", false, false},
        {"29 February of a century", "1900-02-29", false, false},
        {"29 February of a fourth century", "2000-02-29T00:00:00", true, true},
        {"29 February of year 0", "0000-02-29", true, false},
        {"year 1", "0001-01-01T00:00:00", true, true},
        {"30 February", "2026-02-30T00:00:00", false, false},
        {"31 April", "2026-04-31", false, false},
        {"day 0", "2026-12-00", false, false},
        {"month 0", "2026-00-18", false, false},
        {"month 13", "2026-13-01", false, false},
        {"hour 24", "2026-12-18T24:00:00", false, false},
        {"minute 60", "2026-12-18T12:60:00", false, false},
        {"second 61", "2026-12-18T12:00:61", false, false},
        {"slashes", "2026/12/18", false, false},
        {"a space for the T", "2026-12-18 12:00:00", false, false},
        {"a small t", "2026-12-18t12:00:00", false, false},
        {"dots in the time", "2026-12-18T12.00.00", false, false},
        {"a line break for the T", "2026-12-18\n12:00:00", false, false},
        {"a letter in the month", "2026-1a-18", false, false},
        {"a sign for the year", "+026-12-18", false, false},
        {"a sign in the hour", "2026-12-18T-1:00:00", false, false},
        {"a blank in the minute", "2026-12-18T12: 0:00", false, false},
        {"empty", "", false, false},
        {"digits alone", "20261218", false, false},
        {"a one-digit day", "2026-12-8", false, false},
        {"no seconds", "2026-12-18T12:00", false, false},
        {"a zone", "2026-12-18T12:00:00Z", false, false},
        {"a fraction", "2026-12-18T12:00:00.5", false, false},
        {"a day and a blank", "2026-12-18 ", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvra::IsIsoTime(c.text), c.time) << c.name << ": " << c.text;
        EXPECT_EQ(kelvra::IsIsoSecond(c.text), c.second) << c.name << ": " << c.text;
    }
}

TEST(IsoTime, SecondsRoundTripAsUtc)
{
    struct Case {
        const char* name;
        const char* text;
        // Signed, since times before 1970 count down from zero: one second before the epoch is -1.
        std::int64_t seconds;
        const char* back;  // nullptr: the text itself
    };
    // Midnight after the 2024 leap day is 19783 days of 86400 seconds, 1709251200, so the day's
    // last second is one less. A leap second has no number of its own: 23:59:60 lands on
    // 1483228800, the same as the next midnight, and so reads back as 2017-01-01T00:00:00.
    const Case cases[] = {
        {"the epoch", "1970-01-01T00:00:00", 0, nullptr},
        {"the second before it", "1969-12-31T23:59:59", -1, nullptr},
        {"a time of day", "2026-12-18T12:00:00", 1797595200, nullptr},
        {"the last second of a leap day", "2024-02-29T23:59:59", 1709251199, nullptr},
        {"the day after a century's February", "1900-03-01T00:00:00", -2203891200, nullptr},
        {"the first of four-digit years", "0001-01-01T00:00:00", kelvra::kFirstIsoSecond, nullptr},
        {"the last of four-digit years", "9999-12-31T23:59:59", kelvra::kLastIsoSecond, nullptr},
        {"a leap second, as the next minute", "2016-12-31T23:59:60", 1483228800, "2017-01-01T00:00:00"},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a call that returned true without storing a result
        // would still fail the comparison.
        std::int64_t seconds = 42;
        ASSERT_TRUE(kelvra::IsoSeconds(c.text, seconds)) << c.name;
        EXPECT_EQ(seconds, c.seconds) << c.name;
        // Formats the table's number, not the parsed one, so an error in one direction cannot
        // cancel out an error in the other.
        EXPECT_EQ(kelvra::IsoOfSeconds(c.seconds), c.back ? c.back : c.text) << c.name;
    }
    // Only a time to the second has seconds, and a refused text leaves them.
    for (const char* text : {"2026-12-18", "2026-02-30T00:00:00", "20261218T120000"}) {
        std::int64_t seconds = 42;
        EXPECT_FALSE(kelvra::IsoSeconds(text, seconds)) << text;
        EXPECT_EQ(seconds, 42) << text;
    }
}

// A bare day widens to its first or last second, both inclusive; a text that already has a time
// comes back unchanged from either function.
TEST(IsoTime, DayBoundsCoverTheWholeDay)
{
    EXPECT_EQ(kelvra::FirstSecond("2026-12-18"), "2026-12-18T00:00:00");
    EXPECT_EQ(kelvra::LastSecond("2026-12-18"), "2026-12-18T23:59:59");
    EXPECT_EQ(kelvra::FirstSecond("2026-12-18T12:00:03"), "2026-12-18T12:00:03");
    EXPECT_EQ(kelvra::LastSecond("2026-12-18T12:00:03"), "2026-12-18T12:00:03");
}

TEST(IsoTime, WritesFieldsThatFitAndNothingElse)
{
    struct Case {
        const char* name;
        kelvra::CivilTime t;
        const char* text;
    };
    // Fields are padded to a minimum width but neither range-checked nor cut. The second row needs
    // 25 characters plus the terminator, which must fit the buffer; the third would need 41 and
    // gives an empty text instead of a truncated one.
    const Case cases[] = {
        {"padded fields", {2027, 1, 2, 3, 4, 5}, "2027-01-02T03:04:05"},
        {"a year past four digits", {65535, 255, 255, 255, 255, 255}, "65535-255-255T255:255:255"},
        {"too long for the buffer", {2000000000, 2000000000, 2000000000, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose: the string comparison below then also shows that the text
        // is terminated, even when nothing fits and the returned length is 0.
        char buf[kelvra::kIsoTextSize];
        EXPECT_EQ(kelvra::WriteIso(c.t, buf), std::string(c.text).size()) << c.name;
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(kelvra::IsoText(c.t), c.text) << c.name;
    }
}

// The desk's clock in its own zone; POSIX zone rules need no zone files.
TEST(IsoTime, LocalTimeIsTheDesksZone)
{
    const char* saved = std::getenv("TZ");
    // Copied before the loop, because setenv may invalidate the pointer getenv returned. The
    // pointer itself is used later just to tell an unset TZ from an empty one.
    const std::string before = saved ? saved : "";
    struct Case {
        const char* zone;
        std::time_t t;
        const char* text;
    };
    // POSIX offsets are what is added to local time to reach UTC, so the sign looks reversed:
    // CST-8 runs eight hours ahead and turns 12:00 into 20:00, while EST5 runs five behind and
    // puts the epoch at 19:00 the day before.
    const Case cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00"},
        {"UTC0", 1797595200, "2026-12-18T12:00:00"},
        {"CST-8", 1797595200, "2026-12-18T20:00:00"},
        {"EST5", 0, "1969-12-31T19:00:00"},
        {"UTC0", std::numeric_limits<std::time_t>::max(), ""},  // past any year the system spells
    };
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the changed TZ now; not every local time conversion is
        // required to reread it.
        tzset();
        char buf[kelvra::kIsoTextSize];
        // These checks are EXPECT, not ASSERT, so a failing row still reaches the code that puts
        // TZ back for the rest of the process.
        EXPECT_EQ(kelvra::WriteLocalIso(c.t, buf), std::string(c.text).size()) << c.zone << " " << c.t;
        EXPECT_STREQ(buf, c.text) << c.zone << " " << c.t;
        EXPECT_EQ(kelvra::LocalIso(c.t), c.text) << c.zone << " " << c.t;
    }
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // The current time has no fixed text to compare with, so its shape is what gets checked.
    EXPECT_TRUE(kelvra::IsIsoSecond(kelvra::LocalIsoNow()));
}

}  // namespace
