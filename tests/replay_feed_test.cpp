// The replay's timeline, driven directly through the feed seam with chosen
// times and requests, so that which record is in the unit at which moment is
// exact: the speed, the window, the loop, lock-step, writes on top, and the
// mappings that do not fit a recording.
#include <gtest/gtest.h>

#include <fstream>

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/row_reader.h"
#include "replay_fixture.h"
#include "sim/replay.h"
#include "temp_dir.h"

namespace {

using kelvra_sim::Replay;
using kelvra_sim::ReplayOptions;
using kelvra_sim::Request;
using kelvra_sim::UnitFeed;
using orvane_test::RecordBytes;

// What Apply returns when no later record is due by the clock: after the last record of a
// recording that does not loop, and throughout lock-step, where answers rather than time move the
// replay on.
constexpr double kNever = UnitFeed::kNever;

// The maps of slaves 1 and 2 as the simulator lends them to its feeds.
struct Units {
    // Index 0 belongs to slave 1 and index 1 to slave 2. Everything starts at zero, so a register
    // that reads 1 or more was put there by a record or by the test itself.
    std::array<std::array<std::uint16_t, kelvra::kUnitRegisterCount>, 2> registers{};
    std::array<std::array<std::uint8_t, kelvra::kInputCount>, 2> inputs{};
    std::array<std::uint8_t, 2> coil{};
    // These are raw pointers into the arrays above, so a Units has to stay where it is while a
    // replay writes through its maps. The maps of a copy would still point into the original.
    kelvra_sim::UnitMaps maps{{
        {1, registers[0].data(), inputs[0].data(), &coil[0], kelvra::kFirstInput},
        {2, registers[1].data(), inputs[1].data(), &coil[1], kelvra::kFirstInput},
    }};
    // Slaves count from 1 and the arrays from 0, so slave 2 reads registers[1]. Neither argument
    // is checked. The int result compares with plain literals without a signed and unsigned mix.
    int R(int slave, int address) const { return registers[static_cast<std::size_t>(slave - 1)][address]; }
};

// Records of data id 258 at 0, 2, 4 and 10 s; register a holds 100 * n + a
// in the nth.
std::vector<orvane_test::StoredRow> Timeline()
{
    // The first two records fall before midnight and the last two on the next day, so a window
    // given as a bare date splits the recording in half. The braces list the inputs that are on in
    // that record, by address.
    return {
        {258, "2026-12-18T23:59:56", RecordBytes(258, 0)},
        {258, "2026-12-18T23:59:58", RecordBytes(258, 100, {60})},
        {258, "2026-12-19T00:00:00", RecordBytes(258, 200)},
        {258, "2026-12-19T00:00:06", RecordBytes(258, 300, {98})},
    };
}

// The four reads of the plug-in's poll cycle.
std::vector<Request> Cycle(int slave)
{
    std::vector<Request> cycle;
    // Function 3 reads holding registers, one request for each block, and function 2 reads the
    // discrete inputs. The inputs come last, and the lock-step cases rely on that when they change
    // c.back() to spoil the end of a cycle.
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks) cycle.push_back({slave, 3, b.first, b.count});
    cycle.push_back({slave, 2, kelvra::kFirstInput, kelvra::kInputCount});
    // An answer has to be marked delivered to count towards lock-step. The cases that withhold one
    // turn the mark off again.
    for (Request& r : cycle) r.delivered = true;
    return cycle;
}

// Gives each test its own directory and its own list of logged lines. The log callback captures
// this fixture, so options and replays made from it must not outlive the test body.
class ReplayFeed : public ::testing::Test {
protected:
    // Writes the rows as a history and returns options that play it with the defaults. The path is
    // the same on each call, so a test that loops over cases either calls this once and copies the
    // result, or removes the file between calls.
    ReplayOptions Options(const std::vector<orvane_test::StoredRow>& rows)
    {
        ReplayOptions o;
        o.path = temp_ / "rec.db";
        orvane_test::WriteHistory(o.path, rows);
        o.log = [this](const std::string& line) { log_.push_back(line); };
        return o;
    }
    orvane_test::TempDir temp_;
    std::vector<std::string> log_;
};

