// The desk host's listener on a full line: every host call lands with its
// own unit, whatever order the units were added in and however the calls of
// the units follow one another.
#include <algorithm>
#include <array>
#include <random>

#include <gtest/gtest.h>

#include "desk/cycle_listener.h"
#include "record/kelvra_record.h"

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

hostsim::Event Published(const void* device, const std::vector<unsigned char>& bytes)
{
    hostsim::Event e;
    e.op = "SendSP";
    e.device = device;
    e.bytes = bytes.data();
    e.byte_count = bytes.size();
    return e;
}

// The views read the unit's decoded record, not the bytes: each publication
// must replace all of it, and one of another size none of it.
TEST(CycleListenerTest, TheRecordTheViewsReadIsTheLastOnePublishedDecoded)
{
    char device = 0;
    desk::CycleListener listener;
    listener.Add(&device, 1, 258);
    const kelvra::Stamp first_stamp{2026, 12, 18, 13, 12, 32};
    const kelvra::Stamp second_stamp{2027, 1, 2, 3, 4, 5};
    listener.OnHostCall(Published(&device, kelvra::MakeRecord(258, 100, {60, 98}, first_stamp)));
    listener.OnHostCall(Published(&device, kelvra::MakeRecord(259, 7, {34}, second_stamp)));
    const std::vector<unsigned char> short_record(kelvra::kRecordSize - 1, 0xff);
    listener.OnHostCall(Published(&device, short_record));

    const kelvra::Record& r = listener.Find(&device)->record;
    EXPECT_EQ(259u, r.data_id);
    for (const auto& [address, value] : r.registers) EXPECT_EQ(7 + address, value) << "register " << address;
    for (int a = kelvra::kFirstInput; a < kelvra::kFirstInput + kelvra::kInputCount; ++a)
        EXPECT_EQ(a == 34, r.Input(a)) << "input " << a;
    EXPECT_EQ("2027-01-02T03:04:05", r.stamp.Iso());
}

// A register the record does not hold reads as -1, whichever gap of the
// unit's map it falls in; the trend asks for any address it is given.
TEST(RecordTest, RegistersAreFoundByAddressAcrossTheBlocks)
{
    const auto bytes = kelvra::MakeRecord(258, 1000);
    const kelvra::Record r = kelvra::Decode(bytes.data(), bytes.size());
    const std::pair<int, int> cases[] = {
        {0, 1000},  {19, 1019}, {20, 1020}, {29, 1029}, {30, -1},    {46, -1},
        {47, 1047}, {53, 1053}, {54, -1},   {-1, -1},   {65535, -1},
    };
    for (const auto& [address, value] : cases) EXPECT_EQ(value, r.Register(address)) << "register " << address;
    // A record made empty holds the same addresses, at zero.
    const kelvra::Record empty;
    for (const auto& [address, value] : cases) EXPECT_EQ(value < 0 ? -1 : 0, empty.Register(address)) << address;
}

// The views write a stamp into their own buffer; it reads as Iso does, an
// all-zero stamp as nothing.
TEST(RecordTest, StampTextInABufferReadsAsIso)
{
    const std::pair<kelvra::Stamp, const char*> cases[] = {
        {{2026, 12, 18, 9, 5, 59}, "2026-12-18T09:05:59"},
        {{0, 0, 0, 0, 0, 1}, "0000-00-00T00:00:01"},
        {{65535, 255, 255, 255, 255, 255}, "65535-255-255T255:255:255"},
        {{}, ""},
    };
    for (const auto& [stamp, text] : cases) {
        char buf[kelvra::Stamp::kTextSize];
        EXPECT_EQ(text, std::string(buf, stamp.Text(buf)));
        EXPECT_EQ(text, stamp.Iso());
    }
}

}  // namespace
}  // namespace orvane_test
