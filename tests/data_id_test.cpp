// The one reader of data-id text behind --data-id, a CSV's data_id cells
// and the dashboard's history query.
#include <gtest/gtest.h>

#include <string_view>

#include "record/data_id.h"

namespace {

// Runs ParseDataId over a table of texts and checks whether each gives an id, and which. Only
// decimal digits are taken, leading zeros included, up to 4294967295, the top of 32 bits. The
// twenty-digit row is the 64-bit maximum, whose low 32 bits are a valid id, so a reader that
// merely truncated would fail here.
TEST(DataId, TextsAreTakenOrRefused)
{
    struct Case {
        const char* name;
        // A view with its own length, so that a row can hold a zero byte: "258\0" is passed as 4
        // bytes.
        std::string_view text;
        bool taken;
        std::uint32_t id;
    };
    const Case cases[] = {
        {"zero", "0", true, 0},
        {"a unit's id", "258", true, 258},
        {"leading zeros", "000258", true, 258},
        {"zeros alone", "0000", true, 0},
        {"the highest", "4294967295", true, 4294967295u},
        {"the highest behind zeros", "0004294967295", true, 4294967295u},
        {"empty", "", false, 0},
        {"plus sign", "+258", false, 0},
        {"minus sign", "-1", false, 0},
        {"minus zero", "-0", false, 0},
        {"leading blank", " 258", false, 0},
        {"trailing blank", "258 ", false, 0},
        {"hexadecimal", "0x102", false, 0},
        {"fraction", "258.0", false, 0},
        {"a zero byte after it", std::string_view("258\0", 4), false, 0},
        {"one past the highest", "4294967296", false, 0},
        {"twenty digits", "18446744073709551615", false, 0},
        {"twenty-one digits", "100000000000000000000", false, 0},
    };
    for (const Case& c : cases) {
        const std::optional<std::uint32_t> id = kelvra::ParseDataId(c.text);
        EXPECT_EQ(id.has_value(), c.taken) << c.name;
        if (id && c.taken) EXPECT_EQ(*id, c.id) << c.name;
    }
}

}  // namespace