// Due times are counted from the first record inside the window and divided by the speed. At speed
// 4, the record at 2 s is due at 2 / 4 = 0.5 and the one at 10 s at 2.5.
TEST_F(ReplayFeed, RecordsGoInAtTheirTimeScaledByTheSpeedWithinTheWindow)
{
    struct Step {
        double seconds;
        int register_1;  // after Apply at `seconds`
        // A moment on the same clock as `seconds`, not a delay: Apply at 2 returns 4 because the
        // third record is due at 4.
        double next;     // what Apply returns
    };
    struct Case {
        const char* name;
        double speed;
        const char* from;
        const char* to;
        std::vector<Step> steps;
    };
    // Both ends of a window are inclusive, and a bare date as the end takes in that whole day.
    // With 2026-12-19 on both sides, the records at 00:00:00 and 00:00:06 play, and speed 2 puts
    // the second at 6 / 2 = 3. In the late case nothing calls Apply between 0 and 50, so three
    // records go in during one call and the last of them stays.
    const Case cases[] = {
        {"as recorded", 1, "", "", {{0, 1, 2}, {1.999, 1, 2}, {2, 101, 4}, {9.99, 201, 10}, {10, 301, kNever}}},
        {"four times faster", 4, "", "", {{0, 1, 0.5}, {0.5, 101, 1}, {1, 201, 2.5}, {2.5, 301, kNever}}},
        {"half as fast", 0.5, "", "", {{0, 1, 4}, {3.9, 1, 4}, {4, 101, 8}}},
        {"from a time, counted from the window's first record",
         1,
         "2026-12-18T23:59:58",
         "",
         {{0, 101, 2}, {2, 201, 8}, {8, 301, kNever}}},
        {"up to a time", 1, "", "2026-12-18T23:59:59", {{0, 1, 2}, {2, 101, kNever}}},
        {"one day only", 2, "2026-12-19", "2026-12-19", {{0, 201, 3}, {3, 301, kNever}}},
        {"late wake-ups put in every record due", 1, "", "", {{0, 1, 2}, {50, 301, kNever}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ReplayOptions o = Options(Timeline());
        o.speed = c.speed;
        o.from = c.from;
        o.to = c.to;
        // A replay keeps its place in the recording, so each case opens a new one and starts with
        // empty maps.
        auto replay = Replay::Open(o);
        Units u;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.seconds);
            EXPECT_DOUBLE_EQ(replay->Apply(s.seconds, u.maps), s.next);
            EXPECT_EQ(u.R(1, 1), s.register_1);
        }
        // Options writes the next case's recording to this same path, so the file has to be gone
        // by then.
        std::filesystem::remove(o.path);
    }
}

// The end is reached when the last record goes in at 10 s, not one interval later. Apply at 9
// therefore still logs nothing, and the calls at 11 and 500 must not repeat the line.
TEST_F(ReplayFeed, TheEndIsSaidOnceAndTheUnitHoldsTheLastRecord)
{
    auto replay = Replay::Open(Options(Timeline()));
    Units u;
    for (double t : {0.0, 2.0, 4.0, 9.0}) replay->Apply(t, u.maps);
    EXPECT_TRUE(log_.empty());
    for (double t : {10.0, 11.0, 500.0}) EXPECT_EQ(replay->Apply(t, u.maps), kNever);
    EXPECT_EQ(log_, (std::vector<std::string>{"replay " + (temp_ / "rec.db") +
                                              ": end of the recording (record #4, 2026-12-19T00:00:06); slave 1 "
                                              "holds its last record"}));
    // Register 53 is the last one in a record, and 300 + 53 = 353 shows that the fourth record was
    // copied to its end.
    EXPECT_EQ(u.R(1, 53), 353);
    // The input map starts at the unit's first input address, so input 98, which is on in the
    // fourth record, sits at index 98 - 34 = 64.
    EXPECT_EQ(u.inputs[0][98 - 34], 1);
}

