// The --json lines carry what the JsonCpp tree of each event carried: for a
// table of records and events, the streaming writer's line parses to the same
// object as the tree built from kelvra::Decode and written by
// kelvra::JsonLine. Over TCP no wire floor is claimed.
#include <array>
#include <cstring>
#include <limits>

#include "desk/json_lines.h"
#include "desk_fixture.h"
#include "record/kelvra_record.h"

namespace orvane_test {
namespace {

// A raw line break in the text would split one event over two lines for a reader that takes a line
// at a time; an escaped one is a backslash and an n and passes. Both checks are EXPECTs, so a bad
// line is reported here and the caller's comparison still runs.
Json::Value Parse(const std::string& line)
{
    EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(line, v, false)) << "not JSON: " << line;
    return v;
}

// A record as the driver publishes it: registers, inputs and time written at
// the places the record's layout gives them.
struct RecordBytes {
    std::uint32_t data_id = 0;
    // Maps a register's address, not its place in a block, to the value to publish. The default
    // gives 0 everywhere, so RecordBytes{} stands for an all-zero record with an all-zero stamp.
    std::function<std::uint16_t(int)> reg = [](int) { return std::uint16_t{0}; };
    std::function<bool(int)> input = [](int) { return false; };
    std::array<int, 6> stamp{};  // year, month, day, hour, minute, second
};

// Lays the bytes out by the constants of the record's layout, then decodes them, so the unit holds
// the same record twice: raw in published and decoded in record. Callers that want reported alarms
// must set them afterwards.
desk::UnitCycle Unit(int slave, const RecordBytes& rb)
{
    desk::UnitCycle u;
    u.slave = slave;
    u.data_id = rb.data_id;
    // -1 marks an alarm nobody reported; 0 and 1 are reported states. TreeRecord tells them apart
    // with >= 0, so a 0 left here would read as "reported off".
    u.reported.fill(-1);
    unsigned char* b = u.published.data();
    // The id is stored low byte first: 258 is 0x0102 and becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(rb.data_id >> (8 * i));
    for (const kelvra::RegisterBlock& blk : kelvra::kRegisterBlocks)
        for (int i = 0; i < blk.count; ++i) {
            const std::uint16_t v = rb.reg(blk.first + i);
            // Registers take two bytes each, low byte first, counted from the start of their own
            // block. A value of 1208 (0x04B8) is written as 0xB8, then 0x04.
            b[blk.offset + 2 * i] = static_cast<unsigned char>(v);
            b[blk.offset + 2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
    for (int i = 0; i < kelvra::kInputCount; ++i) b[kelvra::kInputsOffset + i] = rb.input(kelvra::kFirstInput + i);
    unsigned char* t = b + kelvra::kStampOffset;
    // The year alone takes two bytes, low byte first: 2026 becomes 234 and 7. The loop below
    // therefore shifts the other five by one, month to t[2] and second to t[6].
    t[0] = static_cast<unsigned char>(rb.stamp[0]);
    t[1] = static_cast<unsigned char>(rb.stamp[0] >> 8);
    for (int i = 1; i < 6; ++i) t[i + 1] = static_cast<unsigned char>(rb.stamp[i]);
    // Decoding has to come after every byte is in place, since record would otherwise not match
    // published.
    u.record = kelvra::Decode(u.published.data(), u.published.size());
    u.have_published = true;
    return u;
}

// What the JsonCpp tree of each event held; the floor only where there is one.
Json::Value TreeRecord(const desk::UnitCycle& u, const desk::CycleFacts& f)
{
    // Decoded afresh from the published bytes, so what is expected does not lean on the copy the
    // unit already carries in u.record.
    const kelvra::Record r = kelvra::Decode(u.published.data(), u.published.size());
    Json::Value v;
    v["unit"] = u.slave;
    v["data_id"] = u.data_id;
    // The cast names JsonCpp's own 64-bit type; a std::uint64_t can be a different type of the
    // same width, which would leave the choice of constructor ambiguous.
    v["cycle"] = static_cast<Json::UInt64>(f.cycle);
    v["source"] = f.source;
    v["time"] = r.stamp.Iso();
    v["registers"] = kelvra::RegistersJson(r);
    v["inputs"] = kelvra::InputsJson(r);
    Json::Value alarms(Json::arrayValue);
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
        const kelvra::AlarmPoint& p = kelvra::kAlarmPoints[i];
        Json::Value a;
        a["input"] = p.input;
        a["key"] = p.key;
        a["name"] = p.name;
        a["gloss"] = p.gloss;
        a["state"] = desk::AlarmOn(u, r, i);
        a["reported"] = u.reported[i] >= 0;
        alarms.append(a);
    }
    v["alarms"] = alarms;
    v["cycle_ms"] = f.cycle_ms;
    if (f.wire_floor_ms > 0) v["wire_floor_ms"] = f.wire_floor_ms;
    // The tree is written and parsed again before it is compared. JsonCpp's equality looks at the
    // type as well as the number, so an unsigned 5 put in by hand differs from the signed 5 a
    // parser yields, and the decimals must have gone through the same rounding.
    return Parse(kelvra::JsonLine(v));
}

TEST(JsonLinesTest, RecordsCarryWhatTheTreeCarried)
{
    RecordBytes zero;
    RecordBytes busy;
    busy.data_id = 0xffffffffu;
    // Gives each register its own value, so a swapped address shows. Address 0 holds the largest
    // 16-bit value, and the highest address, 53, gives 53 * 1201 + 7 = 63660, which still fits.
    busy.reg = [](int a) { return static_cast<std::uint16_t>(a == 0 ? 65535 : a * 1201 + 7); };
    busy.input = [](int a) { return a % 3 != 0; };
    busy.stamp = {2026, 12, 18, 9, 5, 59};
    RecordBytes odd_stamp = busy;  // only its second set: still a time
    odd_stamp.stamp = {0, 0, 0, 0, 0, 1};
    RecordBytes far_year = busy;  // a year beyond four digits
    far_year.stamp[0] = 65535;

    struct Case {
        const char* name;
        int slave;
        RecordBytes bytes;
        std::vector<std::pair<std::size_t, signed char>> reported;  // alarm index, state
        desk::CycleFacts facts;
    };
    auto facts = [](std::uint64_t cycle, const char* source, double ms, double floor) {
        desk::CycleFacts f;
        f.cycle = cycle;
        f.source = source;
        f.cycle_ms = ms;
        f.wire_floor_ms = floor;
        return f;
    };
    // The table goes to the edges: the largest cycle number, the largest data_id, a floor of 0
    // that must leave its member out, and a floor of 0.0004999, which is above 0 and so keeps its
    // member however small it is written.
    const std::vector<Case> cases = {
        {"all zero, nothing reported", 1, zero, {}, facts(1, "poll", 186.9124, 186.771)},
        {"busy record, unreported alarms follow the inputs", 247, busy, {}, facts(2, "poll", 0.391, 186.771)},
        {"reports that disagree with the inputs", 3, busy, {{0, 1}, {1, 0}, {2, 1}, {28, 0}}, facts(3, "poll", 0, 0)},
        {"every alarm reported on", 4, zero,
         [] {
             std::vector<std::pair<std::size_t, signed char>> all;
             for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) all.emplace_back(i, 1);
             return all;
         }(),
         facts(std::numeric_limits<std::uint64_t>::max(), "poll", 1e-12, 93.3855)},
        {"a record from the history", 5, busy, {}, facts(0, "cache", 0, 0)},
        {"half a microsecond rounds", 6, odd_stamp, {}, facts(7, "poll", 0.0005, 0.0004999)},
        {"a long cycle", 7, far_year, {}, facts(8, "poll", 123456789.98765, 999999.9995)},
    };
    // One writer serves all cases in turn, so anything left in it from a longer line would show up
    // in the next one.
    desk::JsonLines json;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desk::UnitCycle u = Unit(c.slave, c.bytes);
        // Only the listed alarms leave their -1. In the case with four reports, alarm 1 is
        // reported off and alarm 28 too, whatever their inputs say, and the count is set to 4 to
        // agree.
        for (const auto& [i, state] : c.reported) u.reported[i] = state;
        u.reported_count = static_cast<int>(c.reported.size());
        EXPECT_EQ(TreeRecord(u, c.facts), Parse(json.Record(u, c.facts)));
    }
}

