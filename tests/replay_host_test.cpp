// Replay end to end: orvane-host records the demo with faults through the
// real plug-in over a pseudo-terminal pair, plays the recording back in
// lock-step into a history of its own, and both hold the same registers and
// inputs record for record; kelvra-sim serves a replay to a libmodbus master;
// and a recording or mapping that does not fit stops either tool in one line
// before anything starts.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "child_process.h"
#include "replay_fixture.h"
#include "temp_dir.h"

namespace {

using orvane_test::Bytes;
using orvane_test::ChildResult;
using orvane_test::RecordBytes;
using orvane_test::RunChild;
using orvane_test::RunningChild;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ORVANE_SOURCE_DIR has to be defined by the build as a string; the example units, scenario and
// profile are all read from below it.
const std::string kSource = ORVANE_SOURCE_DIR;

// Runs orvane-host to its end with a limit of 60 seconds. The arguments are taken by value because
// the program's path is put in front of them, so callers pass only what follows it.
ChildResult Host(std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_HOST_PATH);
    return RunChild(args, seconds(60));
}

// Counts line ends, not pieces of text, so "a\nb" is one line here. A check for exactly one line
// therefore also requires that line to be terminated.
std::size_t Lines(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Writes the units configuration that --config takes and hands the path back, so a call can stand
// where the path is needed. For {{1, 258}, {2, 259}} the text is
// {"units":[{"slave":1,"data_id":258},{"slave":2,"data_id":259}]}.
std::string UnitsFile(const std::string& path, const std::vector<std::pair<int, int>>& slave_and_data_id)
{
    std::string text = R"({"units":[)";
    for (std::size_t i = 0; i < slave_and_data_id.size(); ++i)
        text += (i ? "," : "") + std::string(R"({"slave":)") + std::to_string(slave_and_data_id[i].first) +
                R"(,"data_id":)" + std::to_string(slave_and_data_id[i].second) + "}";
    orvane_test::WriteText(path, text + "]}");
    return path;
}

// A libmodbus master on kelvra-sim's pseudo-terminal, polling as the
// plug-in does: the three register blocks, then the inputs.
class Master {
public:
    // Opens the line at 9600 baud with even parity, 8 data bits and 1 stop bit. A constructor
    // cannot use ASSERT to stop the test, so the outcome is kept and each test asserts connected()
    // before it polls.
    explicit Master(const std::string& device) : ctx_(modbus_new_rtu(device.c_str(), 9600, 'E', 8, 1))
    {
        modbus_set_slave(ctx_, 1);
        // One second and no microseconds: how long a read waits for an answer before it counts as
        // failed.
        modbus_set_response_timeout(ctx_, 1, 0);
        connected_ = modbus_connect(ctx_) == 0;
    }
    // The libmodbus context belongs to this object alone; it is closed first, because freeing it
    // does not close the device.
    ~Master()
    {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    bool connected() const { return connected_; }

    // The cycle's registers 0..19 and whether every read was answered.
    bool Cycle(std::vector<std::uint16_t>& first_block)
    {
        // libmodbus writes b.count values here, so a block of more than 20 registers in
        // kRegisterBlocks would need a larger array.
        std::uint16_t regs[20];
        std::uint8_t bits[kelvra::kInputCount];
        first_block.clear();
        for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks) {
            // The first unanswered read ends the cycle and the requests after it are not sent.
            // first_block may already be filled by then, so callers use it only when the result is
            // true.
            if (modbus_read_registers(ctx_, b.first, b.count, regs) != b.count) return false;
            if (b.first == 0) first_block.assign(regs, regs + b.count);
        }
        // The input states themselves are dropped; only the number answered matters. This read
        // comes last, so with three register blocks a full cycle is four requests, which the fault
        // counts in the lock-step test rely on.
        return modbus_read_input_bits(ctx_, kelvra::kFirstInput, kelvra::kInputCount, bits) == kelvra::kInputCount;
    }
    // Reads a single register. The result is an int so that -1 for a failed read cannot be
    // mistaken for a value, which lies in 0..65535.
    int Register(int address)
    {
        std::uint16_t v = 0;
        return modbus_read_registers(ctx_, address, 1, &v) == 1 ? v : -1;
    }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

// The demo recorded once for the suite: the overheating unit of
// alarm-demo.json polled with every seventh request unanswered.
class ReplayHost : public ::testing::Test {
protected:
    // Runs once before the suite's first test, since recording takes real time. It leaves the same
    // recording in two forms, rec.db and rec.csv, which the tests read but must not change; a test
    // that needs to alter one copies it into temp_ first.
    static void SetUpTestSuite()
    {
        dir_ = new orvane_test::TempDir;
        const ChildResult r =
            Host({"--config", kSource + "/desk/examples/alarm-demo-units.json", "--scenario",
                  kSource + "/sim/scenarios/alarm-demo.json", "--fault", "no-answer:every=7", "--timeout", "100",
                  "--interval", "150", "--cycles", "20", "--history", *dir_ / "rec.db", "--json"});
        // Kept before the exit code is asserted, because the first test looks in this text for
        // proof that the faults really struck.
        record_err_ = new std::string(r.err);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ChildResult csv = Host({"history", *dir_ / "rec.db", "--csv"});
        ASSERT_EQ(csv.exit_code, 0) << csv.err;
        orvane_test::WriteText(*dir_ / "rec.csv", csv.out);
    }
    // Both pointers start as null and deleting null does nothing, so this also holds if the setup
    // stopped early.
    static void TearDownTestSuite()
    {
        delete dir_;
        delete record_err_;
    }
    // Static because GoogleTest builds a new fixture object for each test: these two outlive the
    // tests, while temp_ below is fresh for every one of them.
    static orvane_test::TempDir* dir_;
    static std::string* record_err_;
    orvane_test::TempDir temp_;
};
orvane_test::TempDir* ReplayHost::dir_ = nullptr;
std::string* ReplayHost::record_err_ = nullptr;

TEST_F(ReplayHost, LockStepReplayStoresTheSameRecordsFromTheHistoryAndFromItsCsv)
{
    // PlayedParts leaves out the data id in front and everything from the stamp on, so two runs
    // made at different times can still be compared byte for byte.
    const std::vector<Bytes> recorded = orvane_test::PlayedParts(*dir_ / "rec.db");
    // The recording is worth comparing: faults cost it cycles, and its
    // records differ as the return air climbs and the alarm comes on.
    EXPECT_NE(record_err_->find("no answer (fault)"), std::string::npos);
    // Twenty cycles were asked for. Fewer than 20 records shows that faults cost at least one, and
    // the lower bound keeps enough of them to compare.
    ASSERT_GE(recorded.size(), 8u);
    ASSERT_LT(recorded.size(), 20u);
    // The set drops equal records, so its size is the number of different ones. Without this check
    // a replay that repeated one record for ever could pass.
    EXPECT_GE(std::set<Bytes>(recorded.begin(), recorded.end()).size(), 3u);

    for (const char* form : {"rec.db", "rec.csv"}) {
        SCOPED_TRACE(form);
        // Each form gets a history of its own, such as rec.csv.again.db, so the second pass does
        // not add to the records of the first.
        const std::string again = temp_ / (std::string(form) + ".again.db");
        const ChildResult r = Host({"--replay", *dir_ / form, "--replay-step", "--history", again, "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("end of the recording"), std::string::npos) << r.err;
        // The notice that the recording has ended is the only line allowed on stderr; a warning or
        // a reported fault would make it two.
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        const std::vector<Bytes> played = orvane_test::PlayedParts(again);
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
        // length of one.
        ASSERT_EQ(played.size(), recorded.size());
        for (std::size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i], recorded[i]) << "record " << i + 1;
    }
}

TEST_F(ReplayHost, ListingWithAProfileNamesTheValuesAndItsCsvStillReplays)
{
    const std::string profile = kSource + "/desk/examples/kelvra-sim-profile.json";
    const ChildResult json = Host({"history", *dir_ / "rec.db", "--profile", profile, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    Json::Value first;
    // The JSON listing has one object per line, and only the first is parsed: the text up to the
    // first line end.
    ASSERT_TRUE(Json::Reader().parse(json.out.substr(0, json.out.find('\n')), first)) << json.out;
    // The profile gives register 1, stored as 235, as 23.5. That number is exact in binary, so
    // comparing doubles for equality is sound here.
    EXPECT_EQ(first["values"]["return_air_temperature"].asDouble(), 23.5) << first["values"];
    EXPECT_EQ(first["values"]["high_temperature"], Json::Value(false)) << first["values"];
    EXPECT_EQ(first["registers"]["1"].asInt(), 235) << "the raw tables stay";

    const ChildResult csv = Host({"history", *dir_ / "rec.db", "--profile", profile, "--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    // rfind with position 0 only tries the start of the text, so a result of 0 means that the
    // header begins with these columns.
    EXPECT_EQ(csv.out.rfind("id,time,data_id,stamp,values.return_air_temperature,values.return_air_humidity,", 0), 0u)
        << csv.out.substr(0, 200);
    const std::string named = temp_ / "named.csv";
    orvane_test::WriteText(named, csv.out);

    // The same records as the history itself, the named columns left out
    // with one line.
    const std::vector<Bytes> recorded = orvane_test::PlayedParts(*dir_ / "rec.db");
    const std::string again = temp_ / "named.again.db";
    const ChildResult r = Host({"--replay", named, "--replay-step", "--history", again, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // One line more than a replay without named columns prints: the notice checked next comes in
    // addition. Its 8 columns are the one it names and the 7 more.
    EXPECT_EQ(Lines(r.err), 2u) << r.err;
    EXPECT_NE(r.err.find("named.csv: 8 named-value columns (values.return_air_temperature and 7 more) are left out; "
                         "the raw columns are what plays\n"),
              std::string::npos)
        << r.err;
    const std::vector<Bytes> played = orvane_test::PlayedParts(again);
    ASSERT_EQ(played.size(), recorded.size());
    for (std::size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i], recorded[i]) << "record " << i + 1;
}

TEST_F(ReplayHost, WindowAndMappingPickTheRecordsEachUnitPlays)
{
    // Data id 259 every third second, 258 at the others, each record its
    // own: six of one and four of the other.
    std::vector<orvane_test::StoredRow> rows;
    // Seconds 0, 3, 6 and 9 go to data id 259 and the other six to 258. The record of second 4 has
    // register a at 400 + a and input 64 on, so a record played by the wrong unit or out of order
    // shows.
    for (int s = 0; s < 10; ++s) {
        const std::uint32_t id = s % 3 == 0 ? 259 : 258;
        // The second is appended as a single digit, so the loop must stay below 10 for the times
        // to keep their form.
        rows.push_back(
            {id, "2026-12-18T12:00:0" + std::to_string(s), RecordBytes(id, 100u * static_cast<unsigned>(s), {60 + s})});
    }
    const std::string rec = temp_ / "rec.db";
    orvane_test::WriteHistory(rec, rows);
    // Works out the expected records from the rows in memory, not from the file. Both ends are
    // inclusive, and comparing times as strings is enough because they share one fixed-width form.
    // From second 3 to 6 this gives seconds 4 and 5 for 258, and 3 and 6 for 259.
    auto parts = [&](std::uint32_t id, const std::string& from, const std::string& to) {
        std::vector<Bytes> out;
        for (const auto& r : rows)
            if (r.data_id == id && r.time >= from && r.time <= to)
                out.emplace_back(r.bytes.begin() + 4, r.bytes.begin() + kelvra::kStampOffset);
        return out;
    };
    const std::string units = UnitsFile(temp_ / "units.json", {{1, 258}, {2, 259}});
    const std::string first = "2026-12-18T12:00:00", last = "2026-12-18T12:00:09";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string from, to;
        std::uint32_t stored_258_as, stored_259_as;  // the data ids again.db keeps them under
    };
    // The --map case has no units file, so its records are stored under the slave numbers: 258
    // under 2 and 259 under 1. From second 4 on that makes seconds 4, 5, 7 and 8 for the one, and
    // 6 and 9 for the other.
    const Case cases[] = {
        {"the host's units file, each unit to the end of its own records", {"--config", units}, first, last, 258, 259},
        {"a window", {"--config", units}, "2026-12-18T12:00:03", "2026-12-18T12:00:06", 258, 259},
        {"--map onto the host's slaves",
         {"--slave", "1", "--slave", "2", "--map", "258=2", "--map", "259=1"},
         "2026-12-18T12:00:04",
         last,
         2,
         1},
        {"faults in the replay cost no record",
         {"--config", units, "--fault", "no-answer:every=5", "--timeout", "100"},
         first,
         last,
         258,
         259},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string again = temp_ / "again.db";
        // All cases use the same file name, and saving into an existing history adds to it, so
        // what the previous case left has to go first.
        std::filesystem::remove(again);
        std::vector<std::string> args = {"--replay",      rec,         "--from", c.from, "--to", c.to,
                                         "--replay-step", "--history", again};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = Host(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(orvane_test::PlayedParts(again, c.stored_258_as), parts(258, c.from, c.to));
        EXPECT_EQ(orvane_test::PlayedParts(again, c.stored_259_as), parts(259, c.from, c.to));
        // Counts the records of all data ids, which catches any stored under an id that the two
        // checks above do not ask for.
        EXPECT_EQ(orvane_test::PlayedParts(again).size(),
                  parts(258, c.from, c.to).size() + parts(259, c.from, c.to).size());
    }
}

TEST_F(ReplayHost, KelvraSimPlaysARecordingAtSpeedAndInLockStepUnderFaults)
{
    // Two hours of recording: only --speed brings its end within the test.
    const std::string rec = temp_ / "rec.db";
    // Register 1 holds base + 1, so the three records show as 1, 101 and 201 to the master.
    orvane_test::WriteHistory(rec, {{300, "2026-12-18T10:00:00", RecordBytes(300, 0)},
                                    {300, "2026-12-18T11:00:00", RecordBytes(300, 100)},
                                    {300, "2026-12-18T12:00:00", RecordBytes(300, 200)}});
    {
        // At 20000 times the speed the two hours last 0.36 seconds, with 0.18 seconds between
        // records.
        RunningChild sim({KELVRA_SIM_PATH, "--replay", rec, "--speed", "20000"});
        ASSERT_TRUE(sim.ReadUntil("\n", seconds(10))) << sim.out();
        // The device is what follows the last space, without the line end. For "x /dev/pts/5\n"
        // the size is 13 and the space is at 1, so 13 - 1 - 2 = 10 characters are taken.
        Master m(sim.out().substr(sim.out().rfind(' ') + 1, sim.out().size() - sim.out().rfind(' ') - 2));
        ASSERT_TRUE(m.connected());
        std::vector<int> seen;
        const auto give_up = std::chrono::steady_clock::now() + seconds(10);
        while ((seen.empty() || seen.back() != 201) && std::chrono::steady_clock::now() < give_up) {
            const int v = m.Register(1);
            // Failed reads are skipped and a value is noted only when it changes, so seen holds
            // the steps of the replay and not every poll.
            if (v >= 0 && (seen.empty() || seen.back() != v)) seen.push_back(v);
            std::this_thread::sleep_for(milliseconds(20));
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 201);
        // A slow machine may miss a record between two polls, so not all three values are
        // required; those seen must be from the recording and in its order.
        for (int v : seen) EXPECT_TRUE(v == 1 || v == 101 || v == 201) << v;
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // The end of the recording does not end kelvra-sim, which goes on serving the last record.
        // It has to be told to stop, and then exits with 0.
        kill(sim.pid(), SIGTERM);
        const ChildResult r = sim.Finish(seconds(10));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.err.find("end of the recording (record #3, 2026-12-18T12:00:00); slave 1 holds its last record"),
                  std::string::npos)
            << r.err;
    }
    {
        // Lock-step with every eighth request, the inputs read of every other
        // cycle, answered by an exception, whether the fault comes from the
        // command line or from a scenario: a cycle cut short by a fault does
        // not move the replay on.
        const std::string units = UnitsFile(temp_ / "units.json", {{1, 300}});
        const std::string scenario = temp_ / "faulty.json";
        orvane_test::WriteText(scenario, R"({"units":[{"slave":1,"faults":[{"kind":"exception","every":8}]}]})");
        const std::vector<std::vector<std::string>> ways = {{"--config", units, "--fault", "exception:every=8"},
                                                            {"--scenario", scenario, "--map", "300=1"}};
        for (const auto& way : ways) {
            SCOPED_TRACE(way[0]);
            std::vector<std::string> args = {KELVRA_SIM_PATH, "--replay", rec, "--replay-step"};
            args.insert(args.end(), way.begin(), way.end());
            RunningChild sim(args);
            ASSERT_TRUE(sim.ReadUntil("\n", seconds(10))) << sim.out();
            Master m(sim.out().substr(sim.out().rfind(' ') + 1, sim.out().size() - sim.out().rfind(' ') - 2));
            ASSERT_TRUE(m.connected());
            std::vector<int> completed;
            int failed = 0;
            // Eight cycles of four requests are 32, and requests 8, 16, 24 and 32 fail: the inputs
            // reads of cycles 2, 4, 6 and 8. Cycles 1, 3, 5 and 7 complete with 1, 101, 201 and
            // then 201 again, as the last record is held.
            for (int i = 0; i < 8; ++i) {
                std::vector<std::uint16_t> regs;
                if (m.Cycle(regs))
                    completed.push_back(regs[1]);
                else
                    ++failed;
            }
            EXPECT_EQ(failed, 4);
            EXPECT_EQ(completed, (std::vector<int>{1, 101, 201, 201}));
            kill(sim.pid(), SIGTERM);
            EXPECT_EQ(sim.Finish(seconds(10)).exit_code, 0);
        }
    }
}

TEST_F(ReplayHost, AHistoryIsNeverPlayedAndSavedInto)
{
    const std::string rec = temp_ / "rec.db";
    std::filesystem::copy_file(*dir_ / "rec.db", rec);
    // The extra "./" spells the same file differently, so comparing the two paths as plain text
    // would not notice that they are one.
    const ChildResult r = Host({"--replay", rec, "--history", temp_ / "./rec.db", "--replay-step"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "orvane-host: --history " + (temp_ / "./rec.db") + " is the file --replay plays\n");
    // The refusal must come before anything is written: the copy still holds the records it was
    // made with.
    EXPECT_EQ(orvane_test::PlayedParts(rec), orvane_test::PlayedParts(*dir_ / "rec.db"));
}

TEST_F(ReplayHost, BadRecordingsAndMappingsStopBothToolsInOneLine)
{
    const std::string rec = temp_ / "two.db";
    orvane_test::WriteHistory(
        rec, {{258, "2026-12-18T12:00:00", RecordBytes(258, 0)}, {259, "2026-12-18T12:00:01", RecordBytes(259, 0)}});
    const std::string foreign = temp_ / "foreign.db";
    {
        sqlite3* db = nullptr;
        sqlite3_open(foreign.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string cut = temp_ / "cut.db";
    std::filesystem::copy_file(*dir_ / "rec.db", cut);
    // Half the file keeps the SQLite header, so it still looks like a database and fails only as a
    // damaged one.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    const std::string unknown = temp_ / "unknown.csv", bad = temp_ / "bad.csv", empty = temp_ / "empty.csv";
    orvane_test::WriteText(unknown, "time,data_id,r1,humidity\n2026-12-18T12:00:00,258,1,48\n");
    // The first row is good and the second is not, so a tool has to check past the header and
    // first record before it starts.
    orvane_test::WriteText(bad, "time,data_id,r1\n2026-12-18T12:00:00,258,1\n2026-12-18T12:00:01,258,23.5\n");
    orvane_test::WriteText(empty, "");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    };
    // Exit code 1 stands for a recording that cannot be played or has nothing to play, and 2 for
    // options that are wrong or do not fit it.
    const Case cases[] = {
        {"another program's SQLite file", {"--replay", foreign}, 1, "not an orvane-host history"},
        {"a history cut short", {"--replay", cut}, 1, "database disk image is malformed"},
        {"a CSV with an unknown column", {"--replay", unknown}, 1, "line 1, column 4: unknown column \"humidity\""},
        {"a CSV with a bad cell", {"--replay", bad}, 1, "line 3, column 3 (r1): \"23.5\" is not a register value"},
        {"an empty file", {"--replay", empty}, 1, "empty file"},
        {"two data ids and no mapping", {"--replay", rec}, 2, "holds data ids 258, 259; say which slave plays which"},
        {"a data id with no mapping",
         {"--replay", rec, "--map", "258=1"},
         2,
         "no unit in --map for data id 259 (1 records)"},
        {"a mapping of another form", {"--replay", rec, "--map", "258:1"}, 2, "--map 258:1: expected DATA_ID=SLAVE"},
        {"no records in the window",
         {"--replay", rec, "--from", "2026-12-19", "--map", "258=1"},
         1,
         "no records to play from 2026-12-19"},
        {"a speed of nothing", {"--replay", rec, "--speed", "0"}, 2, "--speed"},
        // One short line for every speed that is none, as for nan.
        {"speed 0", {"--replay", rec, "--speed", "0"}, 2, ": --speed: 0 is not a number above 0 (such as 10 or 0.5)"},
        {"speed -1", {"--replay", rec, "--speed", "-1"}, 2, ": --speed: -1 is not a number above 0 (such as 10 or 0.5)"},
        {"speed inf", {"--replay", rec, "--speed", "inf"}, 2, ": --speed: inf is not a finite number"},
        {"speed beyond a double", {"--replay", rec, "--speed", "1e400"}, 2, ": --speed: 1e400 is not a finite number"},
        {"speed nan", {"--replay", rec, "--speed", "nan"}, 2, ": --speed: nan is not a number above 0 (such as 10 or 0.5)"},
        {"speed of words", {"--replay", rec, "--speed", "fast"}, 2,
         ": --speed: fast is not a number above 0 (such as 10 or 0.5)"},
    };
    for (const Case& c : cases) {
        for (const std::string tool : {"orvane-host", "kelvra-sim"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + tool);
            const std::string again = temp_ / "again.db";
            std::vector<std::string> args = c.args;
            // Only orvane-host gets a history to write. The program's path goes in front in both
            // branches, since RunChild takes it as the first argument.
            if (tool == "orvane-host") {
                args.insert(args.end(), {"--history", again, "--json"});
                args.insert(args.begin(), ORVANE_HOST_PATH);
            } else {
                args.insert(args.end(), {"--duration", "30"});
                args.insert(args.begin(), KELVRA_SIM_PATH);
            }
            const ChildResult r = RunChild(args, seconds(30));
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            // Tells a tool that gave up by itself from one that was ended by a signal.
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.out, "");  // nothing served, nothing polled
            EXPECT_EQ(Lines(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.rfind(tool + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_LT(r.err.size(), 200u) << r.err;
            // orvane-host must not create its history before the recording and mapping are
            // accepted; an empty one left behind would look like a result.
            EXPECT_FALSE(std::filesystem::exists(again));
        }
    }
}

}  // namespace
