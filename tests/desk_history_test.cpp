// The desk host's history end to end: records saved in a real SQLite file,
// the newest restored through the driver's cache after a restart, a host
// killed mid-run, and a misbehaving unit that costs cycles but never a
// partial record.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "child_process.h"
#include "desk_fixture.h"
#include "desk/history_hooks.h"
#include "history/history_store.h"
#include "record/kelvra_record.h"
#include "temp_dir.h"

namespace orvane_test {
namespace {

// Runs the polling loop with a history attached and checks what reaches the SQLite file against
// what the loop reported. Some tests drive the loop in this process through DeskTest, with hooks
// that save to a store or a vector. Others start the host program as a child and judge its exit
// code, its output and the file it leaves. Stored bytes are decoded with kelvra::Decode before
// they are compared with JSON lines.
constexpr const char* kUnit = R"({"units":[{"slave":1,"data_id":258,"config":{"appSetting":{"b_mode":"0"}}}]})";

// Adds to the in-process loop a folder for database files and hooks onto a store. gtest builds a
// new fixture object for each test, so tests share no database.
class DeskHistoryTest : public DeskTest {
protected:
    desk::HistoryHooks Hooks(history::Store& store)
    {
        // Both hooks hold the store by reference, so it must outlive the run they are passed to.
        desk::HistoryHooks h;
        // A read problem and an empty history both give nullopt, so the loop sees either one as
        // nothing to restore.
        h.newest = [&store](const desk::UnitCycle& u) -> std::optional<std::vector<unsigned char>> {
            const history::Latest l = store.Newest(u.data_id);
            if (!l.problem.empty() || !l.row) return std::nullopt;
            return l.row->bytes;
        };
        h.save = [&store](const desk::UnitCycle& u, const unsigned char* b, std::size_t n) {
            store.Save(u.data_id, b, n);
        };
        return h;
    }