// Each block pairs a written line with the tree it should equal, and the loop at the end compares
// them. Case::line is a string of its own, so later calls on the same writer cannot alter a line
// already collected.
TEST(JsonLinesTest, OtherEventsCarryWhatTheTreeCarried)
{
    const desk::UnitCycle u = Unit(2, RecordBytes{});
    // Texts from the unit, the line and the user: quotes, backslashes,
    // control characters, a slash and UTF-8 must come back as they went in.
    const std::string awkward = "a \"quoted\" \\path/ with\ttab\nnewline \x01 and 高温报警";
    desk::JsonLines json;

    struct Case {
        const char* name;
        std::string line;
        Json::Value tree;
    };
    std::vector<Case> cases;
    {
        Json::Value v;
        v["unit"] = 2;
        v["data_id"] = 0;
        v["cycle"] = 9;
        v["missed"] = true;
        v["request"] = awkward;
        v["reason"] = "Connection refused";
        v["reason_kind"] = "other";
        // The failure yields two members: its fault gives reason_kind "other", and its error
        // number ECONNREFUSED gives the words "Connection refused".
        cases.push_back({"missed cycle", json.Missed(u, 9, awkward, {master::Fault::Other, ECONNREFUSED, 0}), v});
    }
    for (bool with_out : {false, true}) {
        desk::CommandFacts f;
        f.slave = 2;
        f.data_id = 77;
        f.given = awkward;
        f.result = -3;
        Json::Value v;
        v["unit"] = 2;
        v["data_id"] = 77;
        v["command"] = awkward;
        v["result"] = -3;
        // Set to an empty array from the start, so a command that wrote nothing is still expected
        // to carry "wire": [] and not to lack the member.
        v["wire"] = Json::Value(Json::arrayValue);
        if (with_out) {
            // 40000 read as a signed 16-bit value: 40000 - 65536 = -25536. It is copied into f.out
            // as the four bytes of an int in the machine's own order.
            const int out = -25536;
            f.out_written = 4;
            f.out.resize(4);
            std::memcpy(f.out.data(), &out, 4);
            f.wire.push_back({"write of register 26 := 40000", true, "ok"});
            f.wire.push_back({"write of coil 41 := 0", false, awkward});
            v["out"] = out;
            for (const desk::WireWrite& w : f.wire) {
                Json::Value x;
                x["request"] = w.what;
                x["ok"] = w.ok;
                x["reason"] = w.why;
                v["wire"].append(x);
            }
        } else {
            f.out_written = 2;  // not a whole int: no "out"
            f.out = {1, 2};
        }
        v["out_written"] = f.out_written;
        cases.push_back({with_out ? "command with out and writes" : "command without out", json.Command(f), v});
    }
    // Variant 0 has zeros throughout and neither optional member, variant 1 has a wire floor, and
    // variant 2 has five cycles lost to the line. The completed count of 12345678901 needs more
    // than 32 bits.
    for (int variant = 0; variant < 3; ++variant) {
        desk::RunTally t;
        t.completed = variant == 0 ? 0 : 12345678901ull;
        t.missed = static_cast<std::uint64_t>(variant);
        t.lost_to_line = variant == 2 ? 5 : 0;
        t.mean_cycle_ms = variant == 0 ? 0 : 186.9005;
        t.wire_floor_ms = variant == 1 ? 186.771 : 0;
        Json::Value v;
        v["unit"] = 2;
        v["data_id"] = 0;
        // A reference into v: what is set through s lands in v, so it must all be filled in before
        // v is copied into the case.
        Json::Value& s = v["summary"];
        s["completed"] = static_cast<Json::UInt64>(t.completed);
        s["missed"] = static_cast<Json::UInt64>(t.missed);
        if (t.lost_to_line > 0) s["lost_to_line"] = static_cast<Json::UInt64>(t.lost_to_line);
        s["mean_cycle_ms"] = t.mean_cycle_ms;
        if (t.wire_floor_ms > 0) s["wire_floor_ms"] = t.wire_floor_ms;
        cases.push_back({"summary", json.Summary(u, t), v});
    }
    for (bool with_unit : {false, true}) {
        Json::Value v;
        if (with_unit) {
            v["unit"] = 2;
            v["data_id"] = 0;
        }
        v["note"] = "history";
        v["text"] = awkward;
        cases.push_back({"note", json.Note(with_unit ? &u : nullptr, "history", awkward), v});
    }
    for (const Case& c : cases) EXPECT_EQ(Parse(kelvra::JsonLine(c.tree)), Parse(c.line)) << c.name;
}