// One pass lasts the 10 recorded seconds plus 1, and the extra second is scaled like the rest: 11
// / 2 = 5.5 at speed 2. Without it the first record would fall due together with the last and hide
// it at once.
TEST_F(ReplayFeed, ALoopStartsAgainOneRecordedSecondAfterTheLastRecord)
{
    ReplayOptions o = Options(Timeline());
    o.loop = true;
    o.speed = 2;
    auto replay = Replay::Open(o);
    Units u;
    // The second pass is offset by 5.5, so its second record comes at 5.5 + 1 = 6.5 and its last
    // at 5.5 + 5 = 10.5. The third pass begins at 11.
    const std::vector<std::pair<double, int>> steps = {{0, 1},     {5, 301},    {5.4, 301},  {5.5, 1},
                                                       {6.5, 101}, {10.5, 301}, {10.9, 301}, {11, 1}};
    for (const auto& [t, r1] : steps) {
        SCOPED_TRACE(t);
        replay->Apply(t, u.maps);
        EXPECT_EQ(u.R(1, 1), r1);
    }
    // A looping replay has no end to report, even after two full passes.
    EXPECT_TRUE(log_.empty());
}

// A CSV sorted by another column: a record earlier than the one before it
// plays at once, in the file's order, and that is said once, not on every
// such record nor on every pass of a loop.
TEST_F(ReplayFeed, TimesGoingBackwardsPlayAtOnceAndAreSaidOnce)
{
    ReplayOptions o;
    o.path = temp_ / "back.csv";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Open reads the file.
    std::ofstream(o.path) << "time,data_id,r1\n"
                             "2026-12-18T12:00:00,258,1\n"
                             "2026-12-18T12:00:05,258,2\n"
                             "2026-12-18T12:00:02,258,3\n"
                             "2026-12-18T12:00:01,258,4\n"
                             "2026-12-18T12:00:06,258,5\n";
    o.log = [this](const std::string& line) { log_.push_back(line); };
    o.loop = true;
    auto replay = Replay::Open(o);
    Units u;
    // The records at 2 and 1 s are already overdue when the one at 5 s plays. All three go in at 5
    // and the last in the file leaves 4 in the register. A pass lasts 6 + 1 = 7 s, so the same
    // jump comes round at 7 + 5 = 12.
    const struct {
        double seconds;
        int register_1;
        double next;
    } steps[] = {{0, 1, 5}, {4.9, 1, 5}, {5, 4, 6}, {6, 5, 7}, {7, 1, 12}, {12, 4, 13}, {13, 5, 14}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.seconds);
        EXPECT_DOUBLE_EQ(replay->Apply(s.seconds, u.maps), s.next);
        EXPECT_EQ(u.R(1, 1), s.register_1);
    }
    EXPECT_EQ(log_, std::vector<std::string>{"replay " + o.path +
                                             ": line 4 (2026-12-18T12:00:02) is earlier than the record before it; "
                                             "records out of order play at once, in the order of the file"});
}

TEST_F(ReplayFeed, WritesHoldUntilTheNextRecordSetsTheRegister)
{
    auto replay = Replay::Open(Options(Timeline()));
    Units u;
    replay->Apply(0, u.maps);
    // A master's writes, as libmodbus puts them into the map.
    u.registers[0][26] = 210;
    u.registers[0][40] = 5;  // no record holds register 40
    // No record is due between 0 and 2, so this call must leave the map alone. Putting the current
    // record in again on each wake-up would undo the master's write.
    replay->Apply(1.5, u.maps);
    EXPECT_EQ(u.R(1, 26), 210);
    replay->Apply(2, u.maps);
    // The second record holds 100 + 26 = 126 and replaces the written 210.
    EXPECT_EQ(u.R(1, 26), 126);
    EXPECT_EQ(u.R(1, 40), 5);
}