    TempDir dir_;
};

// Every byte a JSON record line shows, against a stored record.
void ExpectSameRecord(const std::vector<unsigned char>& stored, const Json::Value& shown)
{
    // Decodes the stored bytes and compares data id, registers and inputs as JSON; the record's
    // time is not part of this comparison.
    const kelvra::Record r = kelvra::Decode(stored.data(), stored.size());
    EXPECT_EQ(r.data_id, shown["data_id"].asUInt());
    EXPECT_EQ(kelvra::RegistersJson(r), shown["registers"]);
    EXPECT_EQ(kelvra::InputsJson(r), shown["inputs"]);
}

TEST_F(DeskHistoryTest, RestartRestoresTheNewestRecordBeforeTheFirstPoll)
{
    // Register 26 starts at 230 so that the value the command leaves there, 240, can be told from
    // the starting one.
    StartSim(R"({"units":[{"slave":1,"registers":{"26":230},"inputs":{"60":1}}]})");
    const std::string path = dir_ / "run.db";
    {
        // The store lives only in this block. Its end closes the first run's store, so the one
        // opened below has to read the file again, as after a restart.
        history::Store store = history::Store::Open(path);
        desk::RunOptions o = Options(kUnit);
        o.cycles = 3;
        o.commands = {desk::ParseCommand("106:24")};
        o.command_slave = 1;
        Run(o, Hooks(store));
        EXPECT_EQ(3u, store.Query({}).size());
    }
    // The unit has moved on since; what comes back first is what was saved.
    sim_->SetRegister(1, 26, 999);
    history::Store store = history::Store::Open(path);
    // Read before the second run, because that run adds a newer row of its own.
    const std::vector<unsigned char> saved = store.Newest(258).row->bytes;
    desk::RunOptions o = Options(kUnit);
    o.cycles = 1;
    // One cycle still gives two record lines: the restored record comes first and is not counted
    // as a cycle, then the polled one.
    const auto records = Only(Run(o, Hooks(store)), "registers");
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("cache", records[0]["source"].asString());
    ExpectSameRecord(saved, records[0]);
    // 240 was last on the unit before the register was set to 999, so this value can only have
    // come from the history.
    EXPECT_EQ(240, records[0]["registers"]["26"].asInt());
    EXPECT_TRUE(records[0]["alarms"][1]["state"].asBool());  // high temperature, input 60
    EXPECT_EQ("poll", records[1]["source"].asString());
    EXPECT_EQ(999, records[1]["registers"]["26"].asInt());
    // The restored record is published, not saved again: one new row only.
    EXPECT_EQ(4u, store.Query({}).size());
}

TEST_F(DeskHistoryTest, EachFaultCostsCyclesButNeverAPartialRecord)
{
    // Each fault is set to strike every fifth request. The 300 ms delay is longer than the 200 ms
    // timeout set below, so a delayed answer arrives too late to be used.
    const char* faults[] = {"no-answer:every=5", "exception:every=5", "delay:every=5,ms=300",
                            "bad-crc:every=5",   "short:every=5",     "wrong-slave:every=5"};
    for (const char* fault : faults) {
        kelvra_sim::Options options;
        options.faults.push_back(kelvra_sim::ParseFault(fault));
        options.log = [](const std::string&) {};
        // StartSim must come before Options, which copies device_, the path of the terminal just
        // opened, into the run's line settings.
        StartSim(R"({"units":[{"slave":1}]})", options);
        std::vector<std::vector<unsigned char>> saved;
        // Only save is set. With no newest hook nothing is restored, so each record line must come
        // from a poll and have its own save.
        desk::HistoryHooks hooks;
        hooks.save = [&saved](const desk::UnitCycle&, const unsigned char* b, std::size_t n) {
            saved.emplace_back(b, b + n);
        };
        desk::RunOptions o = Options(kUnit);
        o.line.timeout_ms = 200;
        o.cycles = 5;  // the fault hits cycles 2 and 4, the fifth completes
        const std::vector<Json::Value> lines = Run(o, hooks);
        ASSERT_FALSE(lines.empty()) << fault;
        const auto records = Only(lines, "registers");
        const auto missed = Only(lines, "missed");
        // Gathers completed and missed cycles in the order they were printed and leaves out other
        // lines, so front and back are the first and last cycle.
        std::vector<Json::Value> cycles;
        for (const Json::Value& v : lines)
            if (v.isMember("registers") || v.isMember("missed")) cycles.push_back(v);
        ASSERT_FALSE(cycles.empty()) << fault;
        EXPECT_TRUE(cycles.front().isMember("registers")) << fault;
        EXPECT_TRUE(cycles.back().isMember("registers")) << fault << ": a later cycle completes";
        // An assertion that ends the test, since the lines below index missed[0].
        ASSERT_GE(missed.size(), 1u) << fault;
        EXPECT_EQ(2u, missed[0]["cycle"].asUInt()) << fault;
        EXPECT_FALSE(missed[0]["reason"].asString().empty()) << fault;
        // Every record published was saved, whole, and nothing else was.
        ASSERT_EQ(records.size(), saved.size()) << fault;
        // The counts were found equal above, so index i pairs the i-th save with the i-th record
        // line.
        for (std::size_t i = 0; i < saved.size(); ++i) {
            ASSERT_EQ(kelvra::kRecordSize, saved[i].size()) << fault;
            ExpectSameRecord(saved[i], records[i]);
        }
        // Stops this simulator before the next StartSim replaces it. TearDown calls Stop once more
        // on the last one.
        sim_->Stop();
    }
}

// The history's notes, apart from the run's own lines.
struct HistoryNotes final : desk::Observer {
    std::vector<std::string> texts;
    int about_a_unit = 0;  // of those, notes that named a unit
    void Record(const desk::UnitCycle&, const desk::CycleFacts&) override {}
    void Missed(const desk::UnitCycle&, std::uint64_t, const std::string&, const desk::Miss&) override {}
    void Command(const desk::CommandFacts&) override {}
    void Summary(const desk::UnitCycle&, const desk::RunTally&) override {}
    void Note(const desk::UnitCycle* unit, const std::string& kind, const std::string& text) override
    {
        if (kind != "history") return;
        texts.push_back(text);
        if (unit != nullptr) ++about_a_unit;
    }
};

// Another writer holds the file (a transaction left open at a sqlite3
// prompt) while the host polls: each save gives up within the queue's few
// milliseconds, never the store's two seconds, and the records wait in
// memory; once the file is free every one is saved, once, in the order the
// cycles had. The first record that waits says so at once, and the file
// coming free says how many waited, both about the file rather than a unit.
// With a queue too small for the wait, the host says so once, counts what it
// could not keep and stops waiting for the file on each save.
TEST_F(DeskHistoryTest, LockedHistoryHoldsRecordsNotPolling)
{
    struct Case {
        const char* name;
        std::size_t capacity;
        int held_for;      // saves during which the other writer holds the file
        int cycles;
        bool release;      // the other writer lets go before the run ends
        std::size_t rows;  // saved in the end
        std::vector<std::string> notes;  // "{}" for the file's path
    };
    const Case cases[] = {
        {"held for two of five cycles", desk::SaveQueue::kCapacity, 2, 5, true, 5,
         {"history {} locked by another writer; records wait in memory, up to 3600",
          "history {} free again: 2 records that waited saved"}},
        {"held past a queue of two", 2, 4, 6, true, 4,
         {"history {} locked by another writer; records wait in memory, up to 2",
          "history {}: still locked with 2 records waiting; later ones are not saved until it is free",
          "history {} free again: 2 records that waited saved, 2 not saved while the queue was full"}},
        {"held to the end", desk::SaveQueue::kCapacity, 3, 3, false, 0,
         {"history {} locked by another writer; records wait in memory, up to 3600",
          "history {}: 3 records of this run not saved (the file is still locked by another writer)"}},
        {"held to the end past a queue of one", 1, 3, 3, false, 0,
         {"history {} locked by another writer; records wait in memory, up to 1",
          "history {}: still locked with 1 record waiting; later ones are not saved until it is free",
          "history {}: 3 records of this run not saved (the file is still locked by another writer)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim(R"({"units":[{"slave":1}]})");
        const std::string path = dir_ / (std::string(c.name) + ".db");
        history::Store store = history::Store::Open(path);
        HistoryNotes notes;
        desk::SaveQueue queue(store, notes, c.capacity);
        EXPECT_EQ(desk::SaveQueue::kSaveWaitMs, store.busy_timeout_ms());

        sqlite3* other = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &other));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        int saves = 0;
        std::vector<std::size_t> waiting;  // after each save
        std::vector<std::size_t> noted;    // notes said by the end of each save
        std::vector<int> save_wait_ms;     // the store's busy time-out after each save
        desk::RunOptions o = Options(kUnit);
        o.cycles = static_cast<std::uint64_t>(c.cycles);
        const auto lines = RunWith(o, [&](desk::View&) {
            desk::HistoryHooks h = desk::HooksFor(store, queue, [](const std::string&) {});
            h.newest = nullptr;
            auto save = h.save;
            h.save = [&, save](const desk::UnitCycle& u, const unsigned char* b, std::size_t n) {
                save(u, b, n);
                waiting.push_back(queue.waiting());
                noted.push_back(notes.texts.size());
                save_wait_ms.push_back(store.busy_timeout_ms());
                if (++saves == c.held_for && c.release) sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            };
            return h;
        });
        // The end's one longer wait, shortened: the file stays held.
        queue.Finish(50);
        sqlite3_close(other);

        const auto records = Only(lines, "registers");
        ASSERT_EQ(static_cast<std::size_t>(c.cycles), records.size());
        // No save waited for the file beyond the queue's time-out: the
        // time-out a blocked save waits out is this one.
        EXPECT_EQ(desk::SaveQueue::kSaveWaitMs, store.busy_timeout_ms());
        for (int i = 0; i < c.held_for && i < static_cast<int>(waiting.size()); ++i)
            EXPECT_EQ(std::min<std::size_t>(static_cast<std::size_t>(i) + 1, c.capacity), waiting[i]) << "save " << i + 1;
        // Said by the save that first waited, not when the queue fills.
        ASSERT_FALSE(noted.empty());
        EXPECT_EQ(1u, noted[0]);
        // A full queue no longer waits for the file on each save.
        for (int i = 0; i < c.held_for && i < static_cast<int>(save_wait_ms.size()); ++i)
            EXPECT_EQ(static_cast<std::size_t>(i) + 1 >= c.capacity ? 0 : desk::SaveQueue::kSaveWaitMs, save_wait_ms[i])
                << "save " << i + 1;
        if (c.release) {
            EXPECT_EQ(desk::SaveQueue::kSaveWaitMs, save_wait_ms.back());
        }
        std::vector<std::string> expected;
        for (std::string note : c.notes) expected.push_back(note.replace(note.find("{}"), 2, path));
        EXPECT_EQ(expected, notes.texts);
        EXPECT_EQ(0, notes.about_a_unit);
        EXPECT_EQ(0u, queue.waiting());
        EXPECT_EQ(0u, queue.unsaved());

        // Saved once each, in order: the first `rows` records the run made
        // when the queue could keep them all, else the ones it kept and then
        // those after the file came free.
        const std::vector<history::Stored> saved = store.Query({});
        ASSERT_EQ(c.rows, saved.size());
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (i < c.capacity || i >= static_cast<std::size_t>(c.held_for)) kept.push_back(i);
        for (std::size_t i = 0; i < saved.size(); ++i) ExpectSameRecord(saved[i].bytes, records[kept[i]]);
        for (std::size_t i = 1; i < saved.size(); ++i) EXPECT_LT(saved[i - 1].id, saved[i].id);
        sim_->Stop();
    }
}

TEST_F(DeskHistoryTest, HostKilledMidRunLeavesOnlyWholeRows)
{
    const std::string path = dir_ / "killed.db";
    const std::string config = dir_ / "units.json";
    std::ofstream(config) << kUnit;
    // No --cycles is given, because the host has to be still running when it is killed.
    RunningChild host({ORVANE_HOST_PATH, "--config", config, "--history", path, "--interval", "0", "--json"},
                      RunningChild::Output::Discard);
    ASSERT_GT(host.pid(), 0);

    // Wait, bounded, until the host has saved a good number of records.
    auto rows = [&path]() -> long long {
        sqlite3* db = nullptr;
        // Stays -1 while the file or its table does not exist yet, which counts as fewer than 50
        // rows and keeps the wait going.
        long long n = -1;
        // Opened read-only so that looking for the file never creates it ahead of the host.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* q = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &q, nullptr) == SQLITE_OK &&
                sqlite3_step(q) == SQLITE_ROW)
                n = sqlite3_column_int64(q, 0);
            sqlite3_finalize(q);
        }
        // SQLite wants the handle closed even when opening failed, so this stands outside the if.
        sqlite3_close(db);
        return n;
    };
    // If the deadline passes first, the loop simply ends and the row count asserted below reports
    // the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rows() < 50 && std::chrono::steady_clock::now() < deadline) usleep(20000);
    // SIGKILL cannot be caught, so the host gets no chance to finish a transaction or close the
    // file.
    ASSERT_EQ(0, kill(host.pid(), SIGKILL));
    // The signal shows that the host died from the kill and had not exited earlier by itself.
    EXPECT_EQ(SIGKILL, host.Finish(std::chrono::seconds(30)).signal);

