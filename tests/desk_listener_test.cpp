// The desk host's listener on a full line: every host call lands with its
// own unit, whatever order the units were added in and however the calls of
// the units follow one another.
#include <algorithm>
#include <array>
#include <random>

#include <gtest/gtest.h>

#include "desk/cycle_listener.h"

namespace orvane_test {
namespace {

TEST(CycleListenerTest, EveryCallReachesItsOwnUnitAmongAFullLine)
{
    constexpr int kUnits = 247;
    std::array<char, kUnits> devices{};  // stand-ins: only their addresses matter
    std::vector<int> order(kUnits);
    for (int i = 0; i < kUnits; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));

    desk::CycleListener listener;
    for (int i : order) listener.Add(&devices[i], i + 1, 1000u + static_cast<unsigned>(i));
    const std::size_t retained = listener.RetainedBytes();

    std::array<unsigned char, kelvra::kRecordSize> record{};
    // Calls of one unit in a run, then of units in turn, then back and forth.
    std::vector<int> calls = {5, 5, 5, 200, 0, 246, 246, 17};
    for (int i : order) calls.push_back(i);
    for (int i = 0; i < kUnits; ++i) calls.push_back(i % 2 == 0 ? i : kUnits - i);
    for (int i : calls) {
        hostsim::Event e;
        e.op = "SendSP";
        e.device = &devices[i];
        record.fill(static_cast<unsigned char>(i));
        e.bytes = record.data();
        e.byte_count = record.size();
        listener.OnHostCall(e);
        const desk::UnitCycle* u = listener.Find(&devices[i]);
        ASSERT_NE(nullptr, u) << "unit " << i;
        EXPECT_EQ(i + 1, u->slave);
        EXPECT_EQ(1000u + static_cast<unsigned>(i), u->data_id);
        EXPECT_TRUE(u->have_published);
        EXPECT_EQ(static_cast<unsigned char>(i), u->published[0]) << "unit " << i;
    }
    // Each unit holds what was published last for it, and no other's.
    for (int i = 0; i < kUnits; ++i)
        EXPECT_EQ(static_cast<unsigned char>(i), listener.Find(&devices[i])->published.back()) << "unit " << i;

    char stranger = 0;
    EXPECT_EQ(nullptr, listener.Find(&stranger));
    EXPECT_EQ(nullptr, listener.Find(nullptr));
    EXPECT_EQ(retained, listener.RetainedBytes());
}

}  // namespace
}  // namespace orvane_test