// The milliseconds read as docs/desk-host.md shows them: to the microsecond, never
// a long tail of binary digits, and a whole number still a decimal.
TEST(JsonLinesTest, MillisecondsAreWrittenToTheMicrosecond)
{
    // The closing comma is part of each text, so extra digits fail the search: 186.91249 must end
    // at 186.912. The tiny 1e-9 rounds to nothing and still reads 0.0.
    const std::pair<double, const char*> cases[] = {
        {186.91249, "\"cycle_ms\":186.912,"}, {186.9126, "\"cycle_ms\":186.913,"}, {0.0, "\"cycle_ms\":0.0,"},
        {100.0, "\"cycle_ms\":100.0,"},       {0.25, "\"cycle_ms\":0.25,"},        {1e-9, "\"cycle_ms\":0.0,"},
    };
    desk::JsonLines json;
    const desk::UnitCycle u = Unit(1, RecordBytes{});
    for (const auto& [ms, text] : cases) {
        desk::CycleFacts f;
        f.cycle_ms = ms;
        const std::string& line = json.Record(u, f);
        EXPECT_NE(std::string::npos, line.find(text)) << ms << ": " << line.substr(0, 120);
    }
}

// A TCP line has no wire floor: neither the records nor the summary claim
// one, where an RTU line's carry its figure.
TEST_F(DeskTest, WireFloorOnlyWhereTheLineHasOne)
{
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "rtu");
        sim_ = std::make_unique<kelvra_sim::Simulator>(kelvra_sim::DefaultScenario({1}), kelvra_sim::Options{});
        if (tcp)
            device_ = sim_->ListenTcp(0);
        else
            device_ = sim_->OpenPty();
        sim_->Start();
        desk::RunOptions o = Options(R"({"units":[{"slave":1,"data_id":1}]})");
        if (tcp) {
            // The device moves to the tcp member and rtu is emptied, so the options name the line
            // in one way only.
            o.line.rtu.clear();
            o.line.tcp = device_;
        }
        o.cycles = 2;
        const auto lines = Run(o);
        const auto records = Only(lines, "registers");
        const auto summaries = Only(lines, "summary");
        // One unit polled for two cycles gives two records and one summary. The ASSERT on the
        // summaries also guards the summaries[0] below.
        ASSERT_EQ(2u, records.size());
        ASSERT_EQ(1u, summaries.size());
        for (const Json::Value& r : records) EXPECT_EQ(!tcp, r.isMember("wire_floor_ms")) << r["cycle"];
        EXPECT_EQ(!tcp, summaries[0]["summary"].isMember("wire_floor_ms"));
        if (!tcp) {
            EXPECT_NEAR(186.771, summaries[0]["summary"]["wire_floor_ms"].asDouble(), 0.001);
        }
        sim_->Stop();
        sim_.reset();
    }
}

}  // namespace
}  // namespace orvane_test