    history::Store store = history::Store::Open(path);
    const auto stored = store.Query({});
    ASSERT_GE(stored.size(), 50u);
    for (const history::Stored& s : stored) {
        ASSERT_EQ(kelvra::kRecordSize, s.bytes.size()) << "row " << s.id;
        EXPECT_EQ(258u, kelvra::Decode(s.bytes.data(), s.bytes.size()).data_id) << "row " << s.id;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    // integrity_check answers with the single row "ok" when it finds nothing wrong. The text
    // belongs to the statement, so it is compared before sqlite3_finalize.
    EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    sqlite3_close(db);
}

TEST_F(DeskHistoryTest, ListingOfARunInEachFormat)
{
    const std::string path = dir_ / "small.db";
    const std::string config = dir_ / "units.json";
    std::ofstream(config) << kUnit;
    const ChildResult run =
        RunChild({ORVANE_HOST_PATH, "--config", config, "--history", path, "--cycles", "2", "--interval", "0"},
                 std::chrono::seconds(30));
    ASSERT_EQ(0, run.exit_code) << run.err;

    const ChildResult text = RunChild({ORVANE_HOST_PATH, "history", path}, std::chrono::seconds(30));
    ASSERT_EQ(0, text.exit_code) << text.err;
    // Two cycles were saved, and the plain listing gives one line to each record.
    EXPECT_EQ(2, std::count(text.out.begin(), text.out.end(), '\n')) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("data id 258")) << text.out;