// Each slave moves through its own records, driven by its own requests. Slave 1 goes 1, 101, 201
// and slave 2 goes 501, 601, and a cycle of one leaves the other where it is.
TEST_F(ReplayFeed, LockStepMovesOnOnceAUnitHasAnsweredAWholePollCycle)
{
    // All times are equal, so the clock cannot be what separates these records. Only the answered
    // cycles can.
    ReplayOptions o = Options({
        {258, "2026-12-18T12:00:00", RecordBytes(258, 0)},
        {259, "2026-12-18T12:00:00", RecordBytes(259, 500)},
        {258, "2026-12-18T12:00:00", RecordBytes(258, 100)},
        {258, "2026-12-18T12:00:00", RecordBytes(258, 200)},
        {259, "2026-12-18T12:00:00", RecordBytes(259, 600)},
    });
    o.step = true;
    o.map = {{258, 1}, {259, 2}};

    // Takes the cycle by value, so each case changes its own copy and returns it.
    auto answered = [](std::vector<Request> cycle, const std::function<void(std::vector<Request>&)>& change) {
        change(cycle);
        return cycle;
    };
    // Drops one request by position: 0 is the first register block and 1 the second. The inner
    // lambda copies i because it runs after leave_out has returned.
    auto leave_out = [](std::size_t i) {
        return [i](std::vector<Request>& c) { c.erase(c.begin() + static_cast<long>(i)); };
    };
    struct Case {
        const char* name;
        std::vector<Request> requests;
        int slave_1, slave_2;  // register 1 after them
    };
    // A step needs each register block read as the plug-in reads it and then the inputs, all
    // delivered and without an exception. One read of all 54 registers covers the same addresses
    // but is not that cycle, so nothing moves.
    const std::vector<Case> cases = {
        {"a whole cycle of slave 1", Cycle(1), 101, 501},
        {"the inputs without the registers", answered(Cycle(1), leave_out(0)), 1, 501},
        {"a cycle without its second block", answered(Cycle(1), leave_out(1)), 1, 501},
        {"the inputs answered with an exception",
         answered(Cycle(1), [](std::vector<Request>& c) { c.back().exception = true; }), 1, 501},
        {"the inputs' answer withheld", answered(Cycle(1), [](std::vector<Request>& c) { c.back().delivered = false; }),
         1, 501},
        {"all registers in one read, then the inputs",
         {{1, 3, 0, 54, false, true}, {1, 2, kelvra::kFirstInput, kelvra::kInputCount, false, true}},
         1,
         501},
        {"a cycle begun again after a failed block",
         answered(Cycle(1),
                  [](std::vector<Request>& c) {
                      // The sequence becomes block 1, block 2, block 1, block 2, block 3, inputs.
                      // That still counts as one cycle, so the slave moves by one record. The
                      // braces copy both requests before insert shifts the elements they come
                      // from.
                      c.insert(c.begin(), {c[0], c[1]});
                  }),
         101, 501},
        {"each slave its own cycle",
         answered(Cycle(1),
                  [](std::vector<Request>& c) {
                      for (const Request& r : Cycle(2)) c.push_back(r);
                  }),
         101, 601},
        {"three cycles of slave 1: it holds its last record",
         answered(Cycle(1),
                  [](std::vector<Request>& c) {
                      // The first cycle brings 101 and the second 201. The third finds no further
                      // record, so 201 stays.
                      for (int i = 0; i < 2; ++i)
                          for (const Request& r : Cycle(1)) c.push_back(r);
                  }),
         201, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto replay = Replay::Open(o);
        Units u;
        // The first record of each slave goes in without waiting for a request, so a master's
        // first poll already finds data.
        EXPECT_EQ(replay->Apply(0, u.maps), kNever);
        EXPECT_EQ(u.R(1, 1), 1);
        EXPECT_EQ(u.R(2, 1), 501);
        // Apply follows each single answer, so a replay that moved on before the cycle was
        // complete would end on a wrong value. The time stays 0 throughout.
        for (const Request& r : c.requests) {
            replay->Answered(r, 0);
            EXPECT_EQ(replay->Apply(0, u.maps), kNever);
        }
        EXPECT_EQ(u.R(1, 1), c.slave_1);
        EXPECT_EQ(u.R(2, 1), c.slave_2);
    }
}

TEST_F(ReplayFeed, LockStepWithALoopComesRoundToTheFirstRecord)
{
    ReplayOptions o = Options(Timeline());
    o.step = o.loop = true;
    auto replay = Replay::Open(o);
    Units u;
    replay->Apply(0, u.maps);
    std::vector<int> seen = {u.R(1, 1)};
    // Five cycles over four records: three reach the last one, the fourth wraps to the first and
    // the fifth goes on from there. Here Apply runs once per cycle, which is enough to pick up the
    // step.
    for (int i = 0; i < 5; ++i) {
        for (const Request& r : Cycle(1)) replay->Answered(r, 0);
        replay->Apply(0, u.maps);
        seen.push_back(u.R(1, 1));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 101, 201, 301, 1, 101}));
    EXPECT_TRUE(log_.empty());
}