    const ChildResult json = RunChild({ORVANE_HOST_PATH, "history", path, "--json"}, std::chrono::seconds(30));
    ASSERT_EQ(0, json.exit_code) << json.err;
    const auto lines = JsonLines(json.out);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(258u, lines[1]["data_id"].asUInt());
    EXPECT_EQ(37u, lines[1]["registers"].size());

    const ChildResult csv = RunChild({ORVANE_HOST_PATH, "history", path, "--csv"}, std::chrono::seconds(30));
    ASSERT_EQ(0, csv.exit_code) << csv.err;
    // Two records and a header line make three; the next check wants that header at the very
    // start, position 0.
    EXPECT_EQ(3, std::count(csv.out.begin(), csv.out.end(), '\n')) << csv.out;
    EXPECT_EQ(0u, csv.out.find("id,time,data_id,")) << csv.out;

    // The two formats exclude each other, and asking for both ends with exit code 2 rather than
    // with one of them winning.
    const ChildResult bad = RunChild({ORVANE_HOST_PATH, "history", path, "--json", "--csv"}, std::chrono::seconds(30));
    EXPECT_EQ(2, bad.exit_code) << bad.err;
}

TEST_F(DeskHistoryTest, ForeignFileIsReportedAndLeftAsItWas)
{
    const std::string path = dir_ / "notes.db";
    std::ofstream(path) << "these are someone's notes, not a database";
    const std::string config = dir_ / "units.json";
    std::ofstream(config) << kUnit;
    const ChildResult r =
        RunChild({ORVANE_HOST_PATH, "--config", config, "--history", path, "--cycles", "1", "--interval", "0"},
                 std::chrono::seconds(30));
    // Refused as any history that cannot be opened is: a run asked to keep
    // one does not go on without it.
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("history " + path + ": file is not a database")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("polling without a history")) << r.err;
    std::ifstream in(path);
    EXPECT_EQ("these are someone's notes, not a database",
              std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

    const ChildResult missing_dir = RunChild(
        {ORVANE_HOST_PATH, "--config", config, "--history", dir_ / "no/such/dir/h.db", "--cycles", "1"},
        std::chrono::seconds(30));
    EXPECT_EQ(1, missing_dir.exit_code);
    EXPECT_EQ(1, std::count(missing_dir.err.begin(), missing_dir.err.end(), '\n')) << missing_dir.err;
    EXPECT_NE(std::string::npos, missing_dir.err.find("cannot open or create the file")) << missing_dir.err;

    // A FIFO would block SQLite or draw its "disk I/O error"; it is named for what it is.
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const ChildResult on_fifo =
        RunChild({ORVANE_HOST_PATH, "--config", config, "--history", fifo, "--cycles", "1", "--interval", "0"},
                 std::chrono::seconds(30));
    EXPECT_EQ(1, on_fifo.exit_code) << on_fifo.err;
    EXPECT_NE(std::string::npos, on_fifo.err.find("history " + fifo + ": not a regular file")) << on_fifo.err;

    // A run that cannot start leaves no history behind.
    const std::string unused = dir_ / "unused.db";
    const ChildResult no_line = RunChild(
        {ORVANE_HOST_PATH, "--config", config, "--history", unused, "--rtu", "/dev/no-such-tty"},
        std::chrono::seconds(30));
    EXPECT_EQ(1, no_line.exit_code) << no_line.err;
    EXPECT_FALSE(std::filesystem::exists(unused));
}

}  // namespace
}  // namespace orvane_test