// Open itself refuses a bad mapping, before a replay exists. Without a map, a single data id
// inside the window plays slave 1, while several are ambiguous and must be mapped.
TEST_F(ReplayFeed, MappingsThatDoNotFitTheRecordingAreRefused)
{
    // The two ids have different record counts, 1 and 2, so a message that swaps the counts is
    // noticed.
    const std::vector<orvane_test::StoredRow> two = {
        {258, "2026-12-18T12:00:00", RecordBytes(258, 0)},
        {259, "2026-12-18T12:00:01", RecordBytes(259, 0)},
        {259, "2026-12-18T12:00:02", RecordBytes(259, 0)},
    };
    struct Case {
        const char* name;
        const char* expected;  // what the line says; "" for no error
        // Tells the two exception types apart: true for options that contradict each other or the
        // recording, false for a window in which the history holds no record.
        bool usage;
        std::vector<std::pair<std::uint32_t, int>> map;
        // The slaves the line carries, passed to Open. Left empty, the mapped slaves are not
        // checked against a list.
        std::vector<int> slaves;
        const char* from;
        const char* to;
    };
    // The window is applied before the data ids are counted. From 12:00:01 on only 259 is left, so
    // the recording that needed a mapping in the first case needs none here. The one-second window
    // shows that a start equal to the end is allowed.
    const Case cases[] = {
        {"two data ids without a mapping",
         "holds data ids 258, 259; say which slave plays which",
         true,
         {},
         {},
         "",
         ""},
        {"one data id within the window plays slave 1", "", true, {}, {}, "2026-12-18T12:00:01", ""},
        {"no data id of the recording with a unit",
         "no unit in --map for data ids 258 (1 records), 259 (2 records)",
         true,
         {{300, 2}},
         {},
         "",
         ""},
        {"two data ids on one slave",
         "--map: data ids 258 and 259 both on slave 1",
         true,
         {{258, 1}, {259, 1}},
         {},
         "",
         ""},
        {"one data id on two slaves",
         "--map: data id 258 on slaves 1 and 2",
         true,
         {{258, 1}, {258, 2}, {259, 3}},
         {},
         "",
         ""},
        {"a slave the line does not carry",
         "data id 259 plays slave 3, which the line does not carry (slaves 1, 2)",
         true,
         {{258, 1}, {259, 3}},
         {1, 2},
         "",
         ""},
        {"a window without records", "no records to play from 2026-12-19", false, {}, {}, "2026-12-19", ""},
        {"a window that ends before it starts",
         "--from 2026-12-19 is later than --to 2026-12-18T12:00:02",
         true,
         {},
         {},
         "2026-12-19",
         "2026-12-18T12:00:02"},
        {"a window of one second", "", true, {}, {}, "2026-12-18T12:00:01", "2026-12-18T12:00:01"},
    };
    const ReplayOptions base = Options(two);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayOptions o = base;
        o.map = c.map;
        o.from = c.from;
        o.to = c.to;
        try {
            Replay::Open(o, c.slaves);
            // Reached only when Open returns, so it fails for a case that names an error.
            EXPECT_STREQ(c.expected, "");
        } catch (const kelvra_sim::ReplayUsageError& e) {
            EXPECT_TRUE(c.usage);
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        } catch (const history::Error& e) {
            EXPECT_FALSE(c.usage);
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// A recording of several units plays the units asked for, and the note says
// once which it leaves out.
TEST_F(ReplayFeed, SomeUnitsOfARecordingPlayAndTheRestAreNamed)
{
    const std::vector<orvane_test::StoredRow> three = {
        {258, "2026-12-18T12:00:00", RecordBytes(258, 0)},
        {259, "2026-12-18T12:00:01", RecordBytes(259, 0)},
        {259, "2026-12-18T12:00:02", RecordBytes(259, 0)},
        {260, "2026-12-18T12:00:03", RecordBytes(260, 0)},
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, int>> map;
        std::vector<std::pair<std::uint32_t, int>> plays;  // data id, slave
        std::vector<std::string> notes;                    // "{}" for the file
    };
    // An id in the map that the recording lacks, such as 300, is passed over as long as another
    // one matches. The test above has it alone, and there it is refused. The note is singular or
    // plural by the number of ids left out.
    const Case cases[] = {
        {"one of three", {{259, 1}}, {{259, 1}}, {"replay {}: data ids 258 (1 records), 260 (1 records) left out, not in --map"}},
        {"two of three", {{258, 4}, {260, 7}}, {{258, 4}, {260, 7}}, {"replay {}: data id 259 (2 records) left out, not in --map"}},
        {"all three", {{258, 1}, {259, 2}, {260, 3}}, {{258, 1}, {259, 2}, {260, 3}}, {}},
        {"one asked for beside one not recorded", {{260, 2}, {300, 3}}, {{260, 2}},
         {"replay {}: data ids 258 (1 records), 259 (2 records) left out, not in --map"}},
    };
    const ReplayOptions base = Options(three);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ReplayOptions o = base;
        o.map = c.map;
        const auto player = Replay::Open(o);
        std::vector<std::pair<std::uint32_t, int>> plays;
        for (const kelvra_sim::ReplayTrack& t : player->Tracks()) plays.emplace_back(t.data_id, t.slave);
        // Compares the order of the tracks too. The cases list them by ascending data id.
        EXPECT_EQ(c.plays, plays);
        std::vector<std::string> notes;
        // Takes each note by value because replace edits it, and the path is known only at run
        // time. Each note must contain "{}": without it find returns npos and replace throws.
        for (std::string n : c.notes) notes.push_back(n.replace(n.find("{}"), 2, o.path));
        EXPECT_EQ(notes, log_);
    }
}

// A history edited or made by hand outside orvane-host: a row the replay
// cannot play is named before anything serves, and a row it leaves out is
// counted in the note.
TEST_F(ReplayFeed, HistoryRowsThatCannotPlayAreNamedOrCounted)
{
    // The schema of orvane-host's history, without its NOT NULL: a NULL
    // record is what another tool's file may hold.
    const char* loose_schema =
        "CREATE TABLE records(id INTEGER PRIMARY KEY, time TEXT, data_id INTEGER, record BLOB);"
        "CREATE INDEX records_by_data_id ON records(data_id, id);"
        "PRAGMA application_id = 1330796104; PRAGMA user_version = 1;";
    struct Case {
        const char* name;
        bool loose;       // made with loose_schema and the timeline's rows copied in
        const char* sql;  // then this
        const char* error;  // the line Open throws; "" for none
        const char* note;   // the line logged at Open; "" for none
        // Most cases leave this out and take the default. Only the case that shifts the ids by 4
        // needs another value, since its last row has id 4 - 4 = 0.
        const char* last = "record #4, 2026-12-19T00:00:06";  // the record the end note names
    };
    // A time or data id that cannot be read stops Open with the row's id, and so does a record
    // stored as TEXT. A record that is NULL or has the wrong length is only counted and left out.
    // SQLite's column types are affinities, so it keeps 258.5 and 'abc' in an INTEGER column, and
    // turns the number 20261218 into text in a TEXT column, hence the quotes in that message.
    const Case cases[] = {
        {"the first time is not a time", false, "UPDATE records SET time = 'yesterday' WHERE id = 1",
         "record #1: time \"yesterday\" is not a time like 2026-12-18T12:00:00", ""},
        {"a later time is not a day the calendar has", false,
         "UPDATE records SET time = '2026-02-30T00:00:00' WHERE id = 3",
         "record #3: time \"2026-02-30T00:00:00\" is not a time like 2026-12-18T12:00:00", ""},
        {"a time with a line break", false, "UPDATE records SET time = '2026-12-18' || char(10) || '12' WHERE id = 1",
         "record #1: time \"2026-12-18\\n12\" is not a time like 2026-12-18T12:00:00", ""},
        {"a time that is a number", false, "UPDATE records SET time = 20261218 WHERE id = 2",
         "record #2: time \"20261218\" is not a time like 2026-12-18T12:00:00", ""},
        {"a data id past 32 bits", false, "UPDATE records SET data_id = 4294967296 WHERE id = 2",
         "record #2: data id 4294967296 is not one of 0..4294967295", ""},
        {"a negative data id", false, "UPDATE records SET data_id = -1 WHERE id = 4",
         "record #4: data id -1 is not one of 0..4294967295", ""},
        {"a data id with a fraction", false, "UPDATE records SET data_id = 258.5 WHERE id = 1",
         "record #1: data id 258.5 is not one of 0..4294967295", ""},
        {"the largest data id plays", false, "UPDATE records SET data_id = 4294967295", "", ""},
        {"a NULL record", true, "UPDATE records SET record = NULL WHERE id = 2", "",
         "1 stored record is not 150 bytes; left out"},
        {"a NULL time", true, "UPDATE records SET time = NULL WHERE id = 1",
         "record #1: time NULL is not a time like 2026-12-18T12:00:00", ""},
        {"a record of 149 bytes", false, "UPDATE records SET record = substr(record, 1, 149) WHERE id = 3", "",
         "1 stored record is not 150 bytes; left out"},
        // Any id is a row's id: the first read starts below 0, not after it.
        {"ids of 0 and below play", false, "UPDATE records SET id = id - 4", "", "",
         "record #0, 2026-12-19T00:00:06"},
        {"an unplayable row of id 0 is named", false,
         "UPDATE records SET id = id - 1; UPDATE records SET data_id = 'abc' WHERE id = 0",
         "record #0: data id \"abc\" is not one of 0..4294967295", ""},
        {"a data id of 2^64 as written", false, "UPDATE records SET data_id = 18446744073709551616 WHERE id = 2",
         "record #2: data id 18446744073709551616 is not one of 0..4294967295", ""},
        {"a record as TEXT", false, "UPDATE records SET record = CAST(record AS TEXT) WHERE id = 3",
         "record #3: record is TEXT, not the BLOB of bytes orvane-host saves", ""},
        {"ids that are not row ids", true,
         "CREATE TABLE loose(id INTEGER, time TEXT, data_id INTEGER, record BLOB);"
         "INSERT INTO loose SELECT * FROM records; DROP TABLE records; ALTER TABLE loose RENAME TO records;"
         "UPDATE records SET id = NULL WHERE id = 2",
         "records' id is not the INTEGER PRIMARY KEY orvane-host makes it, so its rows have no order to read them "
         "in; nothing changed",
         ""},
    };
    const ReplayOptions base = Options(Timeline());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const std::string made = temp_ / "made.db";
        // copy_file refuses to overwrite an existing file, and a loose case has to start from an
        // empty database rather than from the previous case's tables.
        std::filesystem::remove(made);
        ReplayOptions o = base;
        if (!c.loose) std::filesystem::copy_file(o.path, made);
        sqlite3* db = nullptr;
        // Creates the file when it is not there, which is how a loose case gets its empty
        // database.
        ASSERT_EQ(sqlite3_open(made.c_str(), &db), SQLITE_OK);
        if (c.loose) {
            const std::string copy = std::string(loose_schema) + "ATTACH '" + o.path +
                                     "' AS made; INSERT INTO records SELECT * FROM made.records; DETACH made;";
            EXPECT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        }
        EXPECT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Closed before Open, so the replay reads a finished file that no other connection holds.
        sqlite3_close(db);
        o.path = made;
        std::unique_ptr<Replay> replay;
        try {
            replay = Replay::Open(o);
            EXPECT_STREQ(c.error, "");
        } catch (const history::Error& e) {
            EXPECT_EQ(std::string(e.what()), "history " + made + ": " + c.error);
            // A refused history logs nothing: the error is all that is said.
            EXPECT_TRUE(log_.empty());
            continue;
        } catch (const kelvra_sim::ReplayUsageError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(log_, c.note[0] ? std::vector<std::string>{"replay " + made + ": " + c.note}
                                  : std::vector<std::string>{});
        // Clears the note from Open, so the check below sees only what playing logs.
        log_.clear();
        Units u;
        // The four moments at which the timeline's records are due. A case that leaves out row 2
        // or 3 has nothing new at that moment, and its last record still comes at 10.
        for (double t : {0.0, 2.0, 4.0, 10.0}) replay->Apply(t, u.maps);
        EXPECT_EQ(log_, std::vector<std::string>{"replay " + made + ": end of the recording (" + c.last +
                                                 "); slave 1 holds its last record"});
        EXPECT_EQ(u.R(1, 53), 353);
    }
}

// A host polling back to back saves hundreds of records a second. However
// many fall due between two wake-ups, in memory or beyond the rows read
// ahead, the unit holds the last whole one of them, and a loop plays them
// again from the start.
TEST_F(ReplayFeed, ManyRecordsDueAtOnceLeaveTheLastWholeOneInTheUnit)
{
    constexpr int kPerSecond = 2000;  // three seconds span more than one read-ahead
    // Keeps the test meaningful if the batch size grows: with all 6000 rows in one batch, reading
    // on past the rows held in memory would go untested.
    static_assert(3 * kPerSecond > static_cast<int>(history::kCursorBatch), "the rows must outrun a batch");
    std::vector<orvane_test::StoredRow> rows;
    const char* seconds[] = {"2026-12-18T12:00:00", "2026-12-18T12:00:01", "2026-12-18T12:00:02"};
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < kPerSecond; ++i) {
            // Runs from 0 to 5999 over the whole recording, so register 0 alone tells which record
            // is in the unit.
            const unsigned n = static_cast<unsigned>(s * kPerSecond + i);
            rows.push_back({258, seconds[s], RecordBytes(258, n % 60000)});
        }
    // The last record of each second is cut short: the one before it plays.
    for (int s = 0; s < 3; ++s) rows[static_cast<std::size_t>((s + 1) * kPerSecond - 1)].bytes.resize(149);
    ReplayOptions o = Options(rows);
    o.loop = true;
    auto replay = Replay::Open(o);
    // Logged by Open, before the first Apply, so the whole recording has been checked by then,
    // including rows beyond the first batch.
    EXPECT_EQ(log_, std::vector<std::string>{"replay " + o.path + ": 3 stored records are not 150 bytes; left out"});
    Units u;
    struct Step {
        double at;
        int r0;  // register 0 holds the record's number
    };
    // The recording spans 2 s, so a pass lasts 3. Time 3 is second 0 of the second pass and gives
    // 1998 again, 4.5 is half a second after its second 1 and gives 3998, and 5 gives 5998. At 0.5
    // and 2.9 nothing is due and the value holds.
    const Step steps[] = {{0, kPerSecond - 2},      {0.5, kPerSecond - 2},     {1, 2 * kPerSecond - 2},
                          {2, 3 * kPerSecond - 2},  {2.9, 3 * kPerSecond - 2}, {3, kPerSecond - 2},
                          {4.5, 2 * kPerSecond - 2}, {5, 3 * kPerSecond - 2}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.at);
        replay->Apply(st.at, u.maps);
        EXPECT_EQ(u.R(1, 0), st.r0);
        // The last register has to come from the same record as the first, so a record that went
        // in only in part would show here.
        EXPECT_EQ(u.R(1, 53), (st.r0 + 53) % 65536);
    }
}

}  // namespace
